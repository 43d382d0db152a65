// soak runs norvik-server through bursts on loopback and prints its resident memory and open
// descriptors over time. A cycle is agents that connect and disconnect in waves for a bounded
// time, then a crowd of slow public clients, then a quiet spell; the figures must end where they
// started (within 10 %), and each cycle where the one before left them. The last line says how
// they ended. Not part of CI. From bench/:
//
//	GOPROXY=off GOFLAGS=-mod=mod go run ./soak -server ../build/release/server/norvik-server
//	    [-agents 1000] [-churn 60s] [-clients 10000] [-at-once N] [-settle 30s] [-cycles 2]
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"norvik/bench/internal/parallel"
	"norvik/tests/agent"
)

type sample struct {
	at      time.Duration
	phase   string
	rssKiB  int64 // resident, all of it
	anonKiB int64 // resident and not backed by a file: the heap, stacks; what a leak grows
	fds     int
}

func main() {
	log.SetFlags(0)
	log.SetPrefix("soak: ")
	bin := flag.String("server", "build/release/server/norvik-server", "norvik-server program")
	agents := flag.Int("agents", 1000, "agents per wave")
	churn := flag.Duration("churn", 60*time.Second, "how long waves of agents come and go")
	clients := flag.Int("clients", 10000, "slow public clients")
	atOnce := flag.Int("at-once", 0, "slow clients at once (default: as many as this process's "+
		"descriptors allow; each takes three here: the client, the agent's local connection, the origin's)")
	settle := flag.Duration("settle", 30*time.Second, "quiet time at the end of each cycle")
	cycles := flag.Int("cycles", 2, "cycles of agents, clients and quiet")
	flag.Parse()

	limit := raiseFileLimit()
	if *atOnce <= 0 {
		*atOnce = min(*clients, (limit-2000)/3)
	}
	dir, err := os.MkdirTemp("", "norvik-soak-")
	if err != nil {
		log.Fatal(err)
	}
	defer os.RemoveAll(dir)
	ports := freePorts(3)
	control := fmt.Sprintf("127.0.0.1:%d", ports[0])
	ingress := fmt.Sprintf("127.0.0.1:%d", ports[1])
	data := fmt.Sprintf("127.0.0.1:%d", ports[2])
	config := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\ningress_addr = %q\ndata_addr = %q\n"+
		"public_host = \"soak.test\"\ntcp_port_range = \"40000-40010\"\n",
		filepath.Join(dir, "data"), control, ingress, data)
	cfgPath := filepath.Join(dir, "server.toml")
	if err := os.WriteFile(cfgPath, []byte(config), 0o600); err != nil {
		log.Fatal(err)
	}
	cmd := exec.Command(*bin, "--config", cfgPath)
	cmd.Env = append(os.Environ(), "HOME="+dir, "RUST_LOG=warn", "NO_COLOR=1")
	logFile, _ := os.Create(filepath.Join(dir, "server.log"))
	cmd.Stdout, cmd.Stderr = logFile, logFile
	if err := cmd.Start(); err != nil {
		log.Fatal(err)
	}
	defer cmd.Process.Kill()
	waitHealthy(control)

	start := time.Now()
	var mu sync.Mutex
	var samples []sample
	phase := "start"
	take := func() sample {
		rssKiB, anonKiB := rss(cmd.Process.Pid)
		s := sample{time.Since(start), phase, rssKiB, anonKiB, fds(cmd.Process.Pid)}
		mu.Lock()
		samples = append(samples, s)
		mu.Unlock()
		fmt.Printf("%7.1fs  %-8s  rss %8d KiB  anon %8d KiB  fds %6d\n", s.at.Seconds(), s.phase,
			s.rssKiB, s.anonKiB, s.fds)
		return s
	}
	stop := make(chan struct{})
	go func() {
		for t := time.NewTicker(time.Second); ; {
			select {
			case <-stop:
				return
			case <-t.C:
				take()
			}
		}
	}()

	// One agent serves the public clients throughout: an HTTP tunnel "app" to a local origin.
	origin := startOrigin()
	ctl, err := agent.DialControl(control, agent.NewKey(), agent.ControlOptions{})
	if err != nil {
		log.Fatal(err)
	}
	login, err := ctl.LoginKeyPair()
	if err != nil {
		log.Fatal(err)
	}
	if _, err := ctl.PublishHTTP("app", "web"); err != nil {
		log.Fatal(err)
	}
	d, err := agent.ConnectData(data, login.Session)
	if err != nil {
		log.Fatal(err)
	}
	d.Fwd.Handle("web", origin)
	// A first small wave opens what the server keeps for good (the store's pooled connections,
	// the runtime's threads), so that the baseline holds it.
	phase = "warm-up"
	wave(control, data, 64)
	time.Sleep(12 * time.Second)
	phase = "baseline"
	base := take()

	// Each cycle: waves of agents for the churn time, then the slow clients, then quiet.
	var ends []sample
	waves := 0
	var okClients, failed int64
	for cycle := 1; cycle <= *cycles; cycle++ {
		phase = fmt.Sprintf("agents/%d", cycle)
		for end := time.Now().Add(*churn); time.Now().Before(end); waves++ {
			wave(control, data, *agents)
		}
		phase = fmt.Sprintf("clients/%d", cycle)
		ok, bad := slowClients(ingress, *clients, *atOnce)
		okClients += ok
		failed += bad
		phase = fmt.Sprintf("settle/%d", cycle)
		time.Sleep(*settle)
		ends = append(ends, take())
	}
	close(stop)
	last := ends[len(ends)-1]
	d.Close()
	ctl.Close()

	peakRSS, peakAnon, peakFds := base.rssKiB, base.anonKiB, base.fds
	for _, s := range samples {
		if s.rssKiB > peakRSS {
			peakRSS = s.rssKiB
		}
		if s.anonKiB > peakAnon {
			peakAnon = s.anonKiB
		}
		if s.fds > peakFds {
			peakFds = s.fds
		}
	}
	fmt.Printf("cycles %d; waves of %d agents: %d; slow clients answered: %d of %d, %d at once (%d failed)\n",
		*cycles, *agents, waves, okClients, int64(*clients)*int64(*cycles), *atOnce, failed)
	fmt.Printf("rss:  baseline %d KiB, peak %d KiB, end %d KiB (end/baseline %.2f)\n",
		base.rssKiB, peakRSS, last.rssKiB, float64(last.rssKiB)/float64(base.rssKiB))
	fmt.Printf("anon: baseline %d KiB, peak %d KiB, end %d KiB (end/baseline %.2f)\n",
		base.anonKiB, peakAnon, last.anonKiB, float64(last.anonKiB)/float64(base.anonKiB))
	fmt.Printf("fds:  baseline %d, peak %d, end %d (end/baseline %.2f)\n",
		base.fds, peakFds, last.fds, float64(last.fds)/float64(base.fds))
	for i, e := range ends {
		fmt.Printf("end of cycle %d: rss %d KiB, anon %d KiB, fds %d (anon / end of cycle 1: %.2f)\n",
			i+1, e.rssKiB, e.anonKiB, e.fds, float64(e.anonKiB)/float64(ends[0].anonKiB))
	}
	logFile.Close()
	if b, err := os.ReadFile(filepath.Join(dir, "server.log")); err == nil {
		counts := map[string]int{}
		for _, line := range strings.Split(string(b), "\n") {
			if f := strings.Fields(line); len(f) >= 4 {
				msg := strings.Join(f[3:], " ")
				if i := strings.Index(msg, "="); i > 0 {
					if j := strings.LastIndex(msg[:i], " "); j > 0 {
						msg = msg[:j]
					}
				}
				counts[f[1]+" "+msg]++
			}
		}
		for msg, n := range counts {
			fmt.Printf("server log: %6d x %s\n", n, msg)
		}
	}
	within := func(end, begin float64) bool { return end <= begin*1.10 }
	fdsBack := within(float64(last.fds), float64(base.fds))
	// The program's own pages that the burst paged in (file-backed, shared and evictable) stay
	// resident; what must come back is the anonymous memory and the descriptors.
	if within(float64(last.anonKiB), float64(base.anonKiB)) && fdsBack {
		fmt.Println("result: the server ended within 10 % of where it started")
	} else if len(ends) > 1 && within(float64(last.anonKiB), float64(ends[0].anonKiB)) && fdsBack {
		fmt.Println("result: descriptors back to the start; memory back to where the first cycle left it " +
			"(within 10 %), not to the cold start")
	} else {
		fmt.Println("result: the server did NOT end within 10 % of where it started")
	}
}

// sourceHosts: the agents and the public clients come from this many loopback addresses in turn
// (127.0.0.2 on). The server gives each source address a share of its connections, so that one
// host cannot take them all; spread so, each address stays well within its share.
const sourceHosts = 16

func source(i int) net.IP { return agent.LoopbackHost(2 + i%sourceHosts) }

// wave logs n agents in (each with its data connection), then disconnects them all.
func wave(control, data string, n int) {
	var held []io.Closer
	var mu sync.Mutex
	parallel.Run(n, 64, func(i int) {
		c, err := agent.DialControl(control, agent.NewKey(), agent.ControlOptions{Source: source(i)})
		if err != nil {
			return
		}
		login, err := c.LoginKeyPair()
		if err != nil {
			c.Close()
			return
		}
		d, err := agent.ConnectDataFrom(data, login.Session, source(i))
		mu.Lock()
		defer mu.Unlock()
		held = append(held, c)
		if err == nil {
			held = append(held, d)
		}
	})
	time.Sleep(time.Second)
	parallel.Run(len(held), 256, func(i int) { held[i].Close() })
}

// slowClients runs n public clients, k at once; each sends its request head in four pieces a
// quarter of a second apart and reads the answer.
func slowClients(ingress string, n, k int) (ok, failed int64) {
	parallel.Run(n, k, func(i int) {
		dialer := agent.DialerFrom(source(i))
		dialer.Timeout = 10 * time.Second
		c, err := dialer.Dial("tcp", ingress)
		if err != nil {
			atomic.AddInt64(&failed, 1)
			return
		}
		defer c.Close()
		c.SetDeadline(time.Now().Add(60 * time.Second))
		head := fmt.Sprintf("GET /%d HTTP/1.1\r\nHost: app.soak.test\r\nConnection: close\r\n\r\n", i)
		q := len(head) / 4
		for p := 0; p < 4; p++ {
			end := (p + 1) * q
			if p == 3 {
				end = len(head)
			}
			if _, err := io.WriteString(c, head[p*q:end]); err != nil {
				atomic.AddInt64(&failed, 1)
				return
			}
			time.Sleep(250 * time.Millisecond)
		}
		resp, err := http.ReadResponse(bufio.NewReader(c), nil)
		if err != nil || resp.StatusCode != 200 {
			atomic.AddInt64(&failed, 1)
			return
		}
		io.Copy(io.Discard, resp.Body)
		atomic.AddInt64(&ok, 1)
	})
	return ok, failed
}

func startOrigin() string {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	go http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, _ *http.Request) {
		io.WriteString(w, "ok")
	}))
	return ln.Addr().String()
}

// rss reads VmRSS and RssAnon (KiB) of pid.
func rss(pid int) (total, anon int64) {
	b, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", pid))
	if err != nil {
		return 0, 0
	}
	for _, line := range strings.Split(string(b), "\n") {
		f := strings.Fields(line)
		if len(f) < 2 {
			continue
		}
		v, _ := strconv.ParseInt(f[1], 10, 64)
		switch f[0] {
		case "VmRSS:":
			total = v
		case "RssAnon:":
			anon = v
		}
	}
	return total, anon
}

func fds(pid int) int {
	entries, _ := os.ReadDir(fmt.Sprintf("/proc/%d/fd", pid))
	return len(entries)
}

func raiseFileLimit() int {
	var r syscall.Rlimit
	if syscall.Getrlimit(syscall.RLIMIT_NOFILE, &r) != nil {
		return 1024
	}
	r.Cur = r.Max
	syscall.Setrlimit(syscall.RLIMIT_NOFILE, &r)
	return int(r.Cur)
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

func freePorts(n int) []int {
	var ports []int
	var lns []net.Listener
	for i := 0; i < n; i++ {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		lns = append(lns, ln)
		ports = append(ports, ln.Addr().(*net.TCPAddr).Port)
	}
	for _, ln := range lns {
		ln.Close()
	}
	return ports
}

func waitHealthy(control string) {
	client := http.Client{Timeout: time.Second}
	for end := time.Now().Add(10 * time.Second); time.Now().Before(end); time.Sleep(50 * time.Millisecond) {
		if resp, err := client.Get("http://" + control + "/api/healthz"); err == nil {
			resp.Body.Close()
			return
		}
	}
	log.Fatal("norvik-server did not answer /api/healthz")
}

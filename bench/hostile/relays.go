// Relay buffer memory under bulk transfers: a thousand public clients that stall their
// downloads, or upload as fast as they can, through one agent's tunnel; meanwhile the throughput
// of another agent's tunnel, against the same measure taken before the load.
package main

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"norvik/bench/internal/parallel"
	"norvik/tests/agent"
)

const (
	relayClients = 1000
	// Sources the clients come from: more than one address's share of the public connections.
	relaySources = 32
	mib          = 1 << 20
)

// relayAgent is an agent logged in with one HTTP tunnel, forwarding it to an origin of its own.
type relayAgent struct {
	ctl   *agent.Control
	data  *agent.Data
	host  string
	srv   *http.Server
	moved atomic.Int64 // bytes through its origin
}

// counting drops what it is given and counts it.
type counting struct{ n *atomic.Int64 }

func (c counting) Write(b []byte) (int, error) {
	c.n.Add(int64(len(b)))
	return len(b), nil
}

// smallBuffers keeps the kernel's buffers of the load's own connections small: the machine's
// socket memory is shared, and what the load's clients and origin hold there is not the server's.
func smallBuffers(_, _ string, c syscall.RawConn) error {
	return c.Control(func(fd uintptr) {
		syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_RCVBUF, 64*1024)
		syscall.SetsockoptInt(int(fd), syscall.SOL_SOCKET, syscall.SO_SNDBUF, 64*1024)
	})
}

// origin serves GET /bytes?n=N (N zero bytes) and POST /sink (the body read and dropped), and
// counts in `moved` what it sends and takes; `small`: with small socket buffers.
func origin(small bool, moved *atomic.Int64) (string, *http.Server) {
	lc := net.ListenConfig{}
	if small {
		lc.Control = smallBuffers
	}
	ln, err := lc.Listen(context.Background(), "tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	chunk := make([]byte, 256*1024)
	mux := http.NewServeMux()
	mux.HandleFunc("/bytes", func(w http.ResponseWriter, r *http.Request) {
		n, _ := strconv.ParseInt(r.URL.Query().Get("n"), 10, 64)
		w.Header().Set("Content-Length", strconv.FormatInt(n, 10))
		for n > 0 {
			m := int64(len(chunk))
			if n < m {
				m = n
			}
			if _, err := w.Write(chunk[:m]); err != nil {
				return
			}
			moved.Add(m)
			n -= m
		}
	})
	mux.HandleFunc("/sink", func(w http.ResponseWriter, r *http.Request) {
		io.Copy(counting{moved}, r.Body)
		io.WriteString(w, "ok")
	})
	srv := &http.Server{Handler: mux}
	go srv.Serve(ln)
	return ln.Addr().String(), srv
}

func startRelayAgent(s *server, name string, small bool) *relayAgent {
	ctl, login := login(s)
	if r, err := ctl.PublishHTTP(name, "web"); err != nil || r.Kind != "http" {
		panic(fmt.Sprintf("publish %s: %+v %v", name, r, err))
	}
	d, err := agent.ConnectData(s.Data, login.Session)
	if err != nil {
		panic(err)
	}
	a := &relayAgent{ctl: ctl, data: d, host: name + ".bench.test"}
	addr, srv := origin(small, &a.moved)
	a.srv = srv
	d.Fwd.Handle("web", addr)
	return a
}

func (a *relayAgent) stop() {
	a.data.Close()
	a.ctl.Close()
	a.srv.Close()
}

// dialFrom connects to the ingress from loopback source i (127.0.0.2 on), with small socket
// buffers.
func dialFrom(s *server, i int) (net.Conn, error) {
	d := agent.DialerFrom(agent.LoopbackHost(2 + i%relaySources))
	d.Control = smallBuffers
	return d.Dial("tcp", s.Ingress)
}

// gbps runs one transfer of `size` bytes through a's tunnel: a download (GET) or an upload (POST).
func gbps(s *server, a *relayAgent, upload bool, size int64) float64 {
	conn, err := net.Dial("tcp", s.Ingress)
	if err != nil {
		fmt.Fprintln(os.Stderr, "transfer:", err)
		return 0
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	began := time.Now()
	if upload {
		fmt.Fprintf(conn, "POST /sink HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n", a.host, size)
		block := make([]byte, mib)
		for left := size; left > 0; left -= mib {
			if _, err := conn.Write(block); err != nil {
				return 0
			}
		}
		if resp, err := http.ReadResponse(bufio.NewReader(conn), nil); err != nil || resp.StatusCode != 200 {
			fmt.Fprintln(os.Stderr, "upload:", err, resp)
			return 0
		}
	} else {
		fmt.Fprintf(conn, "GET /bytes?n=%d HTTP/1.1\r\nHost: %s\r\n\r\n", size, a.host)
		resp, err := http.ReadResponse(bufio.NewReader(conn), nil)
		if err != nil || resp.StatusCode != 200 {
			fmt.Fprintln(os.Stderr, "download:", err, resp)
			return 0
		}
		if n, err := io.Copy(io.Discard, resp.Body); n != size {
			fmt.Fprintln(os.Stderr, "download:", n, err)
			return 0
		}
	}
	return float64(size) * 8 / time.Since(began).Seconds() / 1e9
}

// throughput is the best of three transfers each way through a's tunnel.
type throughput struct{ down, up float64 }

func measure(s *server, a *relayAgent) throughput {
	var t throughput
	for i := 0; i < 3; i++ {
		if g := gbps(s, a, false, 256*mib); g > t.down {
			t.down = g
		}
		if g := gbps(s, a, true, 256*mib); g > t.up {
			t.up = g
		}
	}
	return t
}

// tcpMemory is what the kernel's TCP buffers hold, machine-wide (/proc/net/sockstat).
func tcpMemory() int64 {
	data, err := os.ReadFile("/proc/net/sockstat")
	if err != nil {
		return 0
	}
	for _, line := range strings.Split(string(data), "\n") {
		f := strings.Fields(line)
		for i := 0; i+1 < len(f); i++ {
			if f[0] == "TCP:" && f[i] == "mem" {
				pages, _ := strconv.ParseInt(f[i+1], 10, 64)
				return pages * int64(os.Getpagesize())
			}
		}
	}
	return 0
}

// relayBound is the server's bound on relay buffer memory: 512 MiB, or a quarter of the
// machine's memory where that is less.
func relayBound() int64 {
	bound := int64(512 * mib)
	data, err := os.ReadFile("/proc/meminfo")
	if err != nil {
		return bound
	}
	for _, line := range strings.Split(string(data), "\n") {
		if f := strings.Fields(line); len(f) >= 2 && f[0] == "MemTotal:" {
			kib, _ := strconv.ParseInt(f[1], 10, 64)
			if quarter := kib * 1024 / 4; quarter < bound {
				bound = quarter
			}
		}
	}
	return bound
}

// The loads, by name; each starts its clients through a's tunnel, returns once they are under
// way, and gives back the function that stops them.
var loads = map[string]func(s *server, a *relayAgent) func(){
	"stalled": stalledDownloads,
	"uploads": fastUploads,
}

// runLoad is the load's own process (-load): its agent, origin and clients, apart from the
// measuring process so that neither's scheduling slows the other. It prints "ready" once the load
// is under way, answers each line on its standard input with the bytes its origin has carried,
// and stops at the end of its input.
func runLoad(name string, s *server) {
	a := startRelayAgent(s, "load", true)
	stop := loads[name](s, a)
	fmt.Println("ready")
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fmt.Println(a.moved.Load())
	}
	stop()
	a.stop()
}

// loadProcess runs the load `name` in a process of its own against s; carried() asks it what
// its origin has carried so far.
type loadProcess struct {
	cmd *exec.Cmd
	in  io.WriteCloser
	out *bufio.Scanner
}

func startLoad(s *server, name string) *loadProcess {
	cmd := exec.Command(os.Args[0], "-load", name, "-control", s.Control, "-ingress", s.Ingress,
		"-data", s.Data)
	cmd.Stderr = os.Stderr
	in, _ := cmd.StdinPipe()
	out, _ := cmd.StdoutPipe()
	if err := cmd.Start(); err != nil {
		panic(err)
	}
	p := &loadProcess{cmd: cmd, in: in, out: bufio.NewScanner(out)}
	if !p.out.Scan() || p.out.Text() != "ready" {
		panic("the load did not start")
	}
	return p
}

func (p *loadProcess) carried() int64 {
	fmt.Fprintln(p.in)
	if !p.out.Scan() {
		return 0
	}
	n, _ := strconv.ParseInt(p.out.Text(), 10, 64)
	return n
}

func (p *loadProcess) stop() {
	p.in.Close()
	p.cmd.Wait()
}

// relayLoad runs the load `name` between two measures of an unaffected tunnel: before, and
// during the load.
func relayLoad(s *server, name string) []string {
	other := startRelayAgent(s, "other", false)
	defer other.stop()
	alone := measure(s, other)
	load := startLoad(s, name)
	kernel := tcpMemory()
	moved, ticks, began := load.carried(), s.CPUTicks(), time.Now()
	during := measure(s, other)
	peak := s.KiB("VmHWM")
	seconds := time.Since(began).Seconds()
	carried := float64(load.carried()-moved) * 8 / seconds / 1e9
	cpu := float64(s.CPUTicks()-ticks) / 100 / seconds * 100
	load.stop()
	bound := relayBound()
	ratio := func(a, b float64) string {
		if b == 0 {
			return "-"
		}
		return fmt.Sprintf("%.2f", a/b)
	}
	return []string{
		fmt.Sprintf("unaffected tunnel during the load: download %.2f Gbit/s (%s of %.2f alone), upload %.2f Gbit/s (%s of %.2f alone)",
			during.down, ratio(during.down, alone.down), alone.down, during.up, ratio(during.up, alone.up), alone.up),
		fmt.Sprintf("peak %.1f MiB; goal: under the relay-buffer bound + 64 MiB = %d MiB: %v",
			float64(peak)/1024, (bound+64*mib)/mib, int64(peak)*1024 < bound+64*mib),
		fmt.Sprintf("meanwhile: the load's tunnel carried %.1f Gbit/s, server CPU %.0f%%; the kernel's TCP buffers, machine-wide: %d MiB",
			carried, cpu, kernel/mib),
	}
}

// dialAll opens n connections from the spread sources, 64 at a time, and runs each through f.
func dialAll(s *server, n int, f func(i int, conn net.Conn)) {
	parallel.Run(n, 64, func(i int) {
		if conn, err := dialFrom(s, i); err == nil {
			f(i, conn)
		}
	})
}

// Downloads of 1 GiB whose clients read the first MiB and then nothing.
func stalledDownloads(s *server, a *relayAgent) func() {
	var mu sync.Mutex
	var conns []net.Conn
	dialAll(s, relayClients, func(i int, conn net.Conn) {
		fmt.Fprintf(conn, "GET /bytes?n=%d HTTP/1.1\r\nHost: %s\r\n\r\n", 1<<30, a.host)
		conn.SetReadDeadline(time.Now().Add(30 * time.Second))
		io.CopyN(io.Discard, conn, mib)
		mu.Lock()
		conns = append(conns, conn)
		mu.Unlock()
	})
	time.Sleep(3 * time.Second) // until the stalled relays and windows are full
	return func() {
		for _, c := range conns {
			c.Close()
		}
	}
}

// Uploads of 64 MiB, each client writing as fast as the relay takes its bytes, for as long as
// the load lasts.
func fastUploads(s *server, a *relayAgent) func() {
	done := make(chan struct{})
	var wg sync.WaitGroup
	started := make(chan struct{}, relayClients)
	go dialAll(s, relayClients, func(i int, conn net.Conn) {
		wg.Add(1)
		started <- struct{}{}
		go func() {
			defer wg.Done()
			defer conn.Close()
			fmt.Fprintf(conn, "POST /sink HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n", a.host, 64*mib)
			block := make([]byte, 256*1024)
			for left := 64 * mib; left > 0; left -= len(block) {
				select {
				case <-done:
					return
				default:
				}
				conn.SetWriteDeadline(time.Now().Add(time.Second))
				if _, err := conn.Write(block); err != nil {
					if ne, ok := err.(net.Error); ok && ne.Timeout() {
						left += len(block) // try again: only the load's end stops it
						continue
					}
					return
				}
			}
		}()
	})
	for i := 0; i < relayClients; i++ {
		select {
		case <-started:
		case <-time.After(30 * time.Second):
			i = relayClients
		}
	}
	time.Sleep(3 * time.Second)
	return func() {
		close(done)
		wg.Wait()
	}
}

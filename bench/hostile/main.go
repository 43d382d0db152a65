// Memory of norvik-server under hostile peers: for each attack a fresh server on loopback ports,
// its resident set before the attack, and its peak (VmHWM) and resident set after it. The
// control peers' attacks come first, then bulk transfers through the relays (relays.go), whose
// rows add the throughput of an unaffected tunnel during the load and the memory goal. Prints
// one table; nothing is asserted.
//
//	go run ./hostile -bin build/release/server/norvik-server
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"time"

	"norvik/tests/agent"
)

type server struct {
	cmd     *exec.Cmd
	control string
	ingress string
	data    string
	dir     string
}

func freePort() int {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port
}

// start starts a server on free loopback ports, trying again when a port was taken meanwhile.
func start(bin string) *server {
	for try := 0; try < 5; try++ {
		if s := startOnce(bin); s != nil {
			return s
		}
	}
	panic("server did not start")
}

func startOnce(bin string) *server {
	dir, err := os.MkdirTemp("", "norvik-hostile-")
	if err != nil {
		panic(err)
	}
	s := &server{dir: dir, control: fmt.Sprintf("127.0.0.1:%d", freePort()),
		ingress: fmt.Sprintf("127.0.0.1:%d", freePort()), data: fmt.Sprintf("127.0.0.1:%d", freePort())}
	low := freePort()
	config := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\ningress_addr = %q\n"+
		"data_addr = %q\npublic_host = \"bench.test\"\ntcp_port_range = \"%d-%d\"\n",
		filepath.Join(dir, "data"), s.control, s.ingress, s.data, low, low)
	path := filepath.Join(dir, "server.toml")
	if err := os.WriteFile(path, []byte(config), 0o600); err != nil {
		panic(err)
	}
	s.cmd = exec.Command(bin, "-c", path)
	s.cmd.Dir = dir
	s.cmd.Env = append(os.Environ(), "RUST_LOG=norvik_server=info", "NO_COLOR=1")
	if err := s.cmd.Start(); err != nil {
		panic(err)
	}
	for i := 0; i < 200; i++ {
		if resp, err := http.Get("http://" + s.control + "/api/healthz"); err == nil {
			resp.Body.Close()
			return s
		}
		time.Sleep(50 * time.Millisecond)
	}
	s.stop()
	return nil
}

func (s *server) stop() {
	s.cmd.Process.Kill()
	s.cmd.Wait()
	os.RemoveAll(s.dir)
}

// kib reads one "Vm..." line of the server's status, in KiB.
func (s *server) kib(key string) int {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", s.cmd.Process.Pid))
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, key+":") {
			var n int
			fmt.Sscanf(strings.TrimSpace(strings.TrimPrefix(line, key+":")), "%d", &n)
			return n
		}
	}
	return -1
}

// cpuTicks is the server's CPU time so far (user and system), in clock ticks of 1/100 s.
func (s *server) cpuTicks() int64 {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", s.cmd.Process.Pid))
	if err != nil {
		return 0
	}
	f := strings.Fields(string(data[strings.LastIndexByte(string(data), ')')+1:]))
	var user, system int64
	fmt.Sscan(f[11], &user)
	fmt.Sscan(f[12], &system)
	return user + system
}

func (s *server) healthy() bool {
	client := http.Client{Timeout: 2 * time.Second}
	resp, err := client.Get("http://" + s.control + "/api/healthz")
	if err != nil {
		return false
	}
	resp.Body.Close()
	return resp.StatusCode == 200
}

func dial(s *server, opts agent.ControlOptions) *agent.Control {
	c, err := agent.DialControl(s.control, agent.NewKey(), opts)
	if err != nil {
		panic(err)
	}
	return c
}

func login(s *server) (*agent.Control, *agent.Login) {
	c := dial(s, agent.ControlOptions{})
	l, err := c.LoginKeyPair()
	if err != nil {
		panic(err)
	}
	return c, l
}

// manySmallValues is a frame of about `size` bytes whose payload, many small JSON values, comes
// before its type.
func manySmallValues(size int) string {
	n := (size - 40) / 2
	return `{"data":[` + strings.Repeat("0,", n-1) + `0],"type":"ping"}`
}

// parallel runs f on n connections at once.
func parallel(n int, f func()) {
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			f()
		}()
	}
	wg.Wait()
}

type gated struct {
	net.Conn
	mu   sync.Mutex
	gate chan struct{}
}

func (g *gated) Read(b []byte) (int, error) {
	g.mu.Lock()
	gate := g.gate
	g.mu.Unlock()
	if gate != nil {
		<-gate
	}
	return g.Conn.Read(b)
}

type attack struct {
	name string
	run  func(s *server)
}

var attacks = []attack{
	{"16 MiB first frame, payload before type, 4 connections", func(s *server) {
		frame := manySmallValues(16 << 20)
		parallel(4, func() {
			c := dial(s, agent.ControlOptions{})
			defer c.Close()
			c.SendText(frame)
			c.WaitClosed(15 * time.Second)
		})
	}},
	{"16 MiB frame after login, payload before type", func(s *server) {
		c, _ := login(s)
		defer c.Close()
		c.SendText(manySmallValues(16<<20 - 64))
		c.List("x")
	}},
	{"16 MiB frame after login, payload before type, 4 connections", func(s *server) {
		frame := manySmallValues(16<<20 - 64)
		parallel(4, func() {
			c, _ := login(s)
			defer c.Close()
			c.SendText(frame)
			c.List("x")
		})
	}},
	{"20 MiB message in small frames after login, 4 connections", func(s *server) {
		message := `{"type":"ping","x":"` + strings.Repeat("a", 20<<20) + `"}`
		parallel(4, func() {
			c, _ := login(s)
			defer c.Close()
			c.SendText(message)
			c.List("x")
		})
	}},
	{"20 MiB single frame after login", func(s *server) {
		c, _ := login(s)
		defer c.Close()
		h := []byte{0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}
		binary.BigEndian.PutUint64(h[2:], 20<<20)
		raw := c.Conn.UnderlyingConn()
		raw.Write(h)
		raw.Write(make([]byte, 20<<20))
		c.WaitClosed(5 * time.Second)
	}},
	{"ping with a million nested arrays", func(s *server) {
		c, _ := login(s)
		defer c.Close()
		c.SendText(`{"type":"ping","x":` + strings.Repeat("[", 1<<20) + strings.Repeat("]", 1<<20) + `}`)
		c.List("x")
	}},
	{"agent that stops reading, 1,500 list requests", func(s *server) {
		var g *gated
		c := dial(s, agent.ControlOptions{NetDial: func(network, addr string) (net.Conn, error) {
			conn, err := net.Dial(network, addr)
			if err != nil {
				return nil, err
			}
			g = &gated{Conn: conn}
			return g, nil
		}})
		l, err := c.LoginKeyPair()
		if err != nil {
			panic(err)
		}
		addr := c.PeerAddr("ip:127.0.0.1:7842")
		for i := 0; i < 1000; i++ {
			c.Announce(fmt.Sprintf("%s%04d", strings.Repeat("s", 56), i), addr, 80)
		}
		g.mu.Lock()
		g.gate = make(chan struct{})
		g.mu.Unlock()
		list := fmt.Sprintf(`{"type":"p2_p_list","data":{"id":1,"account":%q}}`, l.AgentID)
		for i := 0; i < 1500; i++ {
			if c.SendText(list) != nil {
				break
			}
		}
		time.Sleep(2 * time.Second)
		close(g.gate)
		c.Close()
	}},
	{"lookup-only peer, ten lookups of 8 MiB names", func(s *server) {
		c := dial(s, agent.ControlOptions{})
		defer c.Close()
		hello := c.Hello(nil)
		hello.ClientKind = "lookup"
		if _, err := c.Authenticate(hello); err != nil {
			panic(err)
		}
		for i := 0; i < 10; i++ {
			c.Lookup("000000001", strings.Repeat(string(rune('a'+i)), 8<<20))
		}
	}},
	{"100,000 traffic reports for names not announced", func(s *server) {
		c, _ := login(s)
		defer c.Close()
		for i := 0; i < 100000; i++ {
			c.Traffic(fmt.Sprintf("other-%08d-%s", i, strings.Repeat("x", 40)), 1, 1)
		}
		c.List("x")
	}},
}

// The relays' rows: each returns lines to print below its row.
var relayAttacks = []struct {
	name string
	run  func(s *server) []string
}{
	{"1,000 stalled 1 GiB downloads, 32 sources", func(s *server) []string {
		return relayLoad(s, "stalled")
	}},
	{"1,000 fast 64 MiB uploads, 32 sources", func(s *server) []string {
		return relayLoad(s, "uploads")
	}},
}

func main() {
	bin := flag.String("bin", "build/release/server/norvik-server", "the server binary")
	only := flag.String("only", "", "run only the attacks whose name holds this text")
	load := flag.String("load", "", "run as the process of a relay load (stalled, uploads)")
	control := flag.String("control", "", "with -load: the server's control address")
	ingress := flag.String("ingress", "", "with -load: the server's ingress address")
	data := flag.String("data", "", "with -load: the server's data address")
	flag.Parse()
	if *load != "" {
		runLoad(*load, &server{control: *control, ingress: *ingress, data: *data})
		return
	}
	if abs, err := filepath.Abs(*bin); err == nil {
		*bin = abs
	}
	fmt.Printf("%-62s %10s %10s %10s %8s\n", "attack", "before", "peak", "after", "healthy")
	rows := attacks
	notes := map[string]func(s *server) []string{}
	for _, r := range relayAttacks {
		rows = append(rows, attack{r.name, nil})
		notes[r.name] = r.run
	}
	if *only != "" {
		var kept []attack
		for _, a := range rows {
			if strings.Contains(a.name, *only) {
				kept = append(kept, a)
			}
		}
		rows = kept
	}
	for _, a := range rows {
		s := start(*bin)
		before := s.kib("VmRSS")
		var lines []string
		if a.run != nil {
			a.run(s)
		} else {
			lines = notes[a.name](s)
		}
		time.Sleep(500 * time.Millisecond)
		fmt.Printf("%-62s %7.1f MiB %7.1f MiB %7.1f MiB %8v\n", a.name, float64(before)/1024,
			float64(s.kib("VmHWM"))/1024, float64(s.kib("VmRSS"))/1024, s.healthy())
		for _, l := range lines {
			fmt.Printf("    %s\n", l)
		}
		s.stop()
	}
}

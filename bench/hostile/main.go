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
	"path/filepath"
	"strings"
	"sync"
	"time"

	"norvik/bench/internal/benchserver"
	"norvik/bench/internal/parallel"
	"norvik/tests/agent"
)

type server = benchserver.Server

// start starts a server on free loopback ports whose output goes nowhere.
func start(bin string) *server {
	return benchserver.Start(bin, benchserver.Options{Prefix: "norvik-hostile-"})
}

func dial(s *server, opts agent.ControlOptions) *agent.Control {
	c, err := agent.DialControl(s.Control, agent.NewKey(), opts)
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
		parallel.Run(4, 4, func(int) {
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
		parallel.Run(4, 4, func(int) {
			c, _ := login(s)
			defer c.Close()
			c.SendText(frame)
			c.List("x")
		})
	}},
	{"20 MiB message in small frames after login, 4 connections", func(s *server) {
		message := `{"type":"ping","x":"` + strings.Repeat("a", 20<<20) + `"}`
		parallel.Run(4, 4, func(int) {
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
		runLoad(*load, &server{Control: *control, Ingress: *ingress, Data: *data})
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
		before := s.KiB("VmRSS")
		var lines []string
		if a.run != nil {
			a.run(s)
		} else {
			lines = notes[a.name](s)
		}
		time.Sleep(500 * time.Millisecond)
		fmt.Printf("%-62s %7.1f MiB %7.1f MiB %7.1f MiB %8v\n", a.name, float64(before)/1024,
			float64(s.KiB("VmHWM"))/1024, float64(s.KiB("VmRSS"))/1024, s.Healthy())
		for _, l := range lines {
			fmt.Printf("    %s\n", l)
		}
		s.Stop()
	}
}

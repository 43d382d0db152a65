// Floods of connections that never log in, under the harness's file limit: each comes from one
// host (a loopback address of its own, agent.LoopbackHost), and another host (127.0.0.1) is
// still served all the while: its agents log in, publish and are reached through their tunnels,
// and healthz answers.
package e2e

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"sync/atomic"
	"testing"
	"time"

	"norvik/tests/agent"
)

// floodConn is one connection a flood holds: wait returns once it has ended, from either side.
type floodConn interface {
	io.Closer
	wait()
}

// heldTCP is a raw connection that sends nothing; closed with a reset, it leaves no TIME_WAIT.
type heldTCP struct{ *net.TCPConn }

func (c heldTCP) wait() { io.Copy(io.Discard, c.TCPConn) }
func (c heldTCP) Close() error {
	c.SetLinger(0)
	return c.TCPConn.Close()
}

type heldControl struct{ *agent.Control }

func (c heldControl) wait() { c.WaitClosed(time.Minute) }

type heldData struct{ *agent.Data }

func (d heldData) wait() { <-d.Session.CloseChan() }

func dialHeld(from net.IP, addr string) (floodConn, error) {
	c, err := agent.DialerFrom(from).Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	return heldTCP{c.(*net.TCPConn)}, nil
}

// flood has `workers` connections from one source under way at once until stop: each worker
// opens one, holds it until the server ends it (at once when the server sheds it), pauses and
// opens the next. More workers than the process has descriptors, so that only the server's
// shares keep it from running out.
type flood struct {
	attempts atomic.Int64
	done     chan struct{}
	wg       sync.WaitGroup
	mu       sync.Mutex
	open     map[floodConn]struct{}
	stopped  bool
}

func startFlood(workers int, pause time.Duration, open func() (floodConn, error)) *flood {
	f := &flood{done: make(chan struct{}), open: map[floodConn]struct{}{}}
	for i := 0; i < workers; i++ {
		f.wg.Add(1)
		go func() {
			defer f.wg.Done()
			for {
				f.attempts.Add(1)
				if c, err := open(); err == nil && f.hold(c) {
					c.wait()
					f.drop(c)
				}
				select {
				case <-f.done:
					return
				case <-time.After(pause):
				}
			}
		}()
	}
	return f
}

func (f *flood) hold(c floodConn) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.stopped {
		c.Close()
		return false
	}
	f.open[c] = struct{}{}
	return true
}

func (f *flood) drop(c floodConn) {
	f.mu.Lock()
	delete(f.open, c)
	f.mu.Unlock()
	c.Close()
}

// stop ends the flood and every connection it holds; it returns how many connections were tried.
func (f *flood) stop() int64 {
	f.mu.Lock()
	if !f.stopped {
		f.stopped = true
		close(f.done)
		for c := range f.open {
			c.Close()
		}
	}
	f.mu.Unlock()
	f.wg.Wait()
	return f.attempts.Load()
}

// floodCheck is what the well-behaved host finds during a flood: the server's answers it needs,
// each within a few seconds.
type floodCheck struct {
	s      *testServer
	origin string // an HTTP service answering "fine"
	rounds int
}

// publicGetErr is publicGet that returns its failure.
func publicGetErr(s *testServer, host string) (int, string, error) {
	req, err := http.NewRequest("GET", "http://"+s.IngressAddr+"/", nil)
	if err != nil {
		return 0, "", err
	}
	req.Host = host
	client := http.Client{Timeout: 5 * time.Second, Transport: &http.Transport{DisableKeepAlives: true}}
	resp, err := client.Do(req)
	if err != nil {
		return 0, "", err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	return resp.StatusCode, string(body), err
}

// round: healthz answers, a new agent logs in, publishes, opens its data connection and is
// reached through its tunnel, and so is the agent logged in before the flood ("app").
func (c *floodCheck) round() error {
	c.rounds++
	client := http.Client{Timeout: 5 * time.Second, Transport: &http.Transport{DisableKeepAlives: true}}
	resp, err := client.Get("http://" + c.s.ControlAddr + "/api/healthz")
	if err != nil {
		return fmt.Errorf("healthz: %v", err)
	}
	resp.Body.Close()
	if resp.StatusCode != 200 {
		return fmt.Errorf("healthz: status %d", resp.StatusCode)
	}
	ctl, err := agent.DialControl(c.s.ControlAddr, agent.NewKey(), agent.ControlOptions{})
	if err != nil {
		return err
	}
	defer ctl.Close()
	login, err := ctl.LoginKeyPair()
	if err != nil {
		return fmt.Errorf("login: %v", err)
	}
	name := fmt.Sprintf("check%d", c.rounds)
	if r, err := ctl.PublishHTTP(name, "web"); err != nil || r.Kind != agent.KindHTTP {
		return fmt.Errorf("publish: %+v, %v", r, err)
	}
	d, err := agent.ConnectData(c.s.DataAddr, login.Session)
	if err != nil {
		return fmt.Errorf("data login: %v", err)
	}
	defer d.Close()
	d.Fwd.Handle("web", c.origin)
	for _, sub := range []string{name, "app"} {
		code, body, err := publicGetErr(c.s, sub+"."+c.s.PublicHost)
		if err != nil || code != 200 || body != "fine" {
			return fmt.Errorf("GET through %s: %d %q, %v", sub, code, body, err)
		}
	}
	return nil
}

// during runs rounds for about 3 s (two at least) while a flood goes on; all must pass. `also`,
// when set, is more of each round. `shed` is the line with which the server says that it sheds
// the flood: the rounds begin once it is there, or after 5 s, so that a server that runs out of
// descriptors instead shows as the rounds it fails.
func (c *floodCheck) during(t *testing.T, shed string, also func()) {
	t.Helper()
	shedding := eventually(5*time.Second, func() bool { return strings.Contains(c.s.Output(), shed) })
	for end, n := time.Now().Add(3*time.Second), 0; n < 2 || time.Now().Before(end); n++ {
		if err := c.round(); err != nil {
			t.Fatalf("round %d during the flood: %v", n+1, err)
		}
		if also != nil {
			also()
		}
	}
	if !shedding {
		t.Errorf("the server never said it shed the flood (%q)", shed)
	}
}

// startFloodCheck starts the server's well-behaved host: an origin, which takes a request's
// whole body before it answers "fine", and an agent with the tunnel "app" to it.
func startFloodCheck(t *testing.T, s *testServer) *floodCheck {
	t.Helper()
	origin := startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		io.Copy(io.Discard, r.Body)
		io.WriteString(w, "fine")
	}))
	conn, login := s.loginAgent(t)
	if r, err := conn.PublishHTTP("app", "web"); err != nil || r.Kind != agent.KindHTTP {
		t.Fatalf("publish: %+v, %v", r, err)
	}
	s.connectData(t, login).Fwd.Handle("web", origin)
	s.waitForOutput(t, "data connection established")
	return &floodCheck{s: s, origin: origin}
}

// shedLine is the server's line for the first refusal of a burst of connections from one source.
func shedLine(what string, from net.IP) string {
	return what + " from one source over its share; refusing new ones peer=" + from.String() + " "
}

func TestPreLoginFloodsLeaveOtherHostsServed(t *testing.T) {
	s := startTestServer(t, serverOptions{FileLimit: 1024})
	check := startFloodCheck(t, s)
	const control, data = "control connections before login", "data connections before login"
	cases := []struct {
		name string
		what string // the budget the flood meets
		open func(from net.IP) (floodConn, error)
	}{
		{"idle TCP to the control port", control, func(from net.IP) (floodConn, error) {
			return dialHeld(from, s.ControlAddr)
		}},
		{"WebSocket upgrades that send nothing", control, func(from net.IP) (floodConn, error) {
			c, err := agent.DialControl(s.ControlAddr, nil, agent.ControlOptions{Source: from})
			if err != nil {
				return nil, err
			}
			return heldControl{c}, nil
		}},
		{"hellos whose challenge is never answered", control, func(from net.IP) (floodConn, error) {
			c, err := agent.DialControl(s.ControlAddr, agent.NewKey(), agent.ControlOptions{Source: from})
			if err != nil {
				return nil, err
			}
			if err := c.SendBody(agent.TypeHello, c.Hello(nil)); err != nil {
				c.Close()
				return nil, err
			}
			if err := c.Expect(agent.TypeAuthChallenge, nil); err != nil {
				c.Close()
				return nil, err
			}
			return heldControl{c}, nil
		}},
		{"data connections that answer pings and never log in", data, func(from net.IP) (floodConn, error) {
			d, err := agent.DialDataFrom(s.DataAddr, from)
			if err != nil {
				return nil, err
			}
			return heldData{d}, nil
		}},
	}
	for i, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			from := agent.LoopbackHost(10 + i)
			f := startFlood(1200, 200*time.Millisecond, func() (floodConn, error) { return c.open(from) })
			defer f.stop()
			shed := shedLine(c.what, from) // the flood holds its host's share, and more is shed
			check.during(t, shed, nil)
			attempts := f.stop()
			t.Logf("%d connection attempts from %s", attempts, from)
			if n := strings.Count(s.Output(), shed); n > 3 {
				t.Errorf("the refusals of one flood were logged %d times", n)
			}
		})
	}
}

// slowBody is a public request whose body, announced in full, comes at ten bytes a second: its
// relay to the agent lasts for as long as the client likes.
type slowBody struct{ heldTCP }

func (c slowBody) wait() {
	for {
		if _, err := c.Write([]byte("x")); err != nil {
			return
		}
		time.Sleep(100 * time.Millisecond)
	}
}

func TestSlowBodiesFromOneHostLeaveOthersServed(t *testing.T) {
	s := startTestServer(t, serverOptions{FileLimit: 1024})
	check := startFloodCheck(t, s)
	from := agent.LoopbackHost(30)
	head := fmt.Sprintf("POST / HTTP/1.1\r\nHost: app.%s\r\nContent-Length: 1000000\r\n\r\n", s.PublicHost)
	f := startFlood(1200, 200*time.Millisecond, func() (floodConn, error) {
		c, err := dialHeld(from, s.IngressAddr)
		if err != nil {
			return nil, err
		}
		if _, err := io.WriteString(c.(heldTCP), head); err != nil {
			c.Close()
			return nil, err
		}
		return slowBody{c.(heldTCP)}, nil
	})
	defer f.stop()
	check.during(t, shedLine("public connections", from), nil)
	if n := s.metric(t, "active_connections"); n < 8 {
		t.Errorf("the slow requests held %d relays to the agent", n)
	}
	t.Logf("%d slow requests tried from %s", f.stop(), from)
}

// A relay flood, from one host and from many, under the harness's file limit: the control port,
// the ingress and the data port still serve, and the process stays up. One host's flood also
// leaves the relay to the others.
func TestRelayFloodsLeaveTheServerServing(t *testing.T) {
	relayAddr := loopbackAddr(freePorts(t, 1)[0])
	s := startTestServer(t, serverOptions{FileLimit: 1024,
		Extra: relayConfig(fmt.Sprintf("serve = %q", relayAddr))})
	check := startFloodCheck(t, s)
	cases := []struct {
		name  string
		hosts int
		shed  string
		relay bool // another host still logs in to the relay
	}{
		{"one host", 1, shedLine("relay connections", agent.LoopbackHost(20)), true},
		{"forty hosts", 40, "relay connections over the descriptor budget; refusing new ones", false},
	}
	for i, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			var floods []*flood
			defer func() {
				for _, f := range floods {
					f.stop()
				}
			}()
			for h := 0; h < c.hosts; h++ {
				from := agent.LoopbackHost(20 + 50*i + h)
				floods = append(floods, startFlood(1200/c.hosts, 200*time.Millisecond,
					func() (floodConn, error) { return dialHeld(from, relayAddr) }))
			}
			var relayed func()
			if c.relay {
				relayed = func() {
					a := joinRelay(t, "ws://"+relayAddr, nil)
					b := joinRelay(t, "ws://"+relayAddr, nil)
					a.send(t, b.ID, []byte("through"))
					if _, payload, ok := b.receive(t, 5*time.Second); !ok || string(payload) != "through" {
						t.Fatalf("the relay carried %q (%v)", payload, ok)
					}
					a.conn.Close()
					b.conn.Close()
				}
			}
			check.during(t, c.shed, relayed)
		})
	}
	select {
	case <-s.exited:
		t.Fatalf("the server exited: %v", s.cmd.ProcessState)
	default:
	}
}

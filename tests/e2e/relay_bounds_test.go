// The time bounds of relays and of the wait for their stream, shortened with the test knob
// NORVIK_TEST_RELAY_TIMES, and how the end of an agent's data connection is logged.
package e2e

import (
	"bufio"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"norvik/tests/agent"
)

// The bounds the tests run with (milliseconds).
const (
	testOpenBound       = 600 * time.Millisecond
	testHalfClosedBound = 1000 * time.Millisecond
	testHTTPIdleBound   = 1500 * time.Millisecond
	testKeepAliveBound  = 2000 * time.Millisecond
)

func relayTimesEnv() string {
	return fmt.Sprintf("NORVIK_TEST_RELAY_TIMES=open=%d,half_closed=%d,http_idle=%d,keepalive=%d",
		testOpenBound.Milliseconds(), testHalfClosedBound.Milliseconds(),
		testHTTPIdleBound.Milliseconds(), testKeepAliveBound.Milliseconds())
}

// A service that reads what it gets and neither answers nor closes.
func startDeafService(t *testing.T) string {
	t.Helper()
	ln := listenLoopback(t)
	var mu sync.Mutex
	var held []net.Conn
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			mu.Lock()
			held = append(held, c)
			mu.Unlock()
			go io.Copy(io.Discard, c)
		}
	}()
	t.Cleanup(func() {
		ln.Close()
		mu.Lock()
		defer mu.Unlock()
		for _, c := range held {
			c.Close()
		}
	})
	return ln.Addr().String()
}

// An agent with the HTTP tunnel "app" and a TCP tunnel to the service "deaf", and the HTTP
// tunnel "web" and a TCP tunnel to an HTTP origin that answers "fine" or an echo ("echo").
type boundedTunnels struct {
	deafTCP, echoTCP string // public addresses of the TCP tunnels
}

func startBoundedTunnels(t *testing.T, s *testServer) boundedTunnels {
	t.Helper()
	conn, login := s.loginAgent(t)
	var tunnels boundedTunnels
	for _, p := range []struct {
		kind, name, target string
		addr               *string
	}{
		{"http", "app", "deaf", nil},
		{"http", "web", "web", nil},
		{"tcp", "", "deaf", &tunnels.deafTCP},
		{"tcp", "", "echo", &tunnels.echoTCP},
	} {
		if p.kind == "http" {
			if r, err := conn.PublishHTTP(p.name, p.target); err != nil || r.Kind != "http" {
				t.Fatalf("publish %s: %+v, %v", p.name, r, err)
			}
			continue
		}
		r, err := conn.PublishTCP(0, p.target)
		if err != nil || r.Kind != "tcp" {
			t.Fatalf("publish tcp %s: %+v, %v", p.target, r, err)
		}
		*p.addr = fmt.Sprintf("127.0.0.1:%d", r.Port)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("deaf", startDeafService(t))
	d.Fwd.Handle("echo", startTCPEcho(t))
	d.Fwd.Handle("web", startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, _ *http.Request) {
		io.WriteString(w, "fine")
	})))
	s.waitForOutput(t, "data connection established")
	return tunnels
}

// ended waits at most `limit` for the server to end conn (a read that is not a timeout fails or
// brings the end of input); the time it took, and whether it ended.
func ended(conn net.Conn, limit time.Duration) (time.Duration, bool) {
	began := time.Now()
	conn.SetReadDeadline(began.Add(limit))
	buf := make([]byte, 4096)
	for {
		if _, err := conn.Read(buf); err != nil {
			ne, ok := err.(net.Error)
			return time.Since(began), !(ok && ne.Timeout())
		}
	}
}

// dropEverythingIncoming makes conn's host vanish for its peer: a socket filter drops every
// segment that arrives for it before TCP sees it, so nothing is acknowledged or answered.
func dropEverythingIncoming(t *testing.T, conn net.Conn) {
	t.Helper()
	raw, err := conn.(*net.TCPConn).SyscallConn()
	if err != nil {
		t.Fatal(err)
	}
	var attachErr error
	raw.Control(func(fd uintptr) {
		attachErr = syscall.AttachLsf(int(fd), []syscall.SockFilter{{Code: 0x06, K: 0}}) // ret #0
	})
	if attachErr != nil {
		t.Fatal(attachErr)
	}
}

// Relays end once the silence their bound allows has passed, and not before; an idle session of a
// live client through a TCP tunnel stays.
func TestRelayTimeBounds(t *testing.T) {
	s := startTestServer(t, serverOptions{Env: []string{relayTimesEnv()}})
	tunnels := startBoundedTunnels(t, s)
	host := "app." + s.PublicHost
	cases := []struct {
		name  string
		bound time.Duration // 0: the relay must stay
		start func(t *testing.T) net.Conn
	}{
		{"half-closed towards a deaf TCP service", testHalfClosedBound, func(t *testing.T) net.Conn {
			c := dialT(t, tunnels.deafTCP)
			io.WriteString(c, "a request")
			c.(*net.TCPConn).CloseWrite()
			return c
		}},
		{"half-closed towards a deaf HTTP origin", testHalfClosedBound, func(t *testing.T) net.Conn {
			c := dialT(t, s.IngressAddr)
			fmt.Fprintf(c, "GET / HTTP/1.1\r\nHost: %s\r\n\r\n", host)
			c.(*net.TCPConn).CloseWrite()
			return c
		}},
		{"idle HTTP keep-alive connection after an answer", testHTTPIdleBound, func(t *testing.T) net.Conn {
			c := dialT(t, s.IngressAddr)
			fmt.Fprintf(c, "GET / HTTP/1.1\r\nHost: web.%s\r\n\r\n", s.PublicHost)
			resp, err := http.ReadResponse(bufio.NewReader(c), nil)
			if err != nil {
				t.Fatal(err)
			}
			if body, _ := io.ReadAll(io.LimitReader(resp.Body, 4)); string(body) != "fine" {
				t.Fatalf("answer %q", body)
			}
			return c
		}},
		{"vanished TCP client (no FIN, no reset)", testKeepAliveBound, func(t *testing.T) net.Conn {
			c := dialT(t, tunnels.deafTCP)
			io.WriteString(c, "x")
			if !eventually(5*time.Second, func() bool { return s.metric(t, "active_connections") == 1 }) {
				t.Fatal("the relay did not start")
			}
			dropEverythingIncoming(t, c)
			return c
		}},
		{"idle TCP session of a live client", 0, func(t *testing.T) net.Conn {
			c := dialT(t, tunnels.echoTCP)
			echoOnce(t, c, "first")
			return c
		}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			conn := c.start(t)
			defer conn.Close()
			if c.bound == 0 {
				// Longer than every bound but the keep-alive's, which a live client answers.
				time.Sleep(2*testKeepAliveBound + time.Second)
				echoOnce(t, conn, "still there")
				return
			}
			if c.name == "vanished TCP client (no FIN, no reset)" {
				// Its socket hears nothing more: the server's end shows in the relay count.
				began := time.Now()
				if !eventually(c.bound+5*time.Second, func() bool { return s.metric(t, "active_connections") == 0 }) {
					t.Fatalf("the relay outlived %v", c.bound+5*time.Second)
				}
				t.Logf("the relay ended %v after the client vanished", time.Since(began).Round(10*time.Millisecond))
				return
			}
			took, done := ended(conn, c.bound+5*time.Second)
			t.Logf("closed after %v (bound %v)", took.Round(10*time.Millisecond), c.bound)
			if !done {
				t.Fatalf("still open %v later", took)
			}
			if took < c.bound-50*time.Millisecond {
				t.Errorf("closed after %v, before its bound of %v", took, c.bound)
			}
		})
	}
	if !eventually(5*time.Second, func() bool { return s.metric(t, "active_connections") == 1 }) {
		t.Errorf("relays left: %d, want only the live session's", s.metric(t, "active_connections"))
	}
	for _, bound := range []string{"half-closed", "idle"} {
		if !strings.Contains(s.Output(), "relay closed by its "+bound+" time bound") {
			t.Errorf("no relay was logged as closed by its %s bound", bound)
		}
	}
}

func dialT(t *testing.T, addr string) net.Conn {
	t.Helper()
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	return c
}

func echoOnce(t *testing.T, c net.Conn, text string) {
	t.Helper()
	c.SetDeadline(time.Now().Add(10 * time.Second))
	defer c.SetDeadline(time.Time{})
	if _, err := io.WriteString(c, text); err != nil {
		t.Fatal(err)
	}
	got := make([]byte, len(text))
	if _, err := io.ReadFull(c, got); err != nil || string(got) != text {
		t.Fatalf("echo: %q, %v", got, err)
	}
}

// An agent that never acknowledges the server's streams: each public client is refused within
// the open bound, an HTTP client with the 503 of an unavailable tunnel, a TCP client by a close;
// also when more wait at once than the data connection may leave unacknowledged.
func TestUnacknowledgedOpensAreRefusedWithinTheirBound(t *testing.T) {
	s := startTestServer(t, serverOptions{Env: []string{relayTimesEnv()}})
	conn, login := s.loginAgent(t)
	if r, err := conn.PublishHTTP("mute", "web"); err != nil || r.Kind != "http" {
		t.Fatalf("publish: %+v, %v", r, err)
	}
	tcp, err := conn.PublishTCP(0, "web")
	if err != nil || tcp.Kind != "tcp" {
		t.Fatalf("publish: %+v, %v", tcp, err)
	}
	// Logged in, but its streams are never accepted, so never acknowledged.
	d, err := agent.DialData(s.DataAddr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { d.Close() })
	if status, err := d.Auth(login.Session, agent.DefaultMaxStreams); err != nil || status != agent.StatusOk {
		t.Fatalf("data login: %q, %v", status, err)
	}
	s.waitForOutput(t, "data connection established")

	within := testOpenBound + 5*time.Second
	refusal := func(http bool) (time.Duration, string) {
		addr := fmt.Sprintf("127.0.0.1:%d", tcp.Port)
		if http {
			addr = s.IngressAddr
		}
		c := dialT(t, addr)
		defer c.Close()
		began := time.Now()
		if http {
			fmt.Fprintf(c, "GET / HTTP/1.1\r\nHost: mute.%s\r\n\r\n", s.PublicHost)
		} else {
			io.WriteString(c, "hello")
		}
		c.SetReadDeadline(began.Add(within))
		got, err := io.ReadAll(c)
		if ne, ok := err.(net.Error); ok && ne.Timeout() {
			return time.Since(began), "no answer"
		}
		return time.Since(began), string(got)
	}
	const unavailable = "Error: Tunnel data path unavailable"
	const fallback502 = "HTTP/1.1 502\nContent-Length: 39\n\nTunnel refused: local connection failed"
	for _, c := range []struct {
		name    string
		http    bool
		clients int
	}{
		{"HTTP client", true, 1},
		{"TCP client", false, 1},
		// Past the SYNs the data connection leaves unacknowledged, the rest wait for room, each
		// within the same bound.
		{"300 HTTP clients at once", true, 300},
	} {
		t.Run(c.name, func(t *testing.T) {
			var wg sync.WaitGroup
			var mu sync.Mutex
			var slowest time.Duration
			var bad []string
			for i := 0; i < c.clients; i++ {
				wg.Add(1)
				go func() {
					defer wg.Done()
					took, got := refusal(c.http)
					mu.Lock()
					defer mu.Unlock()
					if took > slowest {
						slowest = took
					}
					ok := got == ""
					if c.http {
						ok = strings.HasPrefix(got, "HTTP/1.1 503\r\n") && strings.HasSuffix(got, unavailable)
						// Past its own backlog the agent resets what it has not acknowledged:
						// refused at once, and after the header with the fallback.
						ok = ok || c.clients > 1 && got == fallback502
					}
					// The agent itself refuses (resets) what overflows its own backlog: at once.
					early := c.clients == 1 && took < testOpenBound-50*time.Millisecond
					if !ok || early || took > within {
						bad = append(bad, fmt.Sprintf("%q after %v", got, took))
					}
				}()
			}
			wg.Wait()
			t.Logf("%d refused, the last after %v (bound %v)", c.clients, slowest.Round(10*time.Millisecond), testOpenBound)
			if len(bad) > 0 {
				t.Errorf("%d of %d clients: %s", len(bad), c.clients, bad[0])
			}
		})
	}
	if !strings.Contains(s.Output(), "cannot open a data stream: stream not acknowledged by the peer in time") {
		t.Error("the unacknowledged open was not logged")
	}
	if n := s.metric(t, "active_connections"); n != 0 {
		t.Errorf("%d relays left", n)
	}
}

// The end of a logged-in agent's data connection is logged with its reason; its control
// connection's end unregisters it once.
func TestDataConnectionEndsAreLoggedWithTheirReason(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	cases := []struct {
		name, reason string
		end          func(d *agent.Data)
	}{
		{"Go Away", "agent sent Go Away", func(d *agent.Data) { d.Session.GoAway() }},
		{"close", "agent closed the connection", func(d *agent.Data) { d.Conn.Close() }},
		{"reset", "connection reset", func(d *agent.Data) {
			d.Conn.(*net.TCPConn).SetLinger(0)
			d.Conn.Close()
		}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			conn, login := s.loginAgent(t)
			d := s.connectData(t, login)
			s.waitForOutput(t, "data connection established agent_id="+login.AgentID)
			c.end(d)
			s.waitForOutput(t, "data connection closed agent_id="+login.AgentID)
			line := lineWith(s.Output(), "data connection closed agent_id="+login.AgentID)
			if !strings.HasSuffix(line, "reason="+c.reason) {
				t.Errorf("logged as %q, want the reason %q", line, c.reason)
			}
			conn.Close()
			s.waitForOutput(t, "agent disconnected agent_id="+login.AgentID)
			time.Sleep(200 * time.Millisecond)
			if n := strings.Count(s.Output(), "agent unregistered agent_id="+login.AgentID); n != 1 {
				t.Errorf("\"agent unregistered\" logged %d times for one disconnect", n)
			}
		})
	}
}

func lineWith(out, text string) string {
	for _, line := range strings.Split(out, "\n") {
		if strings.Contains(line, text) {
			return line
		}
	}
	return ""
}

// On SIGTERM an HTTP exchange under way gets the shutdown's grace to finish: its answer arrives
// whole, while an idle keep-alive connection is closed at once, and the server still exits 0
// without cutting anything.
func TestShutdownLetsHTTPExchangesFinish(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	for _, name := range []string{"slow", "web"} {
		if r, err := conn.PublishHTTP(name, name); err != nil || r.Kind != "http" {
			t.Fatalf("publish %s: %+v, %v", name, r, err)
		}
	}
	d := s.connectData(t, login)
	asked := make(chan struct{}, 1)
	d.Fwd.Handle("slow", startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, _ *http.Request) {
		asked <- struct{}{}
		time.Sleep(time.Second)
		io.WriteString(w, "done")
	})))
	d.Fwd.Handle("web", startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, _ *http.Request) {
		io.WriteString(w, "fine")
	})))
	s.waitForOutput(t, "data connection established")

	idle := dialT(t, s.IngressAddr)
	defer idle.Close()
	fmt.Fprintf(idle, "GET / HTTP/1.1\r\nHost: web.%s\r\n\r\n", s.PublicHost)
	if resp, err := http.ReadResponse(bufio.NewReader(idle), nil); err != nil || resp.StatusCode != 200 {
		t.Fatalf("the idle connection's request: %v", err)
	}

	busy := dialT(t, s.IngressAddr)
	defer busy.Close()
	fmt.Fprintf(busy, "GET / HTTP/1.1\r\nHost: slow.%s\r\n\r\n", s.PublicHost)
	<-asked
	if err := s.cmd.Process.Signal(syscall.SIGTERM); err != nil {
		t.Fatal(err)
	}
	signalled := time.Now()

	idleClosed, done := ended(idle, 10*time.Second)
	if !done {
		t.Error("the idle keep-alive connection stayed open")
	}
	busy.SetReadDeadline(time.Now().Add(10 * time.Second))
	resp, err := http.ReadResponse(bufio.NewReader(busy), nil)
	if err != nil {
		t.Fatalf("the exchange under way was cut: %v", err)
	}
	body, _ := io.ReadAll(resp.Body)
	answered := time.Since(signalled)
	if resp.StatusCode != 200 || string(body) != "done" {
		t.Errorf("the exchange under way got %d %q", resp.StatusCode, body)
	}
	t.Logf("idle connection closed %v after the signal, the answer came after %v",
		idleClosed.Round(time.Millisecond), answered.Round(time.Millisecond))
	if idleClosed >= answered {
		t.Errorf("the idle connection (%v) was not closed before the answer came (%v)", idleClosed, answered)
	}
	select {
	case <-s.exited:
	case <-time.After(10 * time.Second):
		t.Fatal("still running 10 s after the signal")
	}
	if code := s.cmd.ProcessState.ExitCode(); code != 0 {
		t.Errorf("exit status %v", s.cmd.ProcessState)
	}
	if strings.Contains(s.Output(), "still running after the shutdown grace") {
		t.Error("the shutdown had to cut connections")
	}
}

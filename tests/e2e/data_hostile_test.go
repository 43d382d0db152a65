// Hostile peers on the data port, the public ingress, the TCP tunnels and the
// control port: each is dropped or refused within its bound, while a
// well-behaved agent and its public clients go on being served.
package e2e

import (
	"bufio"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"strings"
	"sync"
	"testing"
	"time"

	"norvik/tests/agent"
)

// metric reads one counter of /api/metrics.
func (s *testServer) metric(t *testing.T, name string) uint64 {
	t.Helper()
	resp, err := http.Get("http://" + s.ControlAddr + "/api/metrics")
	if err != nil {
		t.Fatal(err)
	}
	defer resp.Body.Close()
	var m map[string]uint64
	if err := json.NewDecoder(resp.Body).Decode(&m); err != nil {
		t.Fatal(err)
	}
	return m[name]
}

// eventually polls cond every 50 ms for at most d.
func eventually(d time.Duration, cond func() bool) bool {
	for end := time.Now().Add(d); time.Now().Before(end); time.Sleep(50 * time.Millisecond) {
		if cond() {
			return true
		}
	}
	return cond()
}

// A good agent with the HTTP tunnel "app" whose origin answers "fine".
func startGoodAgent(t *testing.T, s *testServer) {
	t.Helper()
	conn, login := s.loginAgent(t)
	if r, err := conn.PublishHTTP("app", "web"); err != nil || r.Kind != "http" {
		t.Fatalf("publish: %+v, %v", r, err)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("web", startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, _ *http.Request) {
		io.WriteString(w, "fine")
	})))
	s.waitForOutput(t, "data connection established")
}

func expectServed(t *testing.T, s *testServer, when string) {
	t.Helper()
	if code, body := s.publicGet(t, "app."+s.PublicHost, "/"); code != 200 || body != "fine" {
		t.Errorf("%s: the good agent's client got %d %q", when, code, body)
	}
}

// connectionDropped reports whether the server ends conn within d: a read or
// write fails (the server's reset or close).
func connectionDropped(conn net.Conn, d time.Duration) bool {
	conn.SetDeadline(time.Now().Add(d))
	buf := make([]byte, 64*1024)
	for {
		if _, err := conn.Read(buf); err != nil {
			ne, ok := err.(net.Error)
			return !(ok && ne.Timeout())
		}
	}
}

func TestHostileDataPeersAreDropped(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	startGoodAgent(t, s)
	cases := []struct {
		name   string
		within time.Duration
		act    func(t *testing.T) (dropped bool)
	}{
		// Sooner than the login deadline: the bound on waiting answers drops it.
		{"pings without reading the answers", 8 * time.Second, func(t *testing.T) bool {
			conn, err := net.Dial("tcp", s.DataAddr)
			if err != nil {
				t.Fatal(err)
			}
			defer conn.Close()
			conn.Write(header(1, 1, 1, 0)) // the signalling stream
			pings := []byte{}
			for i := 0; i < 4096; i++ {
				pings = append(pings, header(2, 1, 0, uint32(i))...)
			}
			// Until the server gives up on us; we never read.
			end := time.Now().Add(8 * time.Second)
			for time.Now().Before(end) {
				conn.SetWriteDeadline(time.Now().Add(time.Second))
				if _, err := conn.Write(pings); err != nil {
					if ne, ok := err.(net.Error); ok && ne.Timeout() {
						continue // the server stopped reading: it must still drop us
					}
					return true
				}
			}
			return connectionDropped(conn, time.Second)
		}},
		{"signalling stream opened, pings answered, no login", 12 * time.Second, func(t *testing.T) bool {
			d, err := agent.DialData(s.DataAddr)
			if err != nil {
				t.Fatal(err)
			}
			defer d.Close()
			d.Signal.Write([]byte{0, 0}) // half a length field: never a frame
			return waitSessionClosed(d.Session)
		}},
		{"refused login", 5 * time.Second, func(t *testing.T) bool {
			d, err := agent.DialData(s.DataAddr)
			if err != nil {
				t.Fatal(err)
			}
			defer d.Close()
			if status, err := d.Auth(make([]byte, 32), 1); err != nil || status != agent.StatusBadSession {
				t.Errorf("refused login: %q, %v", status, err)
			}
			select {
			case <-d.Session.CloseChan():
				return true
			case <-time.After(5 * time.Second):
				return false
			}
		}},
	}
	for _, c := range cases {
		var wg sync.WaitGroup
		dropped := false
		began := time.Now()
		var took time.Duration
		wg.Add(1)
		go func() {
			defer wg.Done()
			dropped = c.act(t)
			took = time.Since(began)
		}()
		expectServed(t, s, c.name) // while the hostile peer is at it
		wg.Wait()
		t.Logf("%s: dropped %v after %v", c.name, dropped, took.Round(time.Millisecond))
		if !dropped || took > c.within {
			t.Errorf("%s: dropped %v after %v, want within %v", c.name, dropped, took, c.within)
		}
		expectServed(t, s, c.name+", afterwards")
	}
}

// A public client's reset reaches the agent as a stream reset: the relay ends
// although the agent's local service ignores the end of its input.
func TestPublicResetEndsTheRelay(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	tunnel, err := conn.PublishTCP(0, "deaf")
	if err != nil || tunnel.Kind != "tcp" {
		t.Fatalf("publish: %+v, %v", tunnel, err)
	}
	d := s.connectData(t, login)
	deaf := listenLoopback(t)
	got := make(chan struct{}, 1)
	go func() {
		for {
			c, err := deaf.Accept()
			if err != nil {
				return
			}
			go func() { // reads, and never closes or answers
				defer c.Close()
				buf := make([]byte, 64)
				if n, _ := c.Read(buf); n > 0 {
					got <- struct{}{}
				}
				time.Sleep(time.Minute)
			}()
		}
	}()
	t.Cleanup(func() { deaf.Close() })
	d.Fwd.Handle("deaf", deaf.Addr().String())
	s.waitForOutput(t, "data connection established")

	client, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", tunnel.Port))
	if err != nil {
		t.Fatal(err)
	}
	io.WriteString(client, "hello")
	select {
	case <-got:
	case <-time.After(10 * time.Second):
		t.Fatal("the local service got nothing")
	}
	if !eventually(5*time.Second, func() bool { return s.metric(t, "active_connections") == 1 }) {
		t.Fatal("the relay did not start")
	}
	client.(*net.TCPConn).SetLinger(0)
	client.Close() // a reset
	if !eventually(10*time.Second, func() bool { return s.metric(t, "active_connections") == 0 }) {
		t.Error("the relay outlived the client's reset")
	}
}

// Public connections past the descriptor budget are shed; the control and data
// ports stay reachable, and the refusals of a burst are logged once.
func TestPublicConnectionsKeepAReserve(t *testing.T) {
	s := startTestServer(t, serverOptions{FileLimit: 200})
	startGoodAgent(t, s)
	var idle []net.Conn
	t.Cleanup(func() {
		for _, c := range idle {
			c.Close()
		}
	})
	for i := 0; i < 250; i++ {
		// From fifty hosts, each within its share: the budget runs out, not a host's share.
		dialer := agent.DialerFrom(agent.LoopbackHost(2 + i%50))
		dialer.Timeout = 2 * time.Second
		c, err := dialer.Dial("tcp", s.IngressAddr)
		if err != nil {
			continue // shed while connecting
		}
		idle = append(idle, c)
	}
	s.waitForOutput(t, "public connections over the descriptor budget; refusing new ones")
	client := http.Client{Timeout: 2 * time.Second}
	resp, err := client.Get("http://" + s.ControlAddr + "/api/healthz")
	if err != nil {
		t.Fatalf("the control port with the public budget spent: %v", err)
	}
	resp.Body.Close()
	_, login := s.loginAgent(t) // another agent logs in and opens its data connection
	s.connectData(t, login)
	if n := strings.Count(s.Output(), "over the descriptor budget"); n != 1 {
		t.Errorf("the burst was logged %d times", n)
	}
	for _, c := range idle {
		c.Close()
	}
	idle = nil
	if !eventually(10*time.Second, func() bool {
		req, _ := http.NewRequest("GET", "http://"+s.IngressAddr+"/", nil)
		req.Host = "app." + s.PublicHost
		resp, err := (&http.Client{Timeout: 2 * time.Second}).Do(req)
		if err != nil {
			return false
		}
		resp.Body.Close()
		return resp.StatusCode == 200
	}) {
		t.Error("the ingress did not serve again after the burst")
	}
}

// A head that arrives one byte at a time is still routed.
func TestIngressHeadOneByteAtATime(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	startGoodAgent(t, s)
	conn, err := net.Dial("tcp", s.IngressAddr)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	conn.(*net.TCPConn).SetNoDelay(true)
	head := "GET / HTTP/1.1\r\nHost: app." + s.PublicHost + "\r\nX-Pad: " + strings.Repeat("p", 600) +
		"\r\nConnection: close\r\n\r\n"
	for i := 0; i < len(head); i++ {
		if _, err := conn.Write([]byte{head[i]}); err != nil {
			t.Fatal(err)
		}
		time.Sleep(time.Millisecond)
	}
	conn.SetReadDeadline(time.Now().Add(10 * time.Second))
	resp, err := http.ReadResponse(bufio.NewReader(conn), nil)
	if err != nil {
		t.Fatal(err)
	}
	body, _ := io.ReadAll(resp.Body)
	if resp.StatusCode != 200 || string(body) != "fine" {
		t.Errorf("got %d %q", resp.StatusCode, body)
	}
}

// A TCP tunnel's close key may carry leading zeros.
func TestTCPCloseKeyWithLeadingZeros(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, _ := s.loginAgent(t)
	tunnel, err := conn.PublishTCP(0, "svc")
	if err != nil || tunnel.Kind != "tcp" {
		t.Fatalf("publish: %+v, %v", tunnel, err)
	}
	if err := conn.CloseTunnel("tcp", fmt.Sprintf("0%d", tunnel.Port)); err != nil {
		t.Fatal(err)
	}
	s.waitForOutput(t, "tcp tunnel released")
	if strings.Contains(s.Output(), "non-numeric tcp key") {
		t.Error("the key was refused")
	}
}

// The control port's limits and the dashboard's host rule, request by request.
func TestControlPortLimitsAndHostRule(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	_, port, _ := net.SplitHostPort(s.ControlAddr)
	cases := []struct {
		name    string
		request string
		body    int // bytes sent after the head
		status  int
	}{
		{"local host", "GET /api/instance HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 0, 200},
		{"localhost", "GET /api/instance HTTP/1.1\r\nHost: localhost\r\n\r\n", 0, 200},
		{"rebound name", "GET /api/instance HTTP/1.1\r\nHost: evil.example:" + port + "\r\n\r\n", 0, 403},
		{"rebound name, agents' route", "GET /api/healthz HTTP/1.1\r\nHost: evil.example\r\n\r\n", 0, 200},
		{"absolute form", "GET http://127.0.0.1:" + port + "/api/instance HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, 200},
		{"long path", "GET /" + strings.Repeat("a", 8*1024) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, 414},
		{"large header", "GET /api/instance HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + strings.Repeat("b", 100*1024) + "\r\n\r\n", 0, 431},
		{"large body", "POST /api/instance HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n", 1 << 20, 413},
	}
	for _, c := range cases {
		conn, err := net.Dial("tcp", s.ControlAddr)
		if err != nil {
			t.Fatal(err)
		}
		conn.SetDeadline(time.Now().Add(10 * time.Second))
		go func() {
			io.WriteString(conn, c.request)
			conn.Write(make([]byte, c.body))
		}()
		resp, err := http.ReadResponse(bufio.NewReader(conn), nil)
		if err != nil {
			t.Errorf("%s: %v", c.name, err)
		} else if resp.StatusCode != c.status {
			t.Errorf("%s: status %d, want %d", c.name, resp.StatusCode, c.status)
		}
		conn.Close()
	}
}

// Concurrent opens of a Go peer reach the wire out of id order; our session
// takes any unused id of the peer's parity.
func TestYamuxStreamIdsOutOfOrder(t *testing.T) {
	t.Parallel()
	peer := startYamuxPeer(t, "--keepalive-ms", "0", "echo")
	conn, err := net.Dial("tcp", peer.addr)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(10 * time.Second))
	ids := []uint32{3, 1, 9, 5, 7}
	var out []byte
	for _, id := range ids {
		out = append(out, header(1, 1, id, 0)...)
	}
	for _, id := range ids {
		out = append(out, header(0, 0, id, 2)...)
		out = append(out, byte('a'+id), byte('a'+id))
	}
	if _, err := conn.Write(out); err != nil {
		t.Fatal(err)
	}
	acked := map[uint32]bool{}
	echoed := map[uint32]string{}
	for len(echoed) < len(ids) {
		var h [12]byte
		if _, err := io.ReadFull(conn, h[:]); err != nil {
			t.Fatalf("acked %v, echoed %v: %v", acked, echoed, err)
		}
		flags := binary.BigEndian.Uint16(h[2:])
		id := binary.BigEndian.Uint32(h[4:])
		length := binary.BigEndian.Uint32(h[8:])
		switch h[1] {
		case 0:
			payload := make([]byte, length)
			io.ReadFull(conn, payload)
			echoed[id] += string(payload)
		case 3:
			t.Fatalf("Go Away after SYNs %v", ids)
		}
		if flags&2 != 0 {
			acked[id] = true
		}
	}
	for _, id := range ids {
		if !acked[id] || echoed[id] != strings.Repeat(string(rune('a'+id)), 2) {
			t.Errorf("stream %d: acked %v, echo %q", id, acked[id], echoed[id])
		}
	}
}

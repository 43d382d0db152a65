// Public traffic through the running server: host routing and the refusal
// replies of the HTTP ingress, a head that arrives in two parts, WebSocket,
// large transfers, many connections at once, and raw TCP tunnels with
// half-close and release. They need tunnels published on the control channel,
// so they run only with NORVIK_E2E_CONTROL=1 and NORVIK_E2E_TUNNELS=1.
package e2e

import (
	"bufio"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os/exec"
	"strconv"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"

	"norvik/tests/agent"
)

// ingressRig is a server with one agent whose HTTP tunnel "app" goes to the
// origin under the service "web", and whose tunnel "down" names a service
// the agent cannot reach.
type ingressRig struct {
	s     *testServer
	agent *agent.Control
	data  *agent.Data
}

func startIngressRig(t *testing.T, origin http.Handler) *ingressRig {
	t.Helper()
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	for _, p := range [][2]string{{"app", "web"}, {"down", "nowhere"}} {
		if r, err := conn.PublishHTTP(p[0], p[1]); err != nil || r.Kind != "http" {
			t.Fatalf("publish %s: %+v, %v", p[0], r, err)
		}
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("web", startHTTPOrigin(t, origin))
	closed := listenLoopback(t)
	d.Fwd.Handle("nowhere", closed.Addr().String())
	closed.Close() // the agent's local connection is refused
	s.waitForOutput(t, "data connection established")
	return &ingressRig{s: s, agent: conn, data: d}
}

func (r *ingressRig) host(sub string) string { return sub + "." + r.s.PublicHost }

// rawExchange writes the parts to the ingress, pausing between them, and
// returns everything the server sends until it closes the connection.
func rawExchange(t *testing.T, addr string, parts ...string) string {
	t.Helper()
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(20 * time.Second))
	for i, p := range parts {
		if i > 0 {
			time.Sleep(300 * time.Millisecond)
		}
		if _, err := io.WriteString(c, p); err != nil {
			t.Fatal(err)
		}
	}
	got, _ := io.ReadAll(c)
	return string(got)
}

// requestsTotal reads requests_total from the dashboard; ok is false while
// the dashboard does not serve the metrics.
func (s *testServer) requestsTotal(t *testing.T) (uint64, bool) {
	t.Helper()
	resp, err := http.Get("http://" + s.ControlAddr + "/api/metrics")
	if err != nil || resp.StatusCode != 200 {
		if resp != nil {
			resp.Body.Close()
		}
		return 0, false
	}
	defer resp.Body.Close()
	var m struct {
		RequestsTotal uint64 `json:"requests_total"`
	}
	if err := json.NewDecoder(resp.Body).Decode(&m); err != nil {
		t.Fatal(err)
	}
	return m.RequestsTotal, true
}

func refusal(status, message string) string {
	body := "Error: " + message
	return fmt.Sprintf("HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"+
		"Connection: close\r\n\r\n%s", status, len(body), body)
}

const fallback502 = "HTTP/1.1 502\nContent-Length: 39\n\nTunnel refused: local connection failed"

func TestIngressRepliesByteForByte(t *testing.T) {
	r := startIngressRig(t, http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		fmt.Fprintf(w, "page for %s", req.Host)
	}))
	idle, _ := r.s.loginAgent(t) // a tunnel without a data connection
	if resp, err := idle.PublishHTTP("idle", "web"); err != nil || resp.Kind != "http" {
		t.Fatalf("publish idle: %+v, %v", resp, err)
	}
	get := func(host string) string {
		return "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"
	}
	head := get(r.host("app"))
	cases := []struct {
		name     string
		parts    []string
		want     string // exact reply, or a prefix when prefix is set
		prefix   bool
		requests uint64
	}{
		{"host outside the public host", []string{get("app.elsewhere.test")}, refusal("400", "Invalid Hostname"), false, 0},
		{"the public host itself", []string{get(r.s.PublicHost)}, refusal("400", "Invalid Hostname"), false, 0},
		{"no tunnel", []string{get(r.host("nobody"))}, refusal("404", "Tunnel Not Found"), false, 0},
		{"no data connection", []string{get(r.host("idle"))}, refusal("503", "Tunnel data path unavailable"), false, 1},
		{"agent cannot reach its service", []string{get(r.host("down"))}, fallback502, false, 1},
		{"head in two parts", []string{head[:10], head[10:]}, "HTTP/1.1 200 OK", true, 1},
	}
	for _, c := range cases {
		before, counted := r.s.requestsTotal(t)
		got := rawExchange(t, r.s.IngressAddr, c.parts...)
		if c.prefix && !strings.HasPrefix(got, c.want) || !c.prefix && got != c.want {
			t.Errorf("%s: got %q, want %q", c.name, got, c.want)
		}
		if after, ok := r.s.requestsTotal(t); counted && ok && after-before != c.requests {
			t.Errorf("%s: requests_total moved by %d, want %d", c.name, after-before, c.requests)
		}
	}
	if got := rawExchange(t, r.s.IngressAddr, head[:10], head[10:]); !strings.HasSuffix(got, "page for "+r.host("app")) {
		t.Errorf("split head: got %q", got)
	}
}

func TestIngressCurlGetsTheAgentsPage(t *testing.T) {
	curl, err := exec.LookPath("curl")
	if err != nil {
		skipMissing(t, "curl not installed")
	}
	r := startIngressRig(t, http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		fmt.Fprintf(w, "page for %s %s", req.Host, req.URL.Path)
	}))
	_, port, _ := net.SplitHostPort(r.s.IngressAddr)
	host := r.host("app") + ":" + port
	out, err := exec.Command(curl, "-sS", "--max-time", "10", "-H", "Host: "+host,
		"http://"+r.s.IngressAddr+"/index.html").CombinedOutput()
	if err != nil || string(out) != "page for "+host+" /index.html" {
		t.Fatalf("curl: %v: %q", err, out)
	}
}

func TestIngressWebSocketBothWays(t *testing.T) {
	upgrader := websocket.Upgrader{}
	r := startIngressRig(t, http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		ws, err := upgrader.Upgrade(w, req, nil)
		if err != nil {
			return
		}
		defer ws.Close()
		ws.WriteMessage(websocket.TextMessage, []byte("hello from the agent"))
		for {
			kind, msg, err := ws.ReadMessage()
			if err != nil {
				return
			}
			ws.WriteMessage(kind, append([]byte("echo: "), msg...))
		}
	}))
	header := http.Header{"Host": {r.host("app")}}
	dialer := websocket.Dialer{HandshakeTimeout: 10 * time.Second}
	ws, _, err := dialer.Dial("ws://"+r.s.IngressAddr+"/ws", header)
	if err != nil {
		t.Fatal(err)
	}
	defer ws.Close()
	ws.SetReadDeadline(time.Now().Add(10 * time.Second))
	if _, msg, err := ws.ReadMessage(); err != nil || string(msg) != "hello from the agent" {
		t.Fatalf("first message: %q, %v", msg, err)
	}
	for i := 0; i < 20; i++ {
		want := strings.Repeat("x", i*1000)
		if err := ws.WriteMessage(websocket.BinaryMessage, []byte(want)); err != nil {
			t.Fatal(err)
		}
		if _, msg, err := ws.ReadMessage(); err != nil || string(msg) != "echo: "+want {
			t.Fatalf("message %d: %d bytes, %v", i, len(msg), err)
		}
	}
}

// pattern is a deterministic byte stream: the same seed gives the same bytes.
type pattern struct{ x uint64 }

func (p *pattern) Read(b []byte) (int, error) {
	for i := range b {
		p.x ^= p.x << 13
		p.x ^= p.x >> 7
		p.x ^= p.x << 17
		b[i] = byte(p.x >> 32)
	}
	return len(b), nil
}

func patternSum(seed, n uint64) string {
	h := sha256.New()
	io.CopyN(h, &pattern{seed}, int64(n))
	return hex.EncodeToString(h.Sum(nil))
}

func TestIngressGigabyteUploadAndDownload(t *testing.T) {
	const size = 1 << 30
	r := startIngressRig(t, http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		switch req.URL.Path {
		case "/upload":
			h := sha256.New()
			n, err := io.Copy(h, req.Body)
			if err != nil {
				http.Error(w, err.Error(), 500)
				return
			}
			fmt.Fprintf(w, "%d %s", n, hex.EncodeToString(h.Sum(nil)))
		case "/download":
			w.Header().Set("Content-Length", strconv.Itoa(size))
			io.CopyN(w, &pattern{2}, size)
		}
	}))
	client := http.Client{Timeout: 5 * time.Minute, Transport: &http.Transport{DisableKeepAlives: true}}

	req, _ := http.NewRequest("POST", "http://"+r.s.IngressAddr+"/upload", io.LimitReader(&pattern{1}, size))
	req.Host = r.host("app")
	req.ContentLength = size
	resp, err := client.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	got, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	if want := fmt.Sprintf("%d %s", size, patternSum(1, size)); string(got) != want {
		t.Errorf("upload: origin saw %q, want %q", got, want)
	}

	req, _ = http.NewRequest("GET", "http://"+r.s.IngressAddr+"/download", nil)
	req.Host = r.host("app")
	resp, err = client.Do(req)
	if err != nil {
		t.Fatal(err)
	}
	h := sha256.New()
	n, err := io.Copy(h, resp.Body)
	resp.Body.Close()
	if err != nil || n != size || hex.EncodeToString(h.Sum(nil)) != patternSum(2, size) {
		t.Errorf("download: %d bytes, %v, checksum match %v", n, err,
			hex.EncodeToString(h.Sum(nil)) == patternSum(2, size))
	}
}

func TestIngressFiveHundredConcurrentConnections(t *testing.T) {
	const clients = 500
	release := make(chan struct{})
	var arrived sync.WaitGroup
	arrived.Add(clients)
	r := startIngressRig(t, http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		// Every request waits until all of them are in flight at once.
		arrived.Done()
		select {
		case <-release:
		case <-time.After(30 * time.Second):
		}
		fmt.Fprintf(w, "reply %s", req.URL.Path)
	}))
	errs := make(chan error, clients)
	for i := 0; i < clients; i++ {
		go func(i int) {
			path := fmt.Sprintf("/%d", i)
			got := rawExchangeErr(r.s.IngressAddr, "GET "+path+" HTTP/1.1\r\nHost: "+r.host("app")+
				"\r\nConnection: close\r\n\r\n")
			if !strings.HasPrefix(got, "HTTP/1.1 200") || !strings.HasSuffix(got, "reply "+path) {
				errs <- fmt.Errorf("client %d: %q", i, got)
				return
			}
			errs <- nil
		}(i)
	}
	waited := make(chan struct{})
	go func() { arrived.Wait(); close(waited) }()
	select {
	case <-waited:
	case <-time.After(30 * time.Second):
		t.Error("not all requests reached the origin at once")
	}
	close(release)
	for i := 0; i < clients; i++ {
		if err := <-errs; err != nil {
			t.Error(err)
		}
	}
}

func rawExchangeErr(addr, request string) string {
	c, err := net.DialTimeout("tcp", addr, 10*time.Second)
	if err != nil {
		return err.Error()
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(60 * time.Second))
	if _, err := io.WriteString(c, request); err != nil {
		return err.Error()
	}
	got, _ := io.ReadAll(bufio.NewReader(c))
	return string(got)
}

func TestTCPTunnelEchoHalfCloseAndRelease(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	tunnel, err := conn.PublishTCP(0, "echo")
	if err != nil || tunnel.Kind != "tcp" {
		t.Fatalf("publish: %+v, %v", tunnel, err)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("echo", startTCPEcho(t))
	s.waitForOutput(t, "data connection established")
	addr := fmt.Sprintf("127.0.0.1:%d", tunnel.Port)

	// A client that half-closes after its request still gets the whole echo.
	if err := echoThrough(addr, []byte(strings.Repeat("half-close ", 50_000))); err != nil {
		t.Fatal(err)
	}

	// A live connection, then the release.
	live, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	defer live.Close()
	live.SetDeadline(time.Now().Add(20 * time.Second))
	roundTrip := func(msg string) {
		t.Helper()
		if _, err := io.WriteString(live, msg); err != nil {
			t.Fatal(err)
		}
		buf := make([]byte, len(msg))
		if _, err := io.ReadFull(live, buf); err != nil || string(buf) != msg {
			t.Fatalf("echo of %q: %q, %v", msg, buf, err)
		}
	}
	roundTrip("before the release")
	if err := conn.CloseTCP(tunnel.Port); err != nil {
		t.Fatal(err)
	}
	refused := false
	for i := 0; i < 100 && !refused; i++ {
		c, err := net.DialTimeout("tcp", addr, time.Second)
		if err != nil {
			refused = true
			break
		}
		c.Close()
		time.Sleep(50 * time.Millisecond)
	}
	if !refused {
		t.Fatalf("port %d still accepts after the release", tunnel.Port)
	}
	roundTrip("after the release")
	live.(*net.TCPConn).CloseWrite()
	if rest, err := io.ReadAll(live); err != nil || len(rest) != 0 {
		t.Errorf("after half-close: %q, %v", rest, err)
	}
}

package e2e

import (
	"bufio"
	"bytes"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"strings"
	"testing"
	"time"
)

// publicGet sends one GET for host through the ingress, on a connection of
// its own, and returns the status and body.
func (s *testServer) publicGet(t *testing.T, host, path string) (int, string) {
	t.Helper()
	req, err := http.NewRequest("GET", "http://"+s.IngressAddr+path, nil)
	if err != nil {
		t.Fatal(err)
	}
	req.Host = host
	// One connection per request: the ingress binds a connection to the
	// tunnel of its first request.
	client := http.Client{Timeout: 10 * time.Second, Transport: &http.Transport{DisableKeepAlives: true}}
	resp, err := client.Do(req)
	if err != nil {
		t.Fatalf("GET %s via ingress: %v", host, err)
	}
	defer resp.Body.Close()
	body, _ := io.ReadAll(resp.Body)
	return resp.StatusCode, string(body)
}

func TestIngressHTTPRoundTrip(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	origin := startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "origin saw %s %s", r.Host, r.URL.Path)
	}))
	conn, login := s.loginAgent(t)
	if r, err := conn.PublishHTTP("demo", "web"); err != nil || r.Kind != "http" {
		t.Fatalf("publish: %+v, %v", r, err)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("web", origin)
	s.waitForOutput(t, "data connection established")

	// An agent with a tunnel but no data connection.
	idle, _ := s.loginAgent(t)
	if r, err := idle.PublishHTTP("idle", "web"); err != nil || r.Kind != "http" {
		t.Fatalf("publish idle: %+v, %v", r, err)
	}

	cases := []struct {
		host   string
		status int
		body   string
	}{
		{"demo." + s.PublicHost, 200, "origin saw demo." + s.PublicHost + " /hello"},
		{"demo." + s.PublicHost + ":80", 200, "origin saw demo." + s.PublicHost + ":80 /hello"},
		{"nobody." + s.PublicHost, 404, "Error: Tunnel Not Found"},
		{"demo.example.org", 400, "Error: Invalid Hostname"},
		{"idle." + s.PublicHost, 503, "Tunnel data path unavailable"},
	}
	for _, c := range cases {
		status, body := s.publicGet(t, c.host, "/hello")
		if status != c.status || !strings.Contains(body, c.body) {
			t.Errorf("%s: %d %q, want %d %q", c.host, status, body, c.status, c.body)
		}
	}
}

func TestTCPTunnelEcho(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	r, err := conn.PublishTCP(0, "echo")
	if err != nil || r.Kind != "tcp" {
		t.Fatalf("publish: %+v, %v", r, err)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("echo", startTCPEcho(t))
	s.waitForOutput(t, "data connection established")

	// Several connections at once, each half-closed by the client: the echo
	// comes back in full and then the server's side ends too. The large one
	// without repeats, so that bytes out of order would show.
	bulk := make([]byte, 24<<20)
	rand.New(rand.NewSource(17)).Read(bulk)
	payloads := [][]byte{[]byte("x"), bytes.Repeat([]byte("0123456789"), 100_000), bulk}
	errs := make(chan error, len(payloads))
	for _, p := range payloads {
		go func(p []byte) { errs <- echoThrough(fmt.Sprintf("127.0.0.1:%d", r.Port), p) }(p)
	}
	for range payloads {
		if err := <-errs; err != nil {
			t.Error(err)
		}
	}

	// After the close the port stops accepting (the listener goes away).
	if err := conn.CloseTCP(r.Port); err != nil {
		t.Fatal(err)
	}
	for i := 0; ; i++ {
		c, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", r.Port), time.Second)
		if err != nil {
			break
		}
		c.Close()
		if i == 100 {
			t.Fatalf("port %d still accepts after tunnel_close", r.Port)
		}
		time.Sleep(50 * time.Millisecond)
	}
}

func echoThrough(addr string, payload []byte) error {
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(20 * time.Second))
	go func() {
		c.Write(payload)
		c.(*net.TCPConn).CloseWrite()
	}()
	got, err := io.ReadAll(bufio.NewReader(c))
	if err != nil {
		return fmt.Errorf("echo of %d bytes: %w after %d bytes", len(payload), err, len(got))
	}
	if !bytes.Equal(got, payload) {
		return fmt.Errorf("echo of %d bytes came back as %d bytes", len(payload), len(got))
	}
	return nil
}

package e2e

import (
	"fmt"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"

	"norvik/tests/agent"
)

func TestHealthzAndMethods(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	cases := []struct {
		method string
		status int
		body   string
	}{
		{"GET", 200, "ok"},
		{"HEAD", 200, ""},
		{"POST", 405, ""},
	}
	for _, c := range cases {
		req, _ := http.NewRequest(c.method, "http://"+s.ControlAddr+"/api/healthz?x=1", nil)
		resp, err := http.DefaultClient.Do(req)
		if err != nil {
			t.Fatal(err)
		}
		body, _ := io.ReadAll(resp.Body)
		resp.Body.Close()
		if resp.StatusCode != c.status || string(body) != c.body {
			t.Errorf("%s /api/healthz: %d %q, want %d %q", c.method, resp.StatusCode, body, c.status, c.body)
		}
	}
	// A plain GET of the WebSocket endpoint is refused and starts no session.
	resp, err := http.Get("http://" + s.ControlAddr + "/api/tunnel")
	if err != nil {
		t.Fatal(err)
	}
	resp.Body.Close()
	if resp.StatusCode < 400 || resp.StatusCode > 499 {
		t.Errorf("plain GET /api/tunnel: %d, want a client error", resp.StatusCode)
	}
}

// The opening of a control connection: anything but a hello as the first text message ends
// the session without an answer.
func TestControlOpeningRefusals(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	cases := []struct {
		name string
		send func(c *agent.Control) error
		log  string // a line the server logs, "" for none
	}{
		{"ping first", func(c *agent.Control) error { return c.SendText(`{"type":"ping"}`) },
			"expected hello as the first frame, got Ping"},
		{"not json", func(c *agent.Control) error { return c.SendText("hello") },
			"first frame is not a valid control message: "},
		{"binary", func(c *agent.Control) error {
			return c.SendRaw(websocket.BinaryMessage, []byte(`{"type":"hello"}`))
		}, ""},
		{"websocket ping", func(c *agent.Control) error {
			return c.Conn.WriteControl(websocket.PingMessage, []byte("x"), time.Now().Add(time.Second))
		}, ""},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c := s.dialAgent(t, nil, agent.ControlOptions{})
			if err := tc.send(c); err != nil {
				t.Fatal(err)
			}
			got, err := c.WaitClosed(5 * time.Second)
			if err != nil {
				t.Fatal(err)
			}
			if len(got) != 0 {
				t.Errorf("server answered %d messages", len(got))
			}
			if tc.log != "" {
				s.waitForOutput(t, tc.log)
			}
		})
	}
}

func TestControlSilenceEndsAfterTenSeconds(t *testing.T) {
	t.Parallel()
	s := startTestServer(t, serverOptions{})
	c := s.dialAgent(t, nil, agent.ControlOptions{})
	start := time.Now()
	if _, err := c.WaitClosed(15 * time.Second); err != nil {
		t.Fatal(err)
	}
	if waited := time.Since(start); waited < 9*time.Second {
		t.Errorf("closed after %v, want about 10 s", waited)
	}
}

func TestServerPingsThirtySecondsAfterHello(t *testing.T) {
	t.Parallel()
	s := startTestServer(t, serverOptions{})
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{NoAutoPong: true})
	if _, err := c.LoginKeyPair(); err != nil {
		t.Fatal(err)
	}
	start := time.Now()
	f, err := c.Recv(40 * time.Second)
	if err != nil {
		t.Fatal(err)
	}
	waited := time.Since(start)
	if f.Type != agent.TypePing || waited < 28*time.Second || waited > 33*time.Second {
		t.Errorf("got %s after %v, want ping after about 30 s", f.Type, waited)
	}
}

func TestSecondServerOnTheSameControlPortFails(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	ports := freePorts(t, 2)
	root := t.TempDir()
	config := filepath.Join(root, "server.toml")
	text := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\ningress_addr = \"127.0.0.1:%d\"\ndata_addr = \"127.0.0.1:%d\"\n",
		filepath.Join(root, "data"), s.ControlAddr, ports[0], ports[1])
	if err := os.WriteFile(config, []byte(text), 0o600); err != nil {
		t.Fatal(err)
	}
	cmd := exec.Command(serverBin(t), "-c", config)
	cmd.Env = append(os.Environ(), "NO_COLOR=1")
	var stderr strings.Builder
	cmd.Stderr = &stderr
	done := make(chan error, 1)
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() { done <- cmd.Wait() }()
	select {
	case err := <-done:
		exit, ok := err.(*exec.ExitError)
		if !ok || exit.ExitCode() != 1 {
			t.Fatalf("exit: %v, want status 1", err)
		}
	case <-time.After(10 * time.Second):
		cmd.Process.Kill()
		t.Fatal("second server is still running")
	}
	if want := "Error: Address already in use\n"; stderr.String() != want {
		t.Errorf("stderr %q, want %q", stderr.String(), want)
	}
}

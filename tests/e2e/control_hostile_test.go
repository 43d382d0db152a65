package e2e

// Hostile peers on the control channel, and a server that never stalls on its own output. Each
// bound refuses or disconnects the hostile peer with the right answer, while a well-behaved agent
// logged in at the same time keeps working.

import (
	"bufio"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/gorilla/websocket"

	"norvik/tests/agent"
)

// stillWorks fails the test unless the control port answers and the agent gets an answer.
func stillWorks(t *testing.T, s *testServer, bystander *agent.Control) {
	t.Helper()
	client := http.Client{Timeout: 3 * time.Second}
	resp, err := client.Get("http://" + s.ControlAddr + "/api/healthz")
	if err != nil {
		t.Fatalf("healthz: %v", err)
	}
	resp.Body.Close()
	if _, err := bystander.List("bystander"); err != nil {
		t.Fatalf("the well-behaved agent: %v", err)
	}
}

// rawFrameHeader is a masked client frame header announcing a text frame of n bytes.
func rawFrameHeader(n uint64) []byte {
	h := []byte{0x81, 0x80 | 127, 0, 0, 0, 0, 0, 0, 0, 0}
	binary.BigEndian.PutUint64(h[2:], n)
	return append(h, 1, 2, 3, 4)
}

var bigMessage = `{"type":"ping","x":"` + strings.Repeat("a", 20<<20) + `"}`

func TestControlHostileFrames(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bystander, _ := s.loginAgent(t)
	cases := []struct {
		name       string
		login      bool
		send       func(c *agent.Control) error
		wantClosed bool
		wantLog    string
	}{
		{
			name: "a first frame larger than any hello",
			send: func(c *agent.Control) error {
				hello := c.Hello(nil)
				name := strings.Repeat("n", 100*1024)
				hello.DisplayName = &name
				return c.SendBody(agent.TypeHello, hello)
			},
			wantClosed: true,
		},
		{
			name:  "a frame over 16 MiB, refused at its header",
			login: true,
			send: func(c *agent.Control) error {
				raw := c.Conn.UnderlyingConn()
				_, err := raw.Write(append(rawFrameHeader(20<<20), make([]byte, 1024)...))
				return err
			},
			wantClosed: true,
		},
		{
			name:  "a 20 MiB message in small frames reaches the session and is skipped",
			login: true,
			send: func(c *agent.Control) error {
				return c.SendText(bigMessage)
			},
			wantLog: fmt.Sprintf("ignoring bad frame: message of %d bytes exceeds the 16777216 byte limit", len(bigMessage)),
		},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{})
			if tc.login {
				if _, err := c.LoginKeyPair(); err != nil {
					t.Fatal(err)
				}
			}
			if err := tc.send(c); err != nil {
				t.Fatal(err)
			}
			if tc.wantClosed {
				got, err := c.WaitClosed(5 * time.Second)
				if err != nil || len(got) != 0 {
					t.Fatalf("want a silent close: %d messages, %v", len(got), err)
				}
			}
			if tc.wantLog != "" {
				s.waitForOutput(t, tc.wantLog)
				barrier(t, c)
			}
			stillWorks(t, s, bystander)
		})
	}
}

// gatedConn stops taking bytes off the socket while it is paused: a peer that stopped reading.
type gatedConn struct {
	net.Conn
	mu   sync.Mutex
	gate chan struct{}
}

func (g *gatedConn) Read(b []byte) (int, error) {
	g.mu.Lock()
	gate := g.gate
	g.mu.Unlock()
	if gate != nil {
		<-gate
	}
	return g.Conn.Read(b)
}

func (g *gatedConn) pause() {
	g.mu.Lock()
	g.gate = make(chan struct{})
	g.mu.Unlock()
}

func (g *gatedConn) resume() {
	g.mu.Lock()
	if g.gate != nil {
		close(g.gate)
		g.gate = nil
	}
	g.mu.Unlock()
}

func TestControlPeerThatStopsReadingIsDisconnected(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bystander, _ := s.loginAgent(t)
	var gated *gatedConn
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{NetDial: func(network, addr string) (net.Conn, error) {
		conn, err := net.Dial(network, addr)
		if err == nil {
			gated = &gatedConn{Conn: conn}
			return gated, nil
		}
		return nil, err
	}})
	t.Cleanup(func() { gated.resume() }) // before the connection is closed
	login, err := c.LoginKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	// 300 services of 60-byte names make each list answer about 19 KB.
	addr := c.PeerAddr("ip:127.0.0.1:7842")
	for i := 0; i < 300; i++ {
		name := fmt.Sprintf("%s%04d", strings.Repeat("s", 56), i)
		if got, err := c.Announce(name, addr, 80); err != nil || got.Status != "ok" {
			t.Fatalf("announce %d: %+v, %v", i, got, err)
		}
	}
	gated.pause()
	list := fmt.Sprintf(`{"type":"p2_p_list","data":{"id":1,"account":%q}}`, login.AgentID)
	for i := 0; i < 3000; i++ {
		if err := c.SendText(list); err != nil {
			break // the server has closed the connection
		}
	}
	s.waitForOutput(t, "peer is not reading its frames (outbound queue full), closing agent_id="+login.AgentID)
	stillWorks(t, s, bystander)
	gated.resume()
	if _, err := c.WaitClosed(10 * time.Second); err != nil {
		t.Fatal(err)
	}
}

func TestControlWatchBounds(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bystander, login := s.loginAgent(t)
	peer := s.loginLookupPeer(t)
	// A name no service can have is answered not found and not watched.
	got, err := peer.Lookup(login.AgentID, strings.Repeat("n", 8<<20))
	if err != nil || got.Found != nil {
		t.Fatalf("long name: %+v, %v", got, err)
	}
	s.waitForOutput(t, "p2p lookup of an impossible name, not watched")
	// Lookups past the per-connection limit are answered but no longer watched.
	for i := 0; i < 260; i++ {
		if got, err := peer.Lookup(login.AgentID, fmt.Sprintf("w%d", i)); err != nil || got.Found != nil {
			t.Fatalf("lookup %d: %+v, %v", i, got, err)
		}
	}
	s.waitForOutput(t, "watch limit reached, name not watched")
	// A name watched within the limit is still told of its service.
	if got, err := bystander.Announce("w1", bystander.PeerAddr("ip:127.0.0.1:7842"), 80); err != nil || got.Status != "ok" {
		t.Fatalf("announce: %+v, %v", got, err)
	}
	var told agent.P2PAddrResp
	if err := peer.Expect(agent.TypeP2PAddr, &told); err != nil || told.Found == nil || told.Found.Name != "w1" {
		t.Fatalf("watcher: %+v, %v", told, err)
	}
	stillWorks(t, s, bystander)
}

func TestControlTrafficOnlyForOwnServices(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	owner, _ := s.loginAgent(t)
	other, otherLogin := s.loginAgent(t)
	if got, err := owner.Announce("svc", owner.PeerAddr("ip:127.0.0.1:7842"), 80); err != nil || got.Status != "ok" {
		t.Fatalf("announce: %+v, %v", got, err)
	}
	for _, name := range []string{"svc", "nothing-here"} {
		if err := other.Traffic(name, 100, 100); err != nil {
			t.Fatal(err)
		}
	}
	if err := owner.Traffic("svc", 1, 2); err != nil {
		t.Fatal(err)
	}
	barrier(t, other)
	barrier(t, owner)
	ignored := "traffic report for a service not announced by this agent, ignored agent_id=" + otherLogin.AgentID
	s.waitForOutput(t, ignored+" name=nothing-here")
	if n := strings.Count(s.Output(), "traffic report for a service not announced"); n != 2 {
		t.Errorf("%d reports ignored, want the other agent's two", n)
	}
}

func TestControlLoginDeadline(t *testing.T) {
	t.Parallel()
	s := startTestServer(t, serverOptions{})
	bystander, _ := s.loginAgent(t)
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{})
	if err := c.SendBody(agent.TypeHello, c.Hello(nil)); err != nil {
		t.Fatal(err)
	}
	if err := c.Expect(agent.TypeAuthChallenge, nil); err != nil {
		t.Fatal(err)
	}
	start := time.Now()
	// Every ping is answered, but the login is never finished.
	for time.Since(start) < 45*time.Second {
		if err := c.SendBody(agent.TypePing, nil); err != nil {
			break
		}
		if err := c.Conn.WriteControl(websocket.PingMessage, nil, time.Now().Add(time.Second)); err != nil {
			break
		}
		if _, err := c.Recv(4 * time.Second); errors.Is(err, agent.ErrClosed) {
			break
		}
		time.Sleep(time.Second)
	}
	if took := time.Since(start); took < 28*time.Second || took > 36*time.Second {
		t.Fatalf("login ended after %v, want about 30 s", took)
	}
	stillWorks(t, s, bystander)
}

func TestControlLogLinesAreEscapedAndCapped(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	c, _ := s.loginAgent(t)
	if err := c.SendText("{\"type\":\"x\\nERROR forged\"}"); err != nil {
		t.Fatal(err)
	}
	if err := c.SendText(`{"type":"` + strings.Repeat("y", 1<<20) + `"}`); err != nil {
		t.Fatal(err)
	}
	barrier(t, c)
	s.waitForOutput(t, "unknown variant `x\\nERROR forged`")
	for _, line := range strings.Split(s.Output(), "\n") {
		if strings.HasPrefix(line, "ERROR forged") {
			t.Errorf("forged line: %q", line)
		}
		if len(line) > 8192 {
			t.Errorf("line of %d bytes", len(line))
		}
	}
	s.waitForOutput(t, "more bytes]")
}

// logFlood makes the server log about `lines` debug lines.
func logFlood(t *testing.T, c *agent.Control, lines int) {
	t.Helper()
	for i := 0; i < lines; i++ {
		if err := c.SendText("not json"); err != nil {
			t.Fatal(err)
		}
	}
	barrier(t, c)
}

func TestLogOutputNeverStallsTheServer(t *testing.T) {
	r, w, err := os.Pipe()
	if err != nil {
		t.Fatal(err)
	}
	defer r.Close()
	s := startTestServer(t, serverOptions{Stdout: w})
	w.Close()
	c, _ := s.loginAgent(t)
	// Nobody reads the output: far more than a pipe holds is logged.
	logFlood(t, c, 30000)
	stillWorks(t, s, c)
	// Once the output is read again, it says how many lines were dropped.
	found := make(chan bool, 1)
	go func() {
		scanner := bufio.NewScanner(r)
		scanner.Buffer(make([]byte, 64*1024), 1<<20)
		for scanner.Scan() {
			if strings.Contains(scanner.Text(), "log lines dropped: standard output did not keep up") {
				found <- true
				io.Copy(io.Discard, r)
				return
			}
		}
		found <- false
	}()
	select {
	case ok := <-found:
		if !ok {
			t.Fatal("no line tells of the dropped lines")
		}
	case <-time.After(10 * time.Second):
		t.Fatal("no line tells of the dropped lines within 10 s")
	}
}

func TestClosedStandardOutputIsNotFatal(t *testing.T) {
	r, w, err := os.Pipe()
	if err != nil {
		t.Fatal(err)
	}
	s := startTestServer(t, serverOptions{Stdout: w})
	w.Close()
	r.Close() // as `norvik-server | head -1` does once head has its line
	c, _ := s.loginAgent(t)
	logFlood(t, c, 100)
	stillWorks(t, s, c)
	select {
	case <-s.exited:
		t.Fatalf("the server ended: %v", s.cmd.ProcessState)
	default:
	}
}

func TestListenersStartControlIngressData(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	s.waitForOutput(t, "data plane listening")
	out := s.Output()
	control := strings.Index(out, "control server + dashboard listening")
	ingress := strings.Index(out, "ingress listening")
	data := strings.Index(out, "data plane listening")
	if !(control >= 0 && control < ingress && ingress < data) {
		t.Fatalf("listening lines out of order:\n%s", out)
	}
}

func TestRuntimeThatCannotStartExits101(t *testing.T) {
	// Each thread reserves a 1 GB stack in a 3 GB address space: only a few can start.
	cmd := exec.Command("sh", "-c", `ulimit -s 1000000 && ulimit -v 3000000 && exec "$0" -c /nonexistent/server.toml`, serverBin(t))
	out, err := cmd.CombinedOutput()
	var exit *exec.ExitError
	if !errors.As(err, &exit) || exit.ExitCode() != 101 {
		t.Fatalf("want exit 101, got %v:\n%s", err, out)
	}
	if !strings.Contains(string(out), "Failed building the Runtime: ") {
		t.Fatalf("no report of the runtime:\n%s", out)
	}
}

func TestLoginStoreFailureIsAnsweredWithAFixedText(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bystander, _ := s.loginAgent(t)
	// Another process holds the database's write lock: a first login cannot register its key.
	releaseStore := s.lockStore(t)
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{Timeout: 15 * time.Second})
	_, err := c.LoginKeyPair()
	var refusal *agent.AuthError
	if !errors.As(err, &refusal) || refusal.Code != "error" || refusal.Message != "internal error" {
		t.Fatalf("login: %v, want auth_error \"internal error\"", err)
	}
	s.waitForOutput(t, "login failed on the account store: ")
	s.waitForOutput(t, "database is locked")
	releaseStore()
	stillWorks(t, s, bystander)
}

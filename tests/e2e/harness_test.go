// Shared helpers of the end-to-end tests: a norvik-server process on free
// loopback ports, agents that log in and open data connections, and local
// origins (HTTP, TCP echo) for the tunnels.
package e2e

import (
	"bytes"
	"crypto/ed25519"
	"fmt"
	"io"
	"math/rand"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"testing"
	"time"

	"norvik/tests/agent"
)

// testServer is one norvik-server process on loopback ports.
type testServer struct {
	ControlAddr string // control channel and dashboard
	IngressAddr string
	DataAddr    string
	PublicHost  string
	TCPLow      uint16 // tcp_port_range, both ends included
	TCPHigh     uint16
	DataRoot    string
	ConfigPath  string

	cmd    *exec.Cmd
	out    *lockedBuffer
	exited chan struct{}
}

// serverOptions tune startTestServer; the zero value is usable.
type serverOptions struct {
	PublicHost string // default "tunnels.test"; "-" writes an empty public_host
	TCPPorts   int    // size of tcp_port_range, default 4
	Extra      string // more TOML appended to the generated file
	// ControlHost is the address control_addr listens on, default 127.0.0.1; the tests still
	// reach it on 127.0.0.1.
	ControlHost string
	Env         []string // more environment variables for the server, "NAME=value"
	// FileLimit, when set, is the open-file limit (soft and hard) the server runs under.
	FileLimit int
	// Stdout, when set, takes the server's standard output (its standard error still goes to
	// Output).
	Stdout *os.File
}

// startTestServer writes a configuration with free loopback ports and a
// temporary data root, starts the server, waits (at most 10 s) until
// /api/healthz answers, and stops it when the test ends. Its output goes to
// the test log when the test failed.
//
// The ports are free when they are picked, but another process may take one
// (as the source port of a connection of its own) before the server binds
// it: a start that fails on an address in use is tried again with new ports.
func startTestServer(t *testing.T, opts serverOptions) *testServer {
	t.Helper()
	for attempt := 1; ; attempt++ {
		s := launchTestServer(t, opts)
		if !s.waitHealthy(t, attempt < 3) {
			return s
		}
		t.Logf("start %d: an address was taken meanwhile; trying new ports", attempt)
	}
}

func launchTestServer(t *testing.T, opts serverOptions) *testServer {
	t.Helper()
	bin := serverBin(t)
	if opts.PublicHost == "" {
		opts.PublicHost = "tunnels.test"
	} else if opts.PublicHost == "-" {
		opts.PublicHost = ""
	}
	if opts.TCPPorts == 0 {
		opts.TCPPorts = 4
	}
	ports := freePorts(t, 3)
	low := freePortRange(t, opts.TCPPorts)
	root := t.TempDir()
	s := &testServer{
		ControlAddr: fmt.Sprintf("127.0.0.1:%d", ports[0]),
		IngressAddr: fmt.Sprintf("127.0.0.1:%d", ports[1]),
		DataAddr:    fmt.Sprintf("127.0.0.1:%d", ports[2]),
		PublicHost:  opts.PublicHost,
		TCPLow:      low,
		TCPHigh:     low + uint16(opts.TCPPorts) - 1,
		DataRoot:    filepath.Join(root, "data"),
		ConfigPath:  filepath.Join(root, "server.toml"),
		out:         &lockedBuffer{},
		exited:      make(chan struct{}),
	}
	if opts.ControlHost == "" {
		opts.ControlHost = "127.0.0.1"
	}
	controlListen := net.JoinHostPort(opts.ControlHost, fmt.Sprint(ports[0]))
	config := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\ningress_addr = %q\ndata_addr = %q\n"+
		"public_host = %q\ntcp_port_range = \"%d-%d\"\n%s",
		s.DataRoot, controlListen, s.IngressAddr, s.DataAddr, s.PublicHost, s.TCPLow, s.TCPHigh, opts.Extra)
	if err := os.WriteFile(s.ConfigPath, []byte(config), 0o600); err != nil {
		t.Fatal(err)
	}

	s.cmd = exec.Command(bin, "--config", s.ConfigPath)
	if opts.FileLimit > 0 {
		s.cmd = exec.Command("/bin/sh", "-c", fmt.Sprintf(`ulimit -n %d && exec "$0" "$@"`, opts.FileLimit),
			bin, "--config", s.ConfigPath)
	}
	s.cmd.Dir = root
	s.cmd.Env = append(os.Environ(), "HOME="+root, "RUST_LOG=norvik_server=debug", "NO_COLOR=1")
	s.cmd.Env = append(s.cmd.Env, opts.Env...)
	s.cmd.Stdout = s.out
	if opts.Stdout != nil {
		s.cmd.Stdout = opts.Stdout
	}
	s.cmd.Stderr = s.out
	if err := s.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() {
		s.cmd.Wait()
		close(s.exited)
	}()
	t.Cleanup(func() {
		s.cmd.Process.Kill()
		<-s.exited
		if t.Failed() {
			t.Logf("norvik-server config:\n%s\nnorvik-server output:\n%s", config, s.Output())
		}
	})
	return s
}

// waitHealthy waits until the server answers /api/healthz. With retry set, a
// server that exited because an address was in use is reported (true) rather
// than failing the test.
func (s *testServer) waitHealthy(t *testing.T, retry bool) (addressTaken bool) {
	t.Helper()
	client := http.Client{Timeout: time.Second}
	deadline := time.Now().Add(10 * time.Second)
	for time.Now().Before(deadline) {
		select {
		case <-s.exited:
			if retry && strings.Contains(s.Output(), "Address already in use") {
				return true
			}
			t.Fatalf("norvik-server exited during start-up: %v", s.cmd.ProcessState)
		default:
		}
		resp, err := client.Get("http://" + s.ControlAddr + "/api/healthz")
		if err == nil {
			body, _ := io.ReadAll(resp.Body)
			resp.Body.Close()
			if resp.StatusCode == 200 && string(body) == "ok" {
				return false
			}
		}
		time.Sleep(50 * time.Millisecond)
	}
	t.Fatal("norvik-server did not answer /api/healthz within 10 s")
	return false
}

// Output is everything the server wrote so far (stdout and stderr).
func (s *testServer) Output() string { return s.out.String() }

// lockStore has another process hold the account store's write lock, as a busy writer would,
// until the returned release is called or the test ends.
func (s *testServer) lockStore(t *testing.T) (release func()) {
	t.Helper()
	locker := exec.Command("sqlite3", filepath.Join(s.DataRoot, "server.sqlite"))
	stdin, err := locker.StdinPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := locker.Start(); err != nil {
		t.Fatal(err)
	}
	var once sync.Once
	release = func() {
		once.Do(func() {
			stdin.Close()
			locker.Wait()
		})
	}
	t.Cleanup(release)
	if _, err := io.WriteString(stdin, "BEGIN EXCLUSIVE;\n"); err != nil {
		t.Fatal(err)
	}
	time.Sleep(200 * time.Millisecond)
	return release
}

// dialAgent opens a control connection for an agent with key (nil: none);
// it is closed when the test ends.
func (s *testServer) dialAgent(t *testing.T, key ed25519.PrivateKey, opts agent.ControlOptions) *agent.Control {
	t.Helper()
	c, err := agent.DialControl(s.ControlAddr, key, opts)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	return c
}

// loginAgent connects a new agent with a fresh key and logs it in by key pair.
func (s *testServer) loginAgent(t *testing.T) (*agent.Control, *agent.Login) {
	t.Helper()
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{})
	login, err := c.LoginKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	return c, login
}

// connectData opens the agent's data connection with the login's session and
// runs it (pongs, stream forwarding) until the test ends.
func (s *testServer) connectData(t *testing.T, login *agent.Login) *agent.Data {
	t.Helper()
	d, err := agent.ConnectData(s.DataAddr, login.Session)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { d.Close() })
	return d
}

// startHTTPOrigin serves handler on a loopback port until the test ends and
// returns its address.
func startHTTPOrigin(t *testing.T, handler http.Handler) string {
	t.Helper()
	ln := listenLoopback(t)
	srv := &http.Server{Handler: handler}
	go srv.Serve(ln)
	t.Cleanup(func() { srv.Close() })
	return ln.Addr().String()
}

// startTCPEcho runs an echo server on a loopback port until the test ends: it
// copies every connection back to itself and half-closes at the end of input.
func startTCPEcho(t *testing.T) string {
	t.Helper()
	ln := listenLoopback(t)
	var wg sync.WaitGroup
	t.Cleanup(func() { ln.Close(); wg.Wait() })
	wg.Add(1)
	go func() {
		defer wg.Done()
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			wg.Add(1)
			go func() {
				defer wg.Done()
				defer c.Close()
				c.SetDeadline(time.Now().Add(30 * time.Second))
				io.Copy(c, c)
				c.(*net.TCPConn).CloseWrite()
			}()
		}
	}()
	return ln.Addr().String()
}

func listenLoopback(t *testing.T) net.Listener {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	return ln
}

// freePorts picks n distinct loopback ports that were free a moment ago.
func freePorts(t *testing.T, n int) []int {
	t.Helper()
	var lns []net.Listener
	defer func() {
		for _, ln := range lns {
			ln.Close()
		}
	}()
	ports := make([]int, n)
	for i := range ports {
		ln := listenLoopback(t)
		lns = append(lns, ln)
		ports[i] = ln.Addr().(*net.TCPAddr).Port
	}
	return ports
}

// freePortRange finds n consecutive ports that are free on all interfaces
// (TCP tunnels bind there) and returns the first.
func freePortRange(t *testing.T, n int) uint16 {
	t.Helper()
	rng := rand.New(rand.NewSource(time.Now().UnixNano()))
	for attempt := 0; attempt < 50; attempt++ {
		base := 20000 + rng.Intn(12000) // below the ephemeral range
		var lns []net.Listener
		ok := true
		for p := base; p < base+n; p++ {
			ln, err := net.Listen("tcp", fmt.Sprintf(":%d", p))
			if err != nil {
				ok = false
				break
			}
			lns = append(lns, ln)
		}
		for _, ln := range lns {
			ln.Close()
		}
		if ok {
			return uint16(base)
		}
	}
	t.Fatalf("no %d consecutive free ports found", n)
	return 0
}

// lockedBuffer collects the server's output from two writers.
type lockedBuffer struct {
	mu  sync.Mutex
	buf bytes.Buffer
}

func (b *lockedBuffer) Write(p []byte) (int, error) {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.Write(p)
}

func (b *lockedBuffer) String() string {
	b.mu.Lock()
	defer b.mu.Unlock()
	return b.buf.String()
}

// skipMissing skips a test for want of a tool or a build part that this machine lacks; under
// CI=true it fails with the same reason instead, since CI installs and builds everything and a
// skip there would pass without the test having run.
func skipMissing(t *testing.T, format string, args ...any) {
	t.Helper()
	if os.Getenv("CI") == "true" {
		t.Fatalf("CI=true: "+format, args...)
	}
	t.Skipf(format, args...)
}

// waitForOutput waits (at most 10 s) until the server's output holds text.
func (s *testServer) waitForOutput(t *testing.T, text string) {
	t.Helper()
	waitForText(t, s.out, text, 10*time.Second)
}

// waitForText waits up to limit until the output collected in out holds text.
func waitForText(t *testing.T, out fmt.Stringer, text string, limit time.Duration) {
	t.Helper()
	for deadline := time.Now().Add(limit); !strings.Contains(out.String(), text); {
		if time.Now().After(deadline) {
			t.Fatalf("output never showed %q:\n%s", text, out.String())
		}
		time.Sleep(50 * time.Millisecond)
	}
}

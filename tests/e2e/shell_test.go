// The desktop shell's supervisor against the real server: norvik-app-supervisor-tool runs the
// shell's pass (default configuration, probe, start, readiness wait, open request) without a
// window, in a temporary home.
package e2e

import (
	"bufio"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"
)

func supervisorTool(t *testing.T) string {
	t.Helper()
	return filepath.Join(buildDir(t), "server-app", "core", "norvik-app-supervisor-tool")
}

// shellEnv is the environment of a shell started by a user whose home is home: no
// XDG_DATA_HOME and no NORVIK_SERVER_CONFIG of the test runner's, the server named by
// NORVIK_SERVER_BIN.
func shellEnv(t *testing.T, home string, extra ...string) []string {
	t.Helper()
	var env []string
	for _, kv := range os.Environ() {
		name := kv[:strings.IndexByte(kv, '=')+1]
		switch name {
		case "HOME=", "XDG_DATA_HOME=", "NORVIK_SERVER_CONFIG=", "NORVIK_SERVER_BIN=", "RUST_LOG=":
			continue
		}
		env = append(env, kv)
	}
	env = append(env, "HOME="+home, "NORVIK_SERVER_BIN="+serverBin(t), "NO_COLOR=1",
		"RUST_LOG=norvik_server=info")
	return append(env, extra...)
}

// shellPass is one running `norvik-app-supervisor-tool pass`.
type shellPass struct {
	cmd    *exec.Cmd
	stdin  io.WriteCloser
	events chan string // its standard output, line by line; closed at its end
	stderr *lockedBuffer
	done   chan struct{}
}

func startShellPass(t *testing.T, env []string) *shellPass {
	t.Helper()
	p := &shellPass{events: make(chan string, 64), stderr: &lockedBuffer{}, done: make(chan struct{})}
	p.cmd = exec.Command(supervisorTool(t), "pass")
	p.cmd.Env = env
	p.cmd.Stderr = p.stderr
	var err error
	if p.stdin, err = p.cmd.StdinPipe(); err != nil {
		t.Fatal(err)
	}
	stdout, err := p.cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := p.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() {
		scanner := bufio.NewScanner(stdout)
		for scanner.Scan() {
			p.events <- scanner.Text()
		}
		close(p.events)
		p.cmd.Wait()
		close(p.done)
	}()
	t.Cleanup(func() {
		p.stdin.Close()
		select {
		case <-p.done:
		case <-time.After(15 * time.Second):
			p.cmd.Process.Kill()
			<-p.done
		}
		if t.Failed() {
			t.Logf("shell pass standard error:\n%s", p.stderr.String())
		}
	})
	return p
}

// untilOutcome collects events up to and including "outcome ...", within limit.
func (p *shellPass) untilOutcome(t *testing.T, limit time.Duration) []string {
	t.Helper()
	var got []string
	timer := time.After(limit)
	for {
		select {
		case e, ok := <-p.events:
			if !ok {
				t.Fatalf("the pass ended without an outcome: %q", got)
			}
			got = append(got, e)
			if strings.HasPrefix(e, "outcome ") {
				return got
			}
		case <-timer:
			t.Fatalf("no outcome within %v: %q", limit, got)
		}
	}
}

func (p *shellPass) nextEvent(t *testing.T, limit time.Duration) string {
	t.Helper()
	select {
	case e, ok := <-p.events:
		if !ok {
			t.Fatal("the pass ended")
		}
		return e
	case <-time.After(limit):
		t.Fatalf("no event within %v", limit)
	}
	return ""
}

func contains(list []string, item string) bool {
	for _, x := range list {
		if x == item {
			return true
		}
	}
	return false
}

// shellHome is a temporary home in which the shell's default configuration was created, then
// edited to free loopback ports.
type shellHome struct {
	Home    string
	Dir     string // the per-user folder
	Config  string // server.toml in it
	Control string // control_addr
	Ingress string // ingress_addr
	Env     []string
	Edited  []byte // the file as edited
}

func prepareShellHome(t *testing.T) *shellHome {
	t.Helper()
	h := &shellHome{Home: t.TempDir()}
	h.Env = shellEnv(t, h.Home)
	h.Dir = filepath.Join(h.Home, ".local", "share", "net.wexmoor.norvik-server")
	h.Config = filepath.Join(h.Dir, "server.toml")

	// The default configuration: created once, in the per-user folder.
	ensure := exec.Command(supervisorTool(t), "ensure")
	ensure.Env = h.Env
	out, err := ensure.CombinedOutput()
	if err != nil || strings.TrimSpace(string(out)) != h.Config {
		t.Fatalf("ensure: %v %q, want %q", err, out, h.Config)
	}
	text, err := os.ReadFile(h.Config)
	if err != nil {
		t.Fatal(err)
	}
	lines := strings.Split(strings.TrimSuffix(string(text), "\n"), "\n")
	if len(lines) != 27 || lines[6] != fmt.Sprintf("dataroot = %q", h.Dir) ||
		lines[9] != `control_addr = "0.0.0.0:9009"` {
		t.Fatalf("default configuration:\n%s", text)
	}

	// Free loopback ports instead of the defaults, edited in place as a user would; the rest of
	// the default file (comments, data root, public host) is what the server then loads.
	ports := freePorts(t, 3)
	low := freePortRange(t, 2)
	h.Control = fmt.Sprintf("127.0.0.1:%d", ports[0])
	h.Ingress = fmt.Sprintf("127.0.0.1:%d", ports[1])
	edits := strings.NewReplacer(
		`"0.0.0.0:9009"`, strconv.Quote(h.Control),
		`"0.0.0.0:8080"`, strconv.Quote(h.Ingress),
		`"0.0.0.0:9008"`, strconv.Quote(fmt.Sprintf("127.0.0.1:%d", ports[2])),
		`"18000-18100"`, strconv.Quote(fmt.Sprintf("%d-%d", low, low+1)))
	h.Edited = []byte(edits.Replace(string(text)))
	if err := os.WriteFile(h.Config, h.Edited, 0o600); err != nil {
		t.Fatal(err)
	}
	return h
}

// instancePid is the pid that /api/instance on control reports, 0 when nothing answers.
func instancePid(control string) int {
	client := http.Client{Timeout: time.Second}
	resp, err := client.Get("http://" + control + "/api/instance")
	if err != nil {
		return 0
	}
	defer resp.Body.Close()
	var record struct {
		App string `json:"app"`
		Pid int    `json:"pid"`
	}
	if json.NewDecoder(resp.Body).Decode(&record) != nil || record.App != "norvik-server" {
		return 0
	}
	return record.Pid
}

func TestShellSupervisesTheServer(t *testing.T) {
	h := prepareShellHome(t)
	env, dir, config, control, edited := h.Env, h.Dir, h.Config, h.Control, h.Edited

	// First pass: nothing answers, so the child is started and becomes ready.
	first := startShellPass(t, env)
	events := first.untilOutcome(t, 25*time.Second)
	if !contains(events, "open-window") || events[len(events)-1] != "outcome ready" {
		t.Fatalf("first pass: %q", events)
	}
	childLine := first.nextEvent(t, 5*time.Second)
	pid, err := strconv.Atoi(strings.TrimPrefix(childLine, "child "))
	if err != nil {
		t.Fatalf("first pass: %q", childLine)
	}
	waitForText(t, first.stderr, "[norvik-server] ", 5*time.Second)
	waitForText(t, first.stderr, "server config loaded", 5*time.Second)
	if strings.Contains(first.stderr.String(), "[norvik-server-app] ") {
		t.Fatalf("the shell reported a problem:\n%s", first.stderr.String())
	}
	if now, _ := os.ReadFile(config); string(now) != string(edited) {
		t.Fatal("the pass rewrote the existing configuration")
	}
	if _, err := os.Stat(filepath.Join(dir, "server.sqlite")); err != nil {
		t.Fatalf("the data root is not the per-user folder: %v", err)
	}
	if got := instancePid(control); got != pid {
		t.Fatalf("/api/instance names %d, not the child %d", got, pid)
	}

	// Second pass while the first one's server runs: it is used, not started again.
	second := startShellPass(t, env)
	events = second.untilOutcome(t, 5*time.Second)
	if !contains(events, "open-window") || events[len(events)-1] != "outcome ready" {
		t.Fatalf("second pass: %q", events)
	}
	second.stdin.Close()
	if e, ok := <-second.events; ok {
		t.Fatalf("second pass started a child: %q", e)
	}

	// Stopping ends the child and reaps it; the server answers no more.
	if _, err := io.WriteString(first.stdin, "stop\n"); err != nil {
		t.Fatal(err)
	}
	stopped := first.nextEvent(t, 15*time.Second)
	if !strings.HasPrefix(stopped, fmt.Sprintf("stopped %d ", pid)) {
		t.Fatalf("stop: %q", stopped)
	}
	if err := syscall.Kill(pid, 0); err != syscall.ESRCH {
		t.Fatalf("the child %d is still there: %v", pid, err)
	}
	if c, err := net.DialTimeout("tcp", control, time.Second); err == nil {
		c.Close()
		t.Fatal("the control port still answers after the stop")
	}
}

func TestShellRefusesAPortHeldByAnotherProgram(t *testing.T) {
	cases := []struct {
		name   string
		server string // the Server header, "" for none
		want   string // what follows "norvik-server" in the line
	}{
		{"with a Server header", "other-web/2.1", "(other-web/2.1)(可能有别的服务占了这个端口)"},
		{"without one", "", "(可能有别的服务占了这个端口)"},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			home, config, addr := serveControlPort(t, func(w http.ResponseWriter, r *http.Request) {
				if c.server != "" {
					w.Header().Set("Server", c.server)
				}
				io.WriteString(w, "<html>not ours</html>")
			})
			p := startShellPass(t, shellEnv(t, home, "NORVIK_SERVER_CONFIG="+config))
			events := p.untilOutcome(t, 5*time.Second)
			if len(events) != 1 || events[0] != "outcome refused" {
				t.Fatalf("events: %q", events)
			}
			p.stdin.Close()
			if e, ok := <-p.events; ok {
				t.Fatalf("a child was started: %q", e)
			}
			<-p.done
			want := "[norvik-server-app] http://" + addr + " 上的不是 norvik-server" + c.want +
				";不打开窗口(托盘还在,可从菜单退出)\n"
			if got := p.stderr.String(); got != want {
				t.Fatalf("standard error %q, want %q", got, want)
			}
			if _, err := os.Stat(filepath.Join(home, ".local")); !os.IsNotExist(err) {
				t.Fatal("a named configuration must not create the per-user folder")
			}
		})
	}
}

// holdPort keeps addr busy for the test, so that a server configured with it cannot start.
func holdPort(t *testing.T, addr string) {
	t.Helper()
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
}

func TestShellPassEndsWhenTheServerExitsAtStart(t *testing.T) {
	h := prepareShellHome(t)
	holdPort(t, h.Ingress)

	p := startShellPass(t, h.Env)
	started := time.Now()
	// Not the 20 s of the readiness limit: the wait ends with the child.
	events := p.untilOutcome(t, 10*time.Second)
	if took := time.Since(started); took > 5*time.Second {
		t.Fatalf("the pass took %v", took)
	}
	if events[0] != "open-window" || events[len(events)-1] != "outcome not_ready" {
		t.Fatalf("events: %q", events)
	}
	// The page's lines: what the server wrote last, its reason among them.
	last := events[1 : len(events)-1]
	if len(last) == 0 || !strings.Contains(last[len(last)-1], "Address already in use") {
		t.Fatalf("last lines: %q", last)
	}
	waitForText(t, p.stderr, "[norvik-server-app] 后端未就绪: norvik-server 在就绪之前退出了(退出码 1)\n",
		5*time.Second)
	// The child is already reaped: the stop finds its status and kills nothing.
	childLine := p.nextEvent(t, 5*time.Second)
	pid, err := strconv.Atoi(strings.TrimPrefix(childLine, "child "))
	if err != nil {
		t.Fatalf("child: %q", childLine)
	}
	p.stdin.Close()
	if stopped := p.nextEvent(t, 5*time.Second); stopped != fmt.Sprintf("stopped %d 256", pid) {
		t.Fatalf("stop: %q", stopped)
	}
}

// serveControlPort answers with handler on a loopback port and names that port as control_addr in
// a configuration file of a fresh home, for NORVIK_SERVER_CONFIG.
func serveControlPort(t *testing.T, handler http.HandlerFunc) (home, config, addr string) {
	t.Helper()
	ln := listenLoopback(t)
	srv := &http.Server{Handler: handler}
	go srv.Serve(ln)
	t.Cleanup(func() { srv.Close() })
	home = t.TempDir()
	config = filepath.Join(home, "named.toml")
	addr = ln.Addr().String()
	if err := os.WriteFile(config, []byte(fmt.Sprintf("control_addr = %q\n", addr)), 0o600); err != nil {
		t.Fatal(err)
	}
	return home, config, addr
}

// The dashboard's web UI as the real binary embeds it: the files and their headers, and the
// page itself in both engines it meets: Debian's chromium, driven by the playwright-core script
// in server-ui/tests/browser, and the desktop shell's Qt WebEngine (norvik-webengine-driver in
// an X session of its own), while a test agent publishes HTTP and TCP tunnels.
package e2e

import (
	"context"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"sync"
	"testing"
	"time"

	"norvik/tests/agent"
)

// requireWebUI skips the test when the binary was built without its web UI (no npm).
func requireWebUI(t *testing.T, s *testServer) {
	t.Helper()
	client := &http.Client{Timeout: 5 * time.Second}
	status, _, body := dashboardRequest(t, client, "GET", "http://"+s.ControlAddr+"/")
	if status == 404 && strings.HasPrefix(body, "frontend not built") {
		skipMissing(t, "norvik-server was built without its web UI")
	}
	if status != 200 {
		t.Fatalf("GET /: %d %q", status, body)
	}
}

func TestWebUIFilesAndHeaders(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	requireWebUI(t, s)
	client := &http.Client{Timeout: 5 * time.Second}
	base := "http://" + s.ControlAddr

	_, _, page := dashboardRequest(t, client, "GET", base+"/")
	script := regexp.MustCompile(`<script type="module"[^>]* src="/(assets/index-[\w-]{8}\.js)"`).FindStringSubmatch(page)
	style := regexp.MustCompile(`<link rel="stylesheet"[^>]* href="/(assets/index-[\w-]{8}\.css)"`).FindStringSubmatch(page)
	if script == nil || style == nil {
		t.Fatalf("the page names no script or style sheet under /assets/:\n%s", page)
	}
	for _, want := range []string{`<html lang="zh-CN">`, `<meta charset="UTF-8" />`, `<title>norvik dashboard</title>`,
		`<link rel="icon" type="image/svg+xml" href="/icon.svg?v=6" />`, `<div id="root"></div>`,
		`<script src="/theme.js"></script>`} {
		if !strings.Contains(page, want) {
			t.Errorf("the page lacks %s", want)
		}
	}
	// The policy runs no inline script: the theme's pre-paint script is a file of its own.
	for _, tag := range regexp.MustCompile(`<script\b[^>]*>`).FindAllString(page, -1) {
		if !strings.Contains(tag, ` src="/`) {
			t.Errorf("the page has an inline script: %s", tag)
		}
	}
	if _, _, theme := dashboardRequest(t, client, "GET", base+"/theme.js"); !strings.Contains(theme, `"norvik-ui-theme"`) {
		t.Errorf("/theme.js does not read the theme: %q", theme)
	}
	_, _, css := dashboardRequest(t, client, "GET", base+"/"+style[1])
	fonts := regexp.MustCompile(`url\(/(assets/[\w-]+-wght-normal-[\w-]{8}\.woff2)\)`).FindAllStringSubmatch(css, -1)
	if len(fonts) != 5 {
		t.Errorf("the style sheet names %d fonts, want the 5 subsets", len(fonts))
	}

	const immutable = "public, max-age=31536000, immutable"
	type fetch struct {
		path, status, contentType, cache string
	}
	cases := []fetch{
		{"/", "200", "text/html; charset=utf-8", "no-store"},
		{"/index.html", "200", "application/octet-stream", "no-cache"},
		{"/icon.svg?v=6", "200", "image/svg+xml", "no-cache"},
		{"/theme.js", "200", "application/javascript", "no-cache"},
		{"/" + script[1], "200", "application/javascript", immutable},
		{"/" + style[1], "200", "text/css", immutable},
		{"/" + strings.Replace(script[1], "/", "%5C", 1), "200", "application/javascript", "no-cache"},
		{"/assets/", "404", "text/plain; charset=utf-8", ""},
		{"/ASSETS/" + strings.TrimPrefix(script[1], "assets/"), "404", "text/plain; charset=utf-8", ""},
		// The views' paths, reloaded or bookmarked, get the page.
		{"/clients", "200", "text/html; charset=utf-8", "no-store"},
		{"/tunnels?from=bookmark", "200", "text/html; charset=utf-8", "no-store"},
		{"/clients/", "404", "text/plain; charset=utf-8", ""},
		{"/api/clients", "200", "application/json", ""},
	}
	for _, f := range fonts {
		cases = append(cases, fetch{"/" + f[1], "200", "font/woff2", immutable})
	}
	const policy = "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
	for _, c := range cases {
		for _, method := range []string{"GET", "HEAD"} {
			status, header, body := dashboardRequest(t, client, method, base+c.path)
			got := fetch{c.path, fmt.Sprint(status), header.Get("Content-Type"), header.Get("Cache-Control")}
			if got != c {
				t.Errorf("%s %s: %+v, want %+v", method, c.path, got, c)
			}
			if csp := header.Get("Content-Security-Policy"); csp != policy {
				t.Errorf("%s %s: Content-Security-Policy %q, want %q", method, c.path, csp, policy)
			}
			if c.contentType == "text/html; charset=utf-8" && method == "GET" && body != page {
				t.Errorf("GET %s is not the page", c.path)
			}
			if method == "HEAD" && body != "" {
				t.Errorf("HEAD %s sent a body", c.path)
			}
			if method == "GET" && c.status == "404" && body != "not found" {
				t.Errorf("GET %s: body %q", c.path, body)
			}
		}
	}
}

// uiAgent is the test agent behind the page: one HTTP and one TCP tunnel, both forwarded to
// local origins, and an HTTP tunnel "extra" that the browser script adds and removes.
type uiAgent struct {
	control *agent.Control
	data    *agent.Data
	tcpPort uint16
}

// startUIAgent returns errors rather than failing the test: the browser script's requests
// start it again, on goroutines of their own.
func startUIAgent(s *testServer, web, echo string) (*uiAgent, error) {
	c, err := agent.DialControl(s.ControlAddr, agent.NewKey(), agent.ControlOptions{})
	if err != nil {
		return nil, err
	}
	fail := func(err error) (*uiAgent, error) {
		c.Close()
		return nil, err
	}
	login, err := c.LoginKeyPair()
	if err != nil {
		return fail(err)
	}
	if r, err := c.PublishHTTP("web", "web"); err != nil || r.Kind != "http" {
		return fail(fmt.Errorf("publish web: %+v, %v", r, err))
	}
	tcp, err := c.PublishTCP(0, "echo")
	if err != nil || tcp.Kind != "tcp" {
		return fail(fmt.Errorf("publish tcp: %+v, %v", tcp, err))
	}
	d, err := agent.ConnectData(s.DataAddr, login.Session)
	if err != nil {
		return fail(err)
	}
	d.Fwd.Handle("web", web)
	d.Fwd.Handle("echo", echo)
	return &uiAgent{control: c, data: d, tcpPort: tcp.Port}, nil
}

func (a *uiAgent) close() {
	a.control.Close()
	a.data.Close()
}

// traffic sends a few requests through both tunnels so that the figures are not all 0.
func (a *uiAgent) traffic(t *testing.T, s *testServer) {
	t.Helper()
	for i := 0; i < 3; i++ {
		if status, _ := s.publicGet(t, "web."+s.PublicHost, "/"); status != 200 {
			t.Fatalf("GET through the web tunnel: %d", status)
		}
	}
	conn, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", a.tcpPort), 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(10 * time.Second))
	msg := strings.Repeat("norvik ", 300)
	if _, err := io.WriteString(conn, msg); err != nil {
		t.Fatal(err)
	}
	conn.(*net.TCPConn).CloseWrite()
	if back, err := io.ReadAll(conn); err != nil || string(back) != msg {
		t.Fatalf("echo through the tcp tunnel: %d bytes, %v", len(back), err)
	}
}

// stop kills the server and waits for it; restart runs it again on the same configuration.
func (s *testServer) stop() {
	s.cmd.Process.Kill()
	<-s.exited
}

func (s *testServer) restart() error {
	cmd := exec.Command(s.cmd.Path, s.cmd.Args[1:]...)
	cmd.Dir, cmd.Env, cmd.Stdout, cmd.Stderr = s.cmd.Dir, s.cmd.Env, s.out, s.out
	if err := cmd.Start(); err != nil {
		return err
	}
	exited := make(chan struct{})
	s.cmd, s.exited = cmd, exited
	go func() {
		cmd.Wait()
		close(exited)
	}()
	client := http.Client{Timeout: time.Second}
	for deadline := time.Now().Add(10 * time.Second); time.Now().Before(deadline); {
		if resp, err := client.Get("http://" + s.ControlAddr + "/api/healthz"); err == nil {
			resp.Body.Close()
			if resp.StatusCode == 200 {
				return nil
			}
		}
		time.Sleep(50 * time.Millisecond)
	}
	return fmt.Errorf("norvik-server did not answer /api/healthz within 10 s of its restart")
}

// pageExpectations is what the browser script checks the page against, read from the API.
type pageExpectations struct {
	AgentID   string          `json:"agent_id"`
	SubDomain string          `json:"sub_domain"`
	Remotes   []string        `json:"remotes"`
	Metrics   json.RawMessage `json:"metrics"`
}

func apiJSON(s *testServer, path string, out any) error {
	client := &http.Client{Timeout: 5 * time.Second}
	resp, err := client.Get("http://" + s.ControlAddr + path)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err == nil && resp.StatusCode != 200 {
		err = fmt.Errorf("GET %s: %d %q", path, resp.StatusCode, body)
	}
	if err == nil {
		err = json.Unmarshal(body, out)
	}
	return err
}

func (s *testServer) expectations() (pageExpectations, error) {
	var clients []struct {
		AgentID   string `json:"agent_id"`
		SubDomain string `json:"sub_domain"`
	}
	var tunnels struct {
		Tunnels []struct {
			Remote string `json:"remote"`
		} `json:"tunnels"`
	}
	var e pageExpectations
	for path, out := range map[string]any{"/api/clients": &clients, "/api/tunnels": &tunnels, "/api/metrics": &e.Metrics} {
		if err := apiJSON(s, path, out); err != nil {
			return e, err
		}
	}
	if len(clients) != 1 {
		return e, fmt.Errorf("/api/clients lists %d agents, want 1", len(clients))
	}
	e.AgentID, e.SubDomain = clients[0].AgentID, clients[0].SubDomain
	for _, tun := range tunnels.Tunnels {
		e.Remotes = append(e.Remotes, tun.Remote)
	}
	return e, nil
}

// uiSteps serves the browser script's requests to change the world behind the page: add or
// remove the "extra" tunnel, stop or start the server. Each answers with JSON once done.
type uiSteps struct {
	s         *testServer
	web, echo string
	mu        sync.Mutex
	agent     *uiAgent
}

func (u *uiSteps) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	u.mu.Lock()
	defer u.mu.Unlock()
	if r.Method != "POST" {
		http.Error(w, "POST only", http.StatusMethodNotAllowed)
		return
	}
	var answer any = map[string]string{}
	var err error
	switch r.URL.Path {
	case "/tunnel/add":
		var resp agent.TunnelResp
		if resp, err = u.agent.control.PublishHTTP("extra", "web"); err == nil && resp.Kind != "http" {
			err = fmt.Errorf("publish extra: %+v", resp)
		}
		if err == nil {
			answer, err = u.s.expectations()
		}
	case "/tunnel/remove":
		err = u.agent.control.CloseTunnel(agent.KindHTTP, "extra")
	case "/server/stop":
		u.agent.close()
		u.agent = nil
		u.s.stop()
	case "/server/start":
		if err = u.s.restart(); err == nil {
			u.agent, err = startUIAgent(u.s, u.web, u.echo)
		}
		if err == nil {
			answer, err = u.s.expectations()
		}
	default:
		http.NotFound(w, r)
		return
	}
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(answer)
}

// uiScriptEnv checks what the browser scripts need and returns the server-ui folder and the
// folder for their screenshots.
func uiScriptEnv(t *testing.T) (ui, shots string) {
	t.Helper()
	ui, err := filepath.Abs(filepath.Join("..", "..", "server-ui"))
	if err != nil {
		t.Fatal(err)
	}
	if _, err := os.Stat(filepath.Join(ui, "node_modules", "playwright-core")); err != nil {
		skipMissing(t, "the web UI's npm packages are not installed (scripts/install-deps installs them)")
	}
	shots = t.TempDir()
	if build := os.Getenv("NORVIK_BUILD_DIR"); build != "" {
		shots = filepath.Join(build, "screenshots")
	}
	return ui, shots
}

// uiWorld is a server with the web UI, its test agent with traffic through both tunnels, and
// the steps server through which a browser script changes that world.
type uiWorld struct {
	s        *testServer
	steps    *uiSteps
	stepsURL string
	expect   []byte // pageExpectations as JSON
}

func startUIWorld(t *testing.T) *uiWorld {
	t.Helper()
	s := startTestServer(t, serverOptions{TCPPorts: 2})
	requireWebUI(t, s)
	web := startHTTPOrigin(t, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		fmt.Fprintf(w, "hello from %s", r.Host)
	}))
	echo := startTCPEcho(t)
	steps := &uiSteps{s: s, web: web, echo: echo}
	var err error
	if steps.agent, err = startUIAgent(s, web, echo); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() {
		steps.mu.Lock()
		defer steps.mu.Unlock()
		if steps.agent != nil {
			steps.agent.close()
		}
	})
	steps.agent.traffic(t, s)
	expect, err := s.expectations()
	if err != nil {
		t.Fatal(err)
	}
	want, err := json.Marshal(expect)
	if err != nil {
		t.Fatal(err)
	}
	ln := listenLoopback(t)
	control := &http.Server{Handler: steps}
	go control.Serve(ln)
	t.Cleanup(func() { control.Close() })
	return &uiWorld{s: s, steps: steps, stepsURL: "http://" + ln.Addr().String(), expect: want}
}

// runBrowserScript runs one of server-ui/tests/browser's scripts with node and fails the test
// when it fails; env adds to the world's variables.
func runBrowserScript(t *testing.T, node, ui, script string, w *uiWorld, shots string, env ...string) {
	t.Helper()
	ctx, cancel := context.WithTimeout(context.Background(), 3*time.Minute)
	defer cancel()
	cmd := exec.CommandContext(ctx, node, filepath.Join("tests", "browser", script))
	cmd.Dir = ui
	cmd.Env = append(os.Environ(),
		"NORVIK_DASHBOARD_URL=http://"+w.s.ControlAddr+"/",
		"NORVIK_STEPS_URL="+w.stepsURL,
		"NORVIK_EXPECT="+string(w.expect),
		"NORVIK_SCREENSHOTS="+shots)
	cmd.Env = append(cmd.Env, env...)
	out, err := cmd.CombinedOutput()
	t.Logf("%s:\n%s", script, out)
	if err != nil {
		t.Fatalf("%s failed: %v", script, err)
	}
	t.Logf("screenshots in %s", shots)
}

func TestWebUIInChromium(t *testing.T) {
	chromium, err := exec.LookPath("chromium")
	if err != nil {
		skipMissing(t, "Debian's chromium is not installed (scripts/install-deps installs it)")
	}
	node, err := exec.LookPath("node")
	if err != nil {
		skipMissing(t, "node is not installed")
	}
	ui, shots := uiScriptEnv(t)
	w := startUIWorld(t)
	runBrowserScript(t, node, ui, "dashboard.mjs", w, shots, "CHROMIUM="+chromium)
}

// The same page in the engine of norvik-server-app, Qt 6 WebEngine (a Chromium 102 core), in a
// visible window: the theme's colours, contrast, the views' deep links and the page at rest.
func TestWebUIInShellEngine(t *testing.T) {
	driver := filepath.Join(buildDir(t), "server-ui", "tests", "webengine", "norvik-webengine-driver")
	if _, err := os.Stat(driver); err != nil {
		skipMissing(t, "norvik-webengine-driver was not built (Qt 6 WebEngine not found): %v", err)
	}
	node, err := exec.LookPath("node")
	if err != nil {
		skipMissing(t, "node is not installed")
	}
	ui, shots := uiScriptEnv(t)
	w := startUIWorld(t)
	// More sub-domains than the agents table shows unfolded.
	for _, name := range []string{"api", "docs", "status"} {
		if r, err := w.steps.agent.control.PublishHTTP(name, "web"); err != nil || r.Kind != "http" {
			t.Fatalf("publish %s: %+v, %v", name, r, err)
		}
	}
	x := startXSession(t)
	runBrowserScript(t, node, ui, "webengine.mjs", w, shots, "NORVIK_WEBENGINE_DRIVER="+driver, "DISPLAY="+x.display)
}

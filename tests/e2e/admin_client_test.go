// The administration client: status, clients, tunnels, metrics and open run
// as separate norvik-server processes against a live server with HTTP and TCP
// tunnels, and against fake peers that misbehave on the dashboard port.
package e2e

import (
	"bytes"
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
	"syscall"
	"testing"
	"time"
)

// clientRun is one finished run of a client subcommand.
type clientRun struct {
	Stdout, Stderr string
	Code           int
	Elapsed        time.Duration
}

// runClient runs norvik-server with args and the configuration at config,
// with env added to the environment; it is killed after 30 s.
func runClient(t *testing.T, config string, env []string, args ...string) clientRun {
	t.Helper()
	cmd := exec.Command(serverBin(t), append([]string{"-c", config}, args...)...)
	cmd.Env = append(append(os.Environ(), "NO_COLOR=1"), env...)
	var stdout, stderr bytes.Buffer
	cmd.Stdout, cmd.Stderr = &stdout, &stderr
	start := time.Now()
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	timer := time.AfterFunc(30*time.Second, func() { cmd.Process.Kill() })
	err := cmd.Wait()
	timer.Stop()
	run := clientRun{stdout.String(), stderr.String(), 0, time.Since(start)}
	if exit, ok := err.(*exec.ExitError); ok {
		run.Code = exit.ExitCode()
	} else if err != nil {
		t.Fatalf("%v: %v", args, err)
	}
	return run
}

// jqKeys runs jq on text and returns its one-line result; the test fails when
// jq does not accept the text.
func jqKeys(t *testing.T, text, filter string) string {
	t.Helper()
	cmd := exec.Command("jq", "-c", filter)
	cmd.Stdin = strings.NewReader(text)
	out, err := cmd.Output()
	if err != nil {
		t.Fatalf("jq %s: %v\n%s", filter, err, text)
	}
	return strings.TrimSpace(string(out))
}

// varying replaces the parts of a client's output that depend on time with
// the placeholder <T>: durations in status, ONLINE cells.
var varying = regexp.MustCompile(`(已运行      |   )\d+s\n`)

func TestAdminClientAgainstALiveServer(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, login := s.loginAgent(t)
	if r, err := conn.PublishHTTP("app", "web"); err != nil || r.Kind != "http" {
		t.Fatalf("publish app: %+v, %v", r, err)
	}
	tcpTunnel, err := conn.PublishTCP(0, "echo")
	if err != nil || tcpTunnel.Kind != "tcp" {
		t.Fatalf("publish tcp: %+v, %v", tcpTunnel, err)
	}
	d := s.connectData(t, login)
	d.Fwd.Handle("web", startHTTPOrigin(t, nil))
	d.Fwd.Handle("echo", startTCPEcho(t))
	s.waitForOutput(t, "data connection established")
	port := tcpTunnel.Port

	row := func(cells ...any) string {
		return fmt.Sprintf("%-6s %-30s %-20s %-8s %10s %10s\n", cells...)
	}
	summary := fmt.Sprintf("配置        %s\n数据目录    %s\n控制面      %s\n入口        %s\n"+
		"数据面      %s\n公网后缀    tunnels.test\nTCP 端口    %d-%d\n内嵌中继    关闭\n",
		s.ConfigPath, s.DataRoot, s.ControlAddr, s.IngressAddr, s.DataAddr, s.TCPLow, s.TCPHigh)
	texts := []struct {
		args []string
		want string
	}{
		{[]string{"status"}, summary + fmt.Sprintf("状态        运行中\n版本        0.2.0  pid %d\n"+
			"面板        http://%s\n已运行      <T>\n在线 agent  1\n活动连接    0\n"+
			"隧道        2 (1 http / 1 tcp)\nHTTP 请求   0\n流量        ↑ 0 B  ↓ 0 B\n",
			s.cmd.Process.Pid, s.ControlAddr)},
		{[]string{"clients"}, fmt.Sprintf("%-18s %-36s ONLINE\n%-18s %-36s <T>\n",
			"AGENT", "SUBDOMAINS", login.AgentID, "app")},
		{[]string{"tunnels"}, row("TYPE", "NAME", "PUBLIC", "STATUS", "IN", "OUT") +
			row("http", "app", "app", "online", "0 B", "0 B") +
			row("tcp", fmt.Sprintf("tcp:%d", port), fmt.Sprint(port), "online", "0 B", "0 B")},
		{[]string{"metrics"}, "在线 agent   1\n活动连接     0\nHTTP 隧道    1\nTCP 隧道     1\n" +
			"HTTP 请求    0\n入站流量     0 B\n出站流量     0 B\n"},
		{[]string{"open", "--print-only"}, "http://" + s.ControlAddr + "\n"},
		{[]string{"open", "--print-only", "--json"}, "http://" + s.ControlAddr + "\n"},
	}
	for _, c := range texts {
		run := runClient(t, s.ConfigPath, nil, c.args...)
		got := varying.ReplaceAllString(run.Stdout, "$1<T>\n")
		if run.Code != 0 || run.Stderr != "" || got != c.want {
			t.Errorf("%v: exit %d, stderr %q, stdout\n%s\nwant\n%s", c.args, run.Code, run.Stderr, run.Stdout, c.want)
		}
	}

	// JSON forms: jq reads them, and the keys come in the records' order.
	jsons := []struct {
		args   []string
		filter string
		want   string
	}{
		{[]string{"clients", "--json"}, `[.[] | keys_unsorted] | .[0]`, `["agent_id","sub_domain","online_secs"]`},
		{[]string{"clients", "--json"}, `[.[] | .agent_id, .sub_domain]`, fmt.Sprintf(`["%s","app"]`, login.AgentID)},
		{[]string{"tunnels", "--json"}, `[.[] | keys_unsorted] | unique`, `[["name","type","remote","status","in_bytes","out_bytes"]]`},
		{[]string{"tunnels", "--json"}, `[.[] | .name, .remote]`, fmt.Sprintf(`["app","app","tcp:%d","%d"]`, port, port)},
		{[]string{"metrics", "--json"}, `keys_unsorted`, `["agents_online","active_connections","http_tunnels","tcp_tunnels","requests_total","traffic_in_bytes","traffic_out_bytes"]`},
		{[]string{"status", "--json"}, `keys_unsorted`, `["config","config_path","instance","metrics","running"]`},
		{[]string{"status", "--json"}, `.instance | keys_unsorted`, `["app","control_addr","dashboard_url","pid","started_unix","uptime_secs","version"]`},
		{[]string{"status", "--json"}, `[.running, .metrics.agents_online, .instance.pid, .config.control_addr, .config_path]`,
			fmt.Sprintf(`[true,1,%d,"%s","%s"]`, s.cmd.Process.Pid, s.ControlAddr, s.ConfigPath)},
		{[]string{"status", "--json"}, `[.config, .metrics | keys_unsorted == (keys_unsorted | sort)] | all`, `true`},
	}
	for _, c := range jsons {
		run := runClient(t, s.ConfigPath, nil, c.args...)
		if run.Code != 0 || !strings.HasSuffix(run.Stdout, "\n") || !strings.HasPrefix(run.Stdout, "[\n  {") && !strings.HasPrefix(run.Stdout, "{\n  \"") {
			t.Errorf("%v: exit %d, stderr %q, stdout %q", c.args, run.Code, run.Stderr, run.Stdout)
			continue
		}
		if got := jqKeys(t, run.Stdout, c.filter); got != c.want {
			t.Errorf("%v | jq '%s': %s, want %s", c.args, c.filter, got, c.want)
		}
	}

	// The exposition text, byte for byte as the dashboard serves it.
	prom := runClient(t, s.ConfigPath, nil, "metrics", "--prometheus", "--json")
	resp, err := fetch("http://" + s.ControlAddr + "/api/metrics/prometheus")
	if err != nil || prom.Code != 0 || prom.Stdout != resp {
		t.Errorf("metrics --prometheus: exit %d, %v\n%q\nwant\n%q", prom.Code, err, prom.Stdout, resp)
	}
}

// fetch returns the body of a GET of url.
func fetch(url string) (string, error) {
	resp, err := (&http.Client{Timeout: 5 * time.Second}).Get(url)
	if err != nil {
		return "", err
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	return string(body), err
}

// open starts the system's opener with the URL as its one argument and does
// not wait for it; a stub xdg-open on PATH records what it was given.
func TestAdminClientOpenStartsTheOpenerWithoutAShell(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bin := t.TempDir()
	record := filepath.Join(bin, "args")
	stub := "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + record + ".tmp\n" +
		"mv " + record + ".tmp " + record + "\n"
	if err := os.WriteFile(filepath.Join(bin, "xdg-open"), []byte(stub), 0o755); err != nil {
		t.Fatal(err)
	}
	path := "PATH=" + bin + string(os.PathListSeparator) + os.Getenv("PATH")
	run := runClient(t, s.ConfigPath, []string{path}, "open")
	want := "http://" + s.ControlAddr + "\n已在默认浏览器里打开面板\n"
	if run.Code != 0 || run.Stdout != want || run.Stderr != "" {
		t.Fatalf("open: exit %d, stdout %q, stderr %q", run.Code, run.Stdout, run.Stderr)
	}
	var got []byte
	for i := 0; i < 100 && got == nil; i++ {
		got, _ = os.ReadFile(record)
		time.Sleep(50 * time.Millisecond)
	}
	if string(got) != "[http://"+s.ControlAddr+"]" {
		t.Errorf("the opener got %q", got)
	}

	// Without any opener the command fails after printing the URL.
	empty := t.TempDir()
	run = runClient(t, s.ConfigPath, []string{"PATH=" + empty}, "open")
	if run.Code != 1 || run.Stdout != "http://"+s.ControlAddr+"\n" ||
		!strings.HasPrefix(run.Stderr, "Error: 无法调起浏览器\n\nCaused by:\n    No such file or directory") {
		t.Errorf("open without an opener: exit %d, stdout %q, stderr %q", run.Code, run.Stdout, run.Stderr)
	}
}

// fakePeer answers every connection on a loopback port with reply (nil: it
// accepts, reads and says nothing until the test ends) and closes.
func fakePeer(t *testing.T, reply []byte) string {
	t.Helper()
	ln := listenLoopback(t)
	var wg sync.WaitGroup
	var mu sync.Mutex
	var held []net.Conn
	t.Cleanup(func() {
		ln.Close()
		mu.Lock()
		for _, c := range held {
			c.Close()
		}
		mu.Unlock()
		wg.Wait()
	})
	wg.Add(1)
	go func() {
		defer wg.Done()
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			if reply == nil {
				mu.Lock()
				held = append(held, c)
				mu.Unlock()
				continue
			}
			wg.Add(1)
			go func() {
				defer wg.Done()
				defer c.Close()
				c.SetDeadline(time.Now().Add(10 * time.Second))
				buf := make([]byte, 4096)
				c.Read(buf)
				c.Write(reply)
			}()
		}
	}()
	return ln.Addr().String()
}

// unansweredAddr is a loopback port whose listener never accepts and whose
// accept queue is full, so that a new connection attempt gets no answer.
func unansweredAddr(t *testing.T) string {
	t.Helper()
	fd, err := syscall.Socket(syscall.AF_INET, syscall.SOCK_STREAM, 0)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { syscall.Close(fd) })
	if err := syscall.Bind(fd, &syscall.SockaddrInet4{Addr: [4]byte{127, 0, 0, 1}}); err != nil {
		t.Fatal(err)
	}
	if err := syscall.Listen(fd, 0); err != nil {
		t.Fatal(err)
	}
	sa, err := syscall.Getsockname(fd)
	if err != nil {
		t.Fatal(err)
	}
	addr := fmt.Sprintf("127.0.0.1:%d", sa.(*syscall.SockaddrInet4).Port)
	for i := 0; i < 8; i++ {
		c, err := net.DialTimeout("tcp", addr, 300*time.Millisecond)
		if err != nil {
			return addr // the queue is full
		}
		t.Cleanup(func() { c.Close() })
	}
	t.Skip("the accept queue of a loopback listener never filled up")
	return ""
}

// notRunning is the report of the not-running error for addr and cause, as
// the entry prints it: the message as it stands, with no blanks added.
func notRunning(addr, cause string) string {
	return "Error: 无法连接 norvik-server 面板 http://" + addr + ":" + cause + "\n\nserver 可能没有在运行。启动:\n" +
		"  systemctl start norvik-server\n  norvik-server --config <FILE>\n\n" +
		"面板地址由配置里的 control_addr 决定(通配地址按回环访问)。\n"
}

// oneLine turns such a report back into the error's one-line form.
func oneLine(report string) string {
	text := strings.TrimSuffix(strings.TrimPrefix(report, "Error: "), "\n")
	return strings.ReplaceAll(text, "\n\nCaused by:\n    ", ": ")
}

func TestAdminClientAgainstFakePeers(t *testing.T) {
	dir := t.TempDir()
	refused := func() string {
		ln := listenLoopback(t)
		addr := ln.Addr().String()
		ln.Close()
		return addr
	}()
	instance := func(fields string) []byte {
		return []byte("HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{" + fields + "}")
	}
	cases := []struct {
		name   string
		addr   string
		stderr string // {A} is the address
		max    time.Duration
	}{
		{"refused", refused, notRunning("{A}", "连接 http://{A} 失败: Connection refused"), 2 * time.Second},
		{"unanswered", unansweredAddr(t), notRunning("{A}", "连接 http://{A} 超时"), 2 * time.Second},
		{"silent", fakePeer(t, nil), notRunning("{A}", "请求 http://{A} 超时"), 7 * time.Second},
		{"three bytes", fakePeer(t, []byte("HTT")), notRunning("{A}", "server 返回了非 HTTP 响应"), 2 * time.Second},
		{"503", fakePeer(t, []byte("HTTP/1.0 503 Service Unavailable\r\n\r\n  down \n")),
			notRunning("{A}", "dashboard 返回 HTTP 503: down"), 2 * time.Second},
		{"another application", fakePeer(t, instance(`"app":"grafana","version":"9"`)),
			"Error: http://{A} 上不是 norvik-server(app = `grafana`)。检查配置里的 control_addr,或换一个端口。\n", 2 * time.Second},
		{"hostile name", fakePeer(t, instance(`"app":"x\u001b]0;owned\u0007"`)),
			"Error: http://{A} 上不是 norvik-server(app = `x\\u{1b}]0;owned\\u{7}`)。检查配置里的 control_addr,或换一个端口。\n", 2 * time.Second},
		{"no pid", fakePeer(t, instance(`"app":"norvik-server","version":"0.2.0","control_addr":"x",`+
			`"dashboard_url":"http://x","uptime_secs":1,"started_unix":2`)),
			"Error: http://{A}: /api/instance 字段不完整\n\nCaused by:\n    missing field `pid`\n", 2 * time.Second},
	}
	var wg sync.WaitGroup
	for _, c := range cases {
		c := c
		config := filepath.Join(dir, c.name+".toml")
		text := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\n", filepath.Join(dir, "data"), c.addr)
		if err := os.WriteFile(config, []byte(text), 0o600); err != nil {
			t.Fatal(err)
		}
		want := strings.ReplaceAll(c.stderr, "{A}", c.addr)
		for _, command := range []string{"clients", "tunnels", "metrics", "open"} {
			command := command
			wg.Add(1)
			go func() {
				defer wg.Done()
				run := runClient(t, config, nil, command)
				if run.Code != 1 || run.Stdout != "" || run.Stderr != want || run.Elapsed > c.max {
					t.Errorf("%s against %s: exit %d after %v, stdout %q, stderr\n%s\nwant\n%s",
						command, c.name, run.Code, run.Elapsed, run.Stdout, run.Stderr, want)
				}
			}()
		}
		// status reports the same failure on standard output, in the same words, and succeeds.
		wg.Add(1)
		go func() {
			defer wg.Done()
			run := runClient(t, config, nil, "status")
			if !strings.HasSuffix(run.Stdout, "\n状态        未运行\n"+oneLine(want)+"\n") || run.Code != 0 {
				t.Errorf("status against %s: exit %d, stdout\n%s\nwant the end\n%s", c.name, run.Code, run.Stdout, oneLine(want))
			}
			run = runClient(t, config, nil, "status", "--json")
			var doc struct {
				Running bool   `json:"running"`
				Error   string `json:"error"`
			}
			if err := json.Unmarshal([]byte(run.Stdout), &doc); err != nil || run.Code != 0 || doc.Running ||
				doc.Error != oneLine(want) {
				t.Errorf("status --json against %s: exit %d, %v, stdout\n%s", c.name, run.Code, err, run.Stdout)
			}
		}()
	}
	wg.Wait()
}

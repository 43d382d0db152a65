// The dashboard API on the control port of the real binary: the records, HEAD and 405, the
// Prometheus text, and the rule that only peers on this host reach the dashboard.
package e2e

import (
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os/exec"
	"strconv"
	"strings"
	"testing"
	"time"
)

// dashboardRequest sends one request through client and returns status, headers and body.
func dashboardRequest(t *testing.T, client *http.Client, method, url string) (int, http.Header, string) {
	t.Helper()
	req, err := http.NewRequest(method, url, nil)
	if err != nil {
		t.Fatal(err)
	}
	resp, err := client.Do(req)
	if err != nil {
		t.Fatalf("%s %s: %v", method, url, err)
	}
	defer resp.Body.Close()
	body, err := io.ReadAll(resp.Body)
	if err != nil {
		t.Fatalf("%s %s: reading the body: %v", method, url, err)
	}
	return resp.StatusCode, resp.Header, string(body)
}

// jsonKeys lists the member names of a JSON object in the order of the text.
func jsonKeys(t *testing.T, text string) []string {
	t.Helper()
	dec := json.NewDecoder(strings.NewReader(text))
	if tok, err := dec.Token(); err != nil || tok != json.Delim('{') {
		t.Fatalf("not a JSON object: %q", text)
	}
	var keys []string
	for dec.More() {
		tok, err := dec.Token()
		if err != nil {
			t.Fatalf("%q: %v", text, err)
		}
		keys = append(keys, tok.(string))
		var skip json.RawMessage
		if err := dec.Decode(&skip); err != nil {
			t.Fatalf("%q: %v", text, err)
		}
	}
	return keys
}

func TestDashboardAPIOnAFreshServer(t *testing.T) {
	before := time.Now().Unix()
	s := startTestServer(t, serverOptions{})
	client := &http.Client{Timeout: 5 * time.Second}
	base := "http://" + s.ControlAddr

	fixed := []struct {
		path, contentType, body string
	}{
		{"/api/clients", "application/json", "[]"},
		{"/api/tunnels", "application/json", `{"tunnels":[]}`},
		{"/api/metrics", "application/json", `{"agents_online":0,"active_connections":0,` +
			`"http_tunnels":0,"tcp_tunnels":0,"requests_total":0,"traffic_in_bytes":0,"traffic_out_bytes":0}`},
		{"/api/clients/", "text/plain; charset=utf-8", "not found"},
	}
	for _, c := range fixed {
		status, header, body := dashboardRequest(t, client, "GET", base+c.path)
		wantStatus := 200
		if c.body == "not found" {
			wantStatus = 404
		}
		if status != wantStatus || header.Get("Content-Type") != c.contentType || body != c.body {
			t.Errorf("GET %s: %d %q %q, want %d %q %q", c.path, status,
				header.Get("Content-Type"), body, wantStatus, c.contentType, c.body)
		}
	}

	status, _, body := dashboardRequest(t, client, "GET", base+"/api/instance?probe=1")
	if status != 200 {
		t.Fatalf("GET /api/instance: %d %q", status, body)
	}
	wantKeys := "app version pid control_addr dashboard_url uptime_secs started_unix"
	if got := strings.Join(jsonKeys(t, body), " "); got != wantKeys {
		t.Errorf("instance keys %q, want %q", got, wantKeys)
	}
	var inst struct {
		App          string `json:"app"`
		Version      string `json:"version"`
		Pid          int    `json:"pid"`
		ControlAddr  string `json:"control_addr"`
		DashboardURL string `json:"dashboard_url"`
		UptimeSecs   int64  `json:"uptime_secs"`
		StartedUnix  int64  `json:"started_unix"`
	}
	if err := json.Unmarshal([]byte(body), &inst); err != nil {
		t.Fatalf("%q: %v", body, err)
	}
	after := time.Now().Unix()
	if inst.App != "norvik-server" || inst.Version != "0.2.0" || inst.Pid != s.cmd.Process.Pid ||
		inst.ControlAddr != s.ControlAddr || inst.DashboardURL != base ||
		inst.StartedUnix < before || inst.StartedUnix > after || inst.UptimeSecs > after-before {
		t.Errorf("instance %+v (pid %d, started between %d and %d)", inst, s.cmd.Process.Pid, before, after)
	}

	// HEAD: the GET reply's status and headers, no body.
	_, getHeader, getBody := dashboardRequest(t, client, "GET", base+"/api/tunnels")
	status, header, body := dashboardRequest(t, client, "HEAD", base+"/api/tunnels")
	if status != 200 || body != "" || header.Get("Content-Type") != getHeader.Get("Content-Type") ||
		header.Get("Content-Length") != fmt.Sprint(len(getBody)) {
		t.Errorf("HEAD /api/tunnels: %d %v %q", status, header, body)
	}

	for _, method := range []string{"POST", "PUT", "DELETE"} {
		status, _, body := dashboardRequest(t, client, method, base+"/api/instance")
		if status != 405 || body != "" {
			t.Errorf("%s /api/instance: %d %q, want 405 and no body", method, status, body)
		}
	}

	// Last, as a missing curl skips the rest of the test.
	curl, err := exec.LookPath("curl")
	if err != nil {
		skipMissing(t, "curl is not installed")
	}
	out, err := exec.Command(curl, "-sS", "-I", "--max-time", "5", base+"/api/instance").CombinedOutput()
	if err != nil || !strings.HasPrefix(string(out), "HTTP/1.1 200") ||
		!strings.Contains(strings.ToLower(string(out)), "content-type: application/json") {
		t.Errorf("curl -I /api/instance: %v\n%s", err, out)
	}
}

func TestDashboardPrometheusTextPassesPromtool(t *testing.T) {
	promtool, err := exec.LookPath("promtool")
	if err != nil {
		skipMissing(t, "promtool is not installed")
	}
	s := startTestServer(t, serverOptions{})
	client := &http.Client{Timeout: 5 * time.Second}
	status, header, body := dashboardRequest(t, client, "GET", "http://"+s.ControlAddr+"/api/metrics/prometheus")
	if status != 200 || header.Get("Content-Type") != "text/plain; charset=utf-8" {
		t.Fatalf("GET /api/metrics/prometheus: %d %v", status, header)
	}
	if !strings.Contains(body, "\nnorvik_agents_online 0\n") {
		t.Errorf("no agents_online gauge in:\n%s", body)
	}
	cmd := exec.Command(promtool, "check", "metrics")
	cmd.Stdin = strings.NewReader(body)
	if out, err := cmd.CombinedOutput(); err != nil {
		t.Errorf("promtool check metrics: %v\n%s\ntext:\n%s", err, out, body)
	}
}

// startDashboardServerOnAllInterfaces runs the server with control_addr on 0.0.0.0 (the other
// listeners on loopback) and returns it with the control port.
func startDashboardServerOnAllInterfaces(t *testing.T) (*testServer, int) {
	t.Helper()
	s := startTestServer(t, serverOptions{ControlHost: "0.0.0.0"})
	_, port, _ := net.SplitHostPort(s.ControlAddr)
	n, _ := strconv.Atoi(port)
	return s, n
}

// ownIPv4 is a non-loopback IPv4 address of this machine, or nil.
func ownIPv4() net.IP {
	addrs, err := net.InterfaceAddrs()
	if err != nil {
		return nil
	}
	for _, a := range addrs {
		if n, ok := a.(*net.IPNet); ok && n.IP.To4() != nil && !n.IP.IsLoopback() {
			return n.IP.To4()
		}
	}
	return nil
}

func TestDashboardAnswersOnlyPeersOnThisHost(t *testing.T) {
	own := ownIPv4()
	if own == nil {
		t.Skip("this machine has no non-loopback IPv4 address")
	}
	s, port := startDashboardServerOnAllInterfaces(t)

	// from: the client's source address (nil: chosen by the system); to: where it connects.
	clientFrom := func(from net.IP) *http.Client {
		dialer := &net.Dialer{Timeout: 5 * time.Second}
		if from != nil {
			dialer.LocalAddr = &net.TCPAddr{IP: from}
		}
		return &http.Client{Timeout: 5 * time.Second, Transport: &http.Transport{DialContext: dialer.DialContext}}
	}
	peers := []struct {
		name     string
		from, to net.IP
		allowed  bool
	}{
		{"loopback peer", nil, net.IPv4(127, 0, 0, 1), true},
		{"peer equal to the listener's address", nil, own, true},
		{"non-loopback peer on the loopback listener", own, net.IPv4(127, 0, 0, 1), false},
	}
	dashboard := []string{"/api/clients", "/api/tunnels", "/api/metrics", "/api/metrics/prometheus",
		"/api/instance", "/", "/icon.svg"}
	for _, p := range peers {
		client := clientFrom(p.from)
		base := fmt.Sprintf("http://%s", net.JoinHostPort(p.to.String(), fmt.Sprint(port)))
		for _, path := range dashboard {
			status, header, body := dashboardRequest(t, client, "GET", base+path)
			if p.allowed && status == 403 {
				t.Errorf("%s: GET %s refused: %q", p.name, path, body)
			}
			if !p.allowed && (status != 403 || body == "" ||
				header.Get("Content-Type") != "text/plain; charset=utf-8") {
				t.Errorf("%s: GET %s: %d %v %q, want 403 with a text", p.name, path, status, header, body)
			}
		}
		if status, _, body := dashboardRequest(t, client, "GET", base+"/api/healthz"); status != 200 || body != "ok" {
			t.Errorf("%s: GET /api/healthz: %d %q", p.name, status, body)
		}
	}

	// The wildcard listener reports itself as configured and points browsers at loopback.
	_, _, body := dashboardRequest(t, clientFrom(nil), "GET", "http://"+s.ControlAddr+"/api/instance")
	want := fmt.Sprintf(`"control_addr":"0.0.0.0:%d","dashboard_url":"http://127.0.0.1:%d"`, port, port)
	if !strings.Contains(body, want) {
		t.Errorf("instance %q lacks %q", body, want)
	}
}

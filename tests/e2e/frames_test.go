package e2e

import (
	"fmt"
	"net"
	"reflect"
	"strings"
	"testing"
	"time"

	"norvik/tests/agent"
)

// loginLookupPeer connects a lookup-only peer with a fresh key.
func (s *testServer) loginLookupPeer(t *testing.T) *agent.Control {
	t.Helper()
	c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{})
	hello := c.Hello(nil)
	hello.ClientKind = "lookup"
	if _, err := c.Authenticate(hello); err != nil {
		t.Fatal(err)
	}
	return c
}

// barrier returns once the server has handled every frame c sent before it
// (frames of one connection are handled in order).
func barrier(t *testing.T, c *agent.Control) {
	t.Helper()
	if _, err := c.List("barrier"); err != nil {
		t.Fatal(err)
	}
}

func strp(s string) *string { return &s }

func TestAgentFramesHTTPPublish(t *testing.T) {
	s := startTestServer(t, serverOptions{PublicHost: "-"})
	_, ingressPort, _ := net.SplitHostPort(s.IngressAddr)
	a, _ := s.loginAgent(t)
	b, _ := s.loginAgent(t)

	cases := []struct {
		name  string
		by    *agent.Control
		sub   *string
		want  string // result kind
		check string // sub-domain expected, when not empty
	}{
		{"named", a, strp("demo"), "http", "demo"},
		{"own name again", a, strp("demo"), "http", "demo"},
		{"name held by another agent", b, strp("demo"), "name_taken", ""},
		{"digits and hyphen", a, strp("api-1"), "http", "api-1"},
		{"upper case", a, strp("Api"), "invalid", ""},
		{"leading hyphen", a, strp("-api"), "invalid", ""},
		{"64 characters", a, strp(strings.Repeat("a", 64)), "invalid", ""},
		{"63 characters", a, strp(strings.Repeat("b", 63)), "http", strings.Repeat("b", 63)},
		{"empty name", a, strp(""), "invalid", ""},
	}
	for _, c := range cases {
		got, err := c.by.Publish(agent.TunnelPublish{Kind: agent.KindHTTP, Target: "web", Name: c.sub})
		if err != nil || got.Kind != c.want || (c.check != "" && got.SubDomain != c.check) {
			t.Errorf("%s: got %+v, %v; want %s %s", c.name, got, err, c.want, c.check)
			continue
		}
		// Without a public host the host name carries the ingress port.
		if got.Kind == "http" && got.Hostname != got.SubDomain+":"+ingressPort {
			t.Errorf("%s: host name %q", c.name, got.Hostname)
		}
	}
	random, err := a.PublishHTTP("", "web")
	if err != nil || random.Kind != "http" || len(random.SubDomain) != 8 {
		t.Errorf("random name: %+v, %v", random, err)
	}

	// A close by another connection removes nothing; the owner's close frees the name.
	if err := b.CloseTunnel(agent.KindHTTP, "demo"); err != nil {
		t.Fatal(err)
	}
	barrier(t, b)
	if got, err := b.PublishHTTP("demo", "web"); err != nil || got.Kind != "name_taken" {
		t.Errorf("after another's close: %+v, %v", got, err)
	}
	if err := a.CloseTunnel(agent.KindHTTP, "demo"); err != nil {
		t.Fatal(err)
	}
	barrier(t, a)
	if got, err := b.PublishHTTP("demo", "web"); err != nil || got.Kind != "http" {
		t.Errorf("after the owner's close: %+v, %v", got, err)
	}
	s.waitForOutput(t, "http tunnel closed agent_id=")
}

func TestAgentFramesTCPPublish(t *testing.T) {
	s := startTestServer(t, serverOptions{TCPPorts: 3})
	a, _ := s.loginAgent(t)
	b, _ := s.loginAgent(t)
	low, mid, high := s.TCPLow, s.TCPLow+1, s.TCPHigh

	cases := []struct {
		name string
		by   *agent.Control
		port uint16
		want agent.TunnelResp // ID filled in
	}{
		{"low end", a, low, agent.TunnelResp{Kind: "tcp", Port: low}},
		{"below the range", a, low - 1, agent.TunnelResp{Kind: "invalid"}},
		{"above the range", a, high + 1, agent.TunnelResp{Kind: "invalid"}},
		{"held by another agent", b, low, agent.TunnelResp{Kind: "name_taken"}},
		{"held by the same agent", a, low, agent.TunnelResp{Kind: "name_taken"}},
		{"high end", b, high, agent.TunnelResp{Kind: "tcp", Port: high}},
	}
	for _, c := range cases {
		got, err := c.by.PublishTCP(c.port, "ssh")
		c.want.ID = got.ID
		if err != nil || got != c.want {
			t.Errorf("%s: got %+v, %v; want %+v", c.name, got, err, c.want)
		}
	}
	// The tunnel really listens on its port.
	if conn, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", low), 5*time.Second); err != nil {
		t.Errorf("dial the tunnel port: %v", err)
	} else {
		conn.Close()
	}

	// A port bound by some other program: taken when asked for by number, and
	// the last error of a random search when it is the only port left.
	outside, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", mid))
	if err != nil {
		t.Fatal(err)
	}
	if got, err := a.PublishTCP(mid, "ssh"); err != nil || got.Kind != "name_taken" {
		t.Errorf("port bound elsewhere: %+v, %v", got, err)
	}
	if got, err := a.PublishTCP(0, "ssh"); err != nil || got.Kind != "error" ||
		!strings.HasPrefix(got.Message, "bind failed: ") || strings.HasSuffix(got.Message, "no free port") {
		t.Errorf("random with the free port bound elsewhere: %+v, %v", got, err)
	}
	outside.Close()
	if got, err := a.PublishTCP(0, "ssh"); err != nil || got.Kind != "tcp" || got.Port != mid {
		t.Errorf("random with one free port: %+v, %v", got, err)
	}
	// Every port has a tunnel now.
	if got, err := b.PublishTCP(0, "ssh"); err != nil || got.Kind != "error" || got.Message != "bind failed: no free port" {
		t.Errorf("whole range busy: %+v, %v", got, err)
	}

	// A close by another connection leaves the tunnel; the owner's close frees the port.
	if err := b.CloseTCP(low); err != nil {
		t.Fatal(err)
	}
	barrier(t, b)
	if got, err := b.PublishTCP(low, "ssh"); err != nil || got.Kind != "name_taken" {
		t.Errorf("after another's close: %+v, %v", got, err)
	}
	if err := a.CloseTCP(low); err != nil {
		t.Fatal(err)
	}
	barrier(t, a)
	if got, err := b.PublishTCP(low, "ssh"); err != nil || got.Kind != "tcp" || got.Port != low {
		t.Errorf("after the owner's close: %+v, %v", got, err)
	}
	// A key that is not a port is logged and changes nothing.
	if err := a.CloseTunnel(agent.KindTCP, "ssh"); err != nil {
		t.Fatal(err)
	}
	barrier(t, a)
	s.waitForOutput(t, "tunnel_close with a non-numeric tcp key")
}

func TestAgentFramesP2P(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	a, loginA := s.loginAgent(t)
	b, _ := s.loginAgent(t)
	peer := s.loginLookupPeer(t)
	account := loginA.AgentID

	// The peer watches a name before it exists, asking twice.
	for i := 0; i < 2; i++ {
		if got, err := peer.Lookup(account, "web"); err != nil || got.Found != nil {
			t.Fatalf("lookup before the announce: %+v, %v", got, err)
		}
	}

	addr := a.PeerAddr("ip:127.0.0.1:7842")
	if got, err := a.Announce("web", addr, 8080); err != nil || got != (agent.P2PAnnounceResp{Status: "ok", Name: "web"}) {
		t.Fatalf("announce: %+v, %v", got, err)
	}
	var told agent.P2PAddrResp
	if err := peer.Expect(agent.TypeP2PAddr, &told); err != nil || told.Found == nil {
		t.Fatalf("watcher: %+v, %v", told, err)
	}
	if f := told.Found; f.Account != account || f.Name != "web" || !reflect.DeepEqual(f.Addr, addr) || len(f.Token) != 32 {
		t.Errorf("watcher's answer: %+v", f)
	}
	// Told once although it looked up twice: its own ping is answered next.
	if err := peer.SendBody(agent.TypePing, nil); err != nil {
		t.Fatal(err)
	}
	if err := peer.Expect(agent.TypePong, nil); err != nil {
		t.Errorf("after the one notice: %v", err)
	}
	// The watcher's token was issued before the announcer's ok and passes
	// the owner's check.
	if got, err := a.TokenCheck(account, "web", told.Found.Token); err != nil || !got.OK {
		t.Errorf("owner checks the watcher's token: %+v, %v", got, err)
	}

	// Another agent's lookup: its token passes the owner's check only.
	found, err := b.Lookup(account, "web")
	if err != nil || found.Found == nil || len(found.Found.Token) != 32 {
		t.Fatalf("lookup: %+v, %v", found, err)
	}
	checks := []struct {
		name    string
		by      *agent.Control
		account string
		service string
		token   []byte
		ok      bool
	}{
		{"owner", a, account, "web", found.Found.Token, true},
		{"owner, account with a leading zero", a, "0" + account, "web", found.Found.Token, true},
		{"owner, another service name", a, account, "db", found.Found.Token, false},
		{"owner, empty token", a, account, "web", nil, false},
		{"another agent", b, account, "web", found.Found.Token, false},
		{"owner, account with a sign", a, "+" + account, "web", found.Found.Token, true},
		{"not an account", a, "abc", "web", found.Found.Token, false},
	}
	now := uint64(time.Now().Unix())
	for _, c := range checks {
		got, err := c.by.TokenCheck(c.account, c.service, c.token)
		if err != nil || got.OK != c.ok || (c.ok && got.ExpiresAt <= now) || (!c.ok && got.ExpiresAt != 0) {
			t.Errorf("token check %s: %+v, %v; want ok=%v", c.name, got, err, c.ok)
		}
	}

	lookups := []struct {
		account, name string
		found         bool
	}{
		{account, "web", true},
		{"0" + account, "web", false},
		{account, "nothing", false},
	}
	for _, c := range lookups {
		if got, err := b.Lookup(c.account, c.name); err != nil || (got.Found != nil) != c.found {
			t.Errorf("lookup %s/%s: %+v, %v; want found=%v", c.account, c.name, got, err, c.found)
		}
	}

	announces := []struct {
		name string
		svc  string
		addr agent.PeerAddr
		want agent.P2PAnnounceResp
	}{
		{"invalid name", "My-Service", addr, agent.P2PAnnounceResp{Status: "invalid_name", Name: "My-Service"}},
		{"another endpoint", "web", b.PeerAddr("ip:127.0.0.1:1"), agent.P2PAnnounceResp{Status: "name_taken", Name: "web"}},
		{"same endpoint, new address", "web", a.PeerAddr("ip:127.0.0.1:9000"), agent.P2PAnnounceResp{Status: "ok", Name: "web"}},
		{"second service", "db", addr, agent.P2PAnnounceResp{Status: "ok", Name: "db"}},
	}
	for _, c := range announces {
		if got, err := a.Announce(c.svc, c.addr, 1); err != nil || got != c.want {
			t.Errorf("announce %s: %+v, %v; want %+v", c.name, got, err, c.want)
		}
	}
	if got, err := peer.Lookup(account, "web"); err != nil || got.Found == nil ||
		!reflect.DeepEqual(got.Found.Addr, a.PeerAddr("ip:127.0.0.1:9000")) {
		t.Errorf("lookup after the re-announce: %+v, %v", got, err)
	}

	lists := []struct {
		account string
		want    []string
	}{
		{account, []string{"db", "web"}},
		{"000000000", []string{}},
	}
	for _, c := range lists {
		if got, err := b.List(c.account); err != nil || !reflect.DeepEqual(got.Names, c.want) {
			t.Errorf("list %s: %+v, %v; want %v", c.account, got, err, c.want)
		}
	}

	// The owner withdraws a service; another connection's close changes nothing.
	if err := b.CloseTunnel(agent.KindP2P, "db"); err != nil {
		t.Fatal(err)
	}
	if err := a.CloseTunnel(agent.KindP2P, "web"); err != nil {
		t.Fatal(err)
	}
	barrier(t, a)
	barrier(t, b)
	if got, err := b.List(account); err != nil || !reflect.DeepEqual(got.Names, []string{"db"}) {
		t.Errorf("list after the closes: %+v, %v", got, err)
	}
}

func TestAgentFramesDisconnectReleases(t *testing.T) {
	s := startTestServer(t, serverOptions{TCPPorts: 2})
	a, loginA := s.loginAgent(t)
	b, _ := s.loginAgent(t)
	if got, err := a.PublishHTTP("gone", "web"); err != nil || got.Kind != "http" {
		t.Fatalf("http: %+v, %v", got, err)
	}
	for _, port := range []uint16{s.TCPLow, s.TCPHigh} {
		if got, err := a.PublishTCP(port, "ssh"); err != nil || got.Kind != "tcp" {
			t.Fatalf("tcp %d: %+v, %v", port, got, err)
		}
	}
	if got, err := a.Announce("svc", a.PeerAddr(), 1); err != nil || got.Status != "ok" {
		t.Fatalf("announce: %+v, %v", got, err)
	}

	a.Close()
	s.waitForOutput(t, "agent disconnected agent_id="+loginA.AgentID)

	if got, err := b.PublishHTTP("gone", "web"); err != nil || got.Kind != "http" {
		t.Errorf("http name after the disconnect: %+v, %v", got, err)
	}
	for _, port := range []uint16{s.TCPLow, s.TCPHigh} {
		if got, err := b.PublishTCP(port, "ssh"); err != nil || got.Kind != "tcp" || got.Port != port {
			t.Errorf("tcp %d after the disconnect: %+v, %v", port, got, err)
		}
	}
	if got, err := b.Lookup(loginA.AgentID, "svc"); err != nil || got.Found != nil {
		t.Errorf("service after the disconnect: %+v, %v", got, err)
	}
	if got, err := b.List(loginA.AgentID); err != nil || len(got.Names) != 0 {
		t.Errorf("list after the disconnect: %+v, %v", got, err)
	}
}

package e2e

import (
	"bytes"
	"crypto/ed25519"
	"errors"
	"math/big"
	"regexp"
	"testing"
	"time"

	"norvik/tests/agent"
)

var nineDigits = regexp.MustCompile(`^[0-9]{9}$`)

func TestControlLoginKeyPair(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	key := agent.NewKey()

	first := s.dialAgent(t, key, agent.ControlOptions{})
	name := "  Alice  "
	hello := first.Hello(nil)
	hello.DisplayName = &name
	before := uint64(time.Now().Unix())
	login, err := first.Authenticate(hello)
	if err != nil {
		t.Fatal(err)
	}
	if !login.Challenged || !nineDigits.MatchString(login.AgentID) || login.Account != login.AgentID ||
		len(login.Session) != 32 || login.DisplayName != "Alice" {
		t.Errorf("first login: %+v", login)
	}
	if lifetime := login.ExpiresAt - before; lifetime < 43200 || lifetime > 43200+60 {
		t.Errorf("session expires %d s after the login, want 12 h", lifetime)
	}
	if login.DataAddr == nil || *login.DataAddr == "" {
		t.Errorf("server_hello carries no data_addr")
	}

	// The same key on a new connection reaches the same account, with a new session.
	again, err := s.dialAgent(t, key, agent.ControlOptions{}).LoginKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	if again.Account != login.Account || bytes.Equal(again.Session, login.Session) || again.DisplayName != "Alice" {
		t.Errorf("second login: %+v, first %+v", again, login)
	}
	// Another key is another account.
	if _, other := s.loginAgent(t); other.Account == login.Account {
		t.Errorf("two keys share account %s", other.Account)
	}
}

func TestControlLoginSession(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	key := agent.NewKey()
	first, err := s.dialAgent(t, key, agent.ControlOptions{}).LoginKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	unknown := bytes.Repeat([]byte{7}, 32)
	cases := []struct {
		name       string
		key        ed25519.PrivateKey
		session    []byte
		challenged bool
		refusal    string // auth_error code, "" for success
	}{
		{"session only", nil, first.Session, false, ""},
		{"same session again", nil, first.Session, false, ""},
		{"session and key: no challenge", key, first.Session, false, ""},
		{"unknown session, no key", nil, unknown, false, "bad_session"},
		{"unknown session falls back to the key", key, unknown, true, ""},
		{"no session, no key", nil, nil, false, "bad_session"},
	}
	for _, c := range cases {
		conn := s.dialAgent(t, c.key, agent.ControlOptions{})
		login, err := conn.LoginSession(c.session)
		var refused *agent.AuthError
		switch {
		case c.refusal != "":
			if !errors.As(err, &refused) || refused.Code != c.refusal {
				t.Errorf("%s: got %+v, %v; want refusal %s", c.name, login, err, c.refusal)
			} else if _, err := conn.WaitClosed(5 * time.Second); err != nil {
				t.Errorf("%s: after the refusal: %v", c.name, err)
			}
		case err != nil:
			t.Errorf("%s: %v", c.name, err)
		case login.Challenged != c.challenged || login.Account != first.Account ||
			len(login.Session) != 32 || bytes.Equal(login.Session, c.session):
			t.Errorf("%s: %+v (first login %s)", c.name, login, first.Account)
		}
	}
}

func TestControlBadSignature(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	other := agent.NewKey()
	cases := []struct {
		name string
		sign func(key ed25519.PrivateKey, ch agent.AuthChallenge) []byte
	}{
		{"another time stamp", func(k ed25519.PrivateKey, ch agent.AuthChallenge) []byte {
			return ed25519.Sign(k, agent.LoginSigningBytes(ch.Nonce, ch.ServerID, ch.TS+1))
		}},
		{"server id and nonce swapped", func(k ed25519.PrivateKey, ch agent.AuthChallenge) []byte {
			return ed25519.Sign(k, agent.LoginSigningBytes(ch.ServerID, ch.Nonce, ch.TS))
		}},
		{"another key", func(_ ed25519.PrivateKey, ch agent.AuthChallenge) []byte {
			return ed25519.Sign(other, agent.LoginSigningBytes(ch.Nonce, ch.ServerID, ch.TS))
		}},
		{"63 bytes", func(k ed25519.PrivateKey, ch agent.AuthChallenge) []byte {
			return ed25519.Sign(k, agent.LoginSigningBytes(ch.Nonce, ch.ServerID, ch.TS))[:63]
		}},
	}
	for _, c := range cases {
		conn := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{})
		var ch agent.AuthChallenge
		if err := conn.SendBody(agent.TypeHello, conn.Hello(nil)); err != nil {
			t.Fatal(err)
		}
		if err := conn.Expect(agent.TypeAuthChallenge, &ch); err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		if err := conn.SendBody(agent.TypeAuthResponse, agent.AuthResponse{Signature: c.sign(conn.Key, ch)}); err != nil {
			t.Fatal(err)
		}
		expectRefusal(t, c.name, conn, "bad_signature")
	}

	// A public key that is not a curve point is refused before any challenge.
	conn := s.dialAgent(t, nil, agent.ControlOptions{})
	hello := conn.Hello(nil)
	bad := agent.PublicKeyHex(offCurveKey())
	hello.PublicKey = &bad
	if err := conn.SendBody(agent.TypeHello, hello); err != nil {
		t.Fatal(err)
	}
	expectRefusal(t, "key off the curve", conn, "bad_signature")
}

// expectRefusal wants an auth_error with code as the next frame, then the end
// of the connection.
func expectRefusal(t *testing.T, name string, conn *agent.Control, code string) {
	t.Helper()
	var ae agent.AuthError
	if err := conn.Expect(agent.TypeAuthError, &ae); err != nil || ae.Code != code {
		t.Errorf("%s: got %+v, %v; want auth_error %s", name, ae, err, code)
		return
	}
	if msgs, err := conn.WaitClosed(5 * time.Second); err != nil || len(msgs) != 0 {
		t.Errorf("%s: after the refusal: %d more messages, %v", name, len(msgs), err)
	}
}

// offCurveKey returns 32 bytes that do not decode to a point of Edwards25519:
// the smallest y for which (y²-1)/(d·y²+1) has no square root mod p.
func offCurveKey() []byte {
	p := new(big.Int).Sub(new(big.Int).Lsh(big.NewInt(1), 255), big.NewInt(19))
	d := new(big.Int).Mul(big.NewInt(-121665), new(big.Int).ModInverse(big.NewInt(121666), p))
	d.Mod(d, p)
	one := big.NewInt(1)
	for y := int64(2); y < 1000; y++ {
		y2 := new(big.Int).Mul(big.NewInt(y), big.NewInt(y))
		u := new(big.Int).Sub(y2, one)
		v := new(big.Int).Add(new(big.Int).Mul(d, y2), one)
		x2 := new(big.Int).Mul(u, new(big.Int).ModInverse(v.Mod(v, p), p))
		x2.Mod(x2, p)
		if new(big.Int).ModSqrt(x2, p) == nil {
			key := make([]byte, 32)
			key[0], key[1] = byte(y), byte(y>>8) // little-endian, sign bit clear
			return key
		}
	}
	panic("no off-curve y below 1000")
}

func TestDataConnectionAuthOk(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	_, login := s.loginAgent(t)
	if login.DataAddr != nil && *login.DataAddr != s.DataAddr {
		t.Logf("server_hello data_addr %q, configured %q", *login.DataAddr, s.DataAddr)
	}
	cases := []struct {
		name    string
		session []byte
		want    string
	}{
		{"unknown session", bytes.Repeat([]byte{1}, 32), agent.StatusBadSession},
		{"login session", login.Session, agent.StatusOk},
		{"second connection of the agent", login.Session, agent.StatusTooManyConnections},
	}
	for _, c := range cases {
		d, err := agent.DialData(s.DataAddr)
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { d.Close() })
		status, err := d.Auth(c.session, agent.DefaultMaxStreams)
		if err != nil || status != c.want {
			t.Errorf("%s: status %q, %v; want %q", c.name, status, err, c.want)
		}
		if status == agent.StatusOk {
			d.Run() // keep the first connection alive while the next case runs
		}
	}
}

func TestControlPublish(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	conn, _ := s.loginAgent(t)
	name := func(n string) *string { return &n }
	port := func(p uint16) *uint16 { return &p }
	cases := []struct {
		name string
		req  agent.TunnelPublish
		want agent.TunnelResp // ID is filled in
	}{
		{"http name", agent.TunnelPublish{Kind: agent.KindHTTP, Target: "web", Name: name("demo")},
			agent.TunnelResp{Kind: "http", SubDomain: "demo", Hostname: "demo." + s.PublicHost}},
		{"http name again: own sub-domain", agent.TunnelPublish{Kind: agent.KindHTTP, Target: "web2", Name: name("demo")},
			agent.TunnelResp{Kind: "http", SubDomain: "demo", Hostname: "demo." + s.PublicHost}},
		{"http upper-case name", agent.TunnelPublish{Kind: agent.KindHTTP, Target: "web", Name: name("Api")},
			agent.TunnelResp{Kind: "invalid"}},
		{"tcp at the range's high end", agent.TunnelPublish{Kind: agent.KindTCP, Target: "ssh", RemotePort: port(s.TCPHigh)},
			agent.TunnelResp{Kind: "tcp", Port: s.TCPHigh}},
		{"tcp above the range", agent.TunnelPublish{Kind: agent.KindTCP, Target: "ssh", RemotePort: port(s.TCPHigh + 1)},
			agent.TunnelResp{Kind: "invalid"}},
		{"p2p", agent.TunnelPublish{Kind: agent.KindP2P, Target: "x"},
			agent.TunnelResp{Kind: "error", Message: "p2p tunnels use p2p_announce"}},
	}
	for _, c := range cases {
		got, err := conn.Publish(c.req)
		c.want.ID = got.ID
		if err != nil || got != c.want {
			t.Errorf("%s: got %+v, %v; want %+v", c.name, got, err, c.want)
		}
	}

	// A random HTTP name is a label of 8 characters; a random TCP port lies in the range.
	if got, err := conn.PublishHTTP("", "web"); err != nil || got.Kind != "http" ||
		!regexp.MustCompile(`^[a-z0-9]{8}$`).MatchString(got.SubDomain) {
		t.Errorf("random http: %+v, %v", got, err)
	}
	if got, err := conn.PublishTCP(0, "ssh"); err != nil || got.Kind != "tcp" || got.Port < s.TCPLow || got.Port > s.TCPHigh {
		t.Errorf("random tcp: %+v, %v", got, err)
	}
	// Another agent cannot take the sub-domain.
	other, _ := s.loginAgent(t)
	if got, err := other.PublishHTTP("demo", "web"); err != nil || got.Kind != "name_taken" {
		t.Errorf("other agent: %+v, %v", got, err)
	}
}

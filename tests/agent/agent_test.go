package agent

import (
	"bytes"
	"crypto/ed25519"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"io"
	"net"
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

func unhex(t *testing.T, s string) []byte {
	t.Helper()
	b, err := hex.DecodeString(strings.ReplaceAll(s, " ", ""))
	if err != nil {
		t.Fatal(err)
	}
	return b
}

func TestLoginSigningBytes(t *testing.T) {
	var zero, nonce, server [32]byte
	for i := range nonce {
		nonce[i], server[i] = 0x11, 0x22
	}
	cases := []struct {
		name          string
		nonce, server [32]byte
		ts            uint64
		want          []byte
	}{
		{"zero values, ts 1", zero, zero, 1,
			append(append([]byte(LoginTag), make([]byte, 64)...), 0, 0, 0, 0, 0, 0, 0, 1)},
		{"nonce before server id, ts big-endian", nonce, server, 0x0102030405060708,
			append(append(append([]byte("norvik-login-v1"), bytes.Repeat([]byte{0x11}, 32)...),
				bytes.Repeat([]byte{0x22}, 32)...), 1, 2, 3, 4, 5, 6, 7, 8)},
	}
	for _, c := range cases {
		got := LoginSigningBytes(c.nonce, c.server, c.ts)
		if len(got) != 87 || !bytes.Equal(got, c.want) {
			t.Errorf("%s: got % x", c.name, got)
		}
	}
}

func TestSignalFrameBytes(t *testing.T) {
	session := bytes.Repeat([]byte{0xab}, 32)
	cases := []struct {
		name string
		got  []byte
		want []byte
	}{
		{"ping", EncodeSignal(SignalPing), unhex(t, "a1 64 74797065 64 70696e67")},
		{"auth_resp ok", EncodeAuthResp(StatusOk),
			unhex(t, "a2 64 74797065 69 617574685f72657370 64 64617461 a1 66 737461747573 62 6f6b")},
		{"auth with 64 streams", EncodeAuth(session, 64), append(append(
			unhex(t, "a2 64 74797065 64 61757468 64 64617461 a2 67 73657373696f6e 58 20"), session...),
			unhex(t, "71 6167656e745f6d61785f73747265616d73 18 40")...)},
	}
	for _, c := range cases {
		if !bytes.Equal(c.got, c.want) {
			t.Errorf("%s:\n got % x\nwant % x", c.name, c.got, c.want)
		}
	}

	var buf bytes.Buffer
	if err := WriteSignalFrame(&buf, EncodeSignal(SignalPing)); err != nil {
		t.Fatal(err)
	}
	if want := unhex(t, "0000000b a1 64 74797065 64 70696e67"); !bytes.Equal(buf.Bytes(), want) {
		t.Errorf("framed ping: got % x", buf.Bytes())
	}
}

func TestDecodeSignal(t *testing.T) {
	cases := []struct {
		name    string
		payload []byte
		typ     string
		status  string
	}{
		{"auth_resp ok", EncodeAuthResp(StatusOk), SignalAuthResp, StatusOk},
		// {"data":{"status":"bad_session"},"type":"auth_resp"}: keys in the other order
		{"keys reversed", unhex(t, "a2 64 64617461 a1 66 737461747573 6b 6261645f73657373696f6e 64 74797065 69 617574685f72657370"),
			SignalAuthResp, StatusBadSession},
		{"ping", EncodeSignal(SignalPing), SignalPing, ""},
	}
	for _, c := range cases {
		s, err := DecodeSignal(c.payload)
		if err != nil || s.Type != c.typ || s.Status != c.status {
			t.Errorf("%s: got %+v, %v", c.name, s, err)
		}
	}
	s, err := DecodeSignal(EncodeAuth([]byte{1, 2, 3}, 7))
	if err != nil || s.Auth == nil || !bytes.Equal(s.Auth.Session, []byte{1, 2, 3}) || s.Auth.AgentMaxStreams != 7 {
		t.Errorf("auth round trip: %+v %v", s, err)
	}

	var big bytes.Buffer
	big.Write([]byte{0, 1, 0, 1}) // 65,537
	if _, err := ReadSignalFrame(&big); err == nil {
		t.Error("a length above 65,536 was accepted")
	}
}

func TestTargetHeader(t *testing.T) {
	long := strings.Repeat("a", 256)
	cases := []struct {
		name  string
		input []byte
		want  string
		fails bool
	}{
		{"web", append([]byte{0, 3}, "web"...), "web", false},
		{"rest of the stream stays unread", append([]byte{0, 1}, "xPAYLOAD"...), "x", false},
		{"256 bytes", append([]byte{1, 0}, long...), long, false},
		{"empty name", []byte{0, 0}, "", false},
		{"257 bytes", append([]byte{1, 1}, long+"a"...), "", true},
		{"name cut short", append([]byte{0, 5}, "ab"...), "", true},
		{"length cut short", []byte{0}, "", true},
	}
	for _, c := range cases {
		got, err := ReadTargetHeader(bytes.NewReader(c.input))
		if (err != nil) != c.fails || got != c.want {
			t.Errorf("%s: got %q, %v", c.name, got, err)
		}
	}
	var buf bytes.Buffer
	if err := WriteTargetHeader(&buf, long+"a"); err == nil || buf.Len() != 0 {
		t.Errorf("257-byte name: err %v, wrote %d bytes", err, buf.Len())
	}
}

// localService listens on loopback and runs serve for each connection.
func localService(t *testing.T, serve func(*net.TCPConn)) string {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				serve(c.(*net.TCPConn))
			}()
		}
	}()
	return ln.Addr().String()
}

// TestForwarding plays the server's side of a data connection over net.Pipe:
// it opens streams, writes the target header and checks what reaches the
// local services and what comes back, including both half-closes.
func TestForwarding(t *testing.T) {
	serverEnd, agentEnd := net.Pipe()
	cfg := YamuxConfig()
	srv, err := yamux.Server(serverEnd, cfg)
	if err != nil {
		t.Fatal(err)
	}
	cli, err := yamux.Client(agentEnd, cfg)
	if err != nil {
		t.Fatal(err)
	}
	fwd := NewForwarder()
	done := make(chan struct{})
	go func() { fwd.Serve(cli); close(done) }()
	t.Cleanup(func() { srv.Close(); cli.Close(); <-done; fwd.Wait() })

	sunk := make(chan []byte, 1)
	fwd.Handle("echo", localService(t, func(c *net.TCPConn) { io.Copy(c, c) }))
	fwd.Handle("greeter", localService(t, func(c *net.TCPConn) { c.Write([]byte("hi\n")) }))
	fwd.Handle("sink", localService(t, func(c *net.TCPConn) {
		b, _ := io.ReadAll(c) // ends only when the agent half-closes
		sunk <- b
	}))

	big := bytes.Repeat([]byte("0123456789abcdef"), 64*1024) // 1 MiB, beyond the stream window
	cases := []struct {
		service   string
		send      []byte
		wantReply []byte // read in full (echo) or to EOF (others)
		wantSunk  []byte
	}{
		{"echo", big, big, nil},
		{"greeter", nil, []byte("hi\n"), nil},
		{"sink", []byte("request body"), nil, []byte("request body")},
		{"nobody", []byte("x"), []byte{}, nil},
	}
	for _, c := range cases {
		s, err := srv.OpenStream()
		if err != nil {
			t.Fatal(err)
		}
		s.SetDeadline(time.Now().Add(10 * time.Second))
		if err := WriteTargetHeader(s, c.service); err != nil {
			t.Fatal(err)
		}
		var got []byte
		switch {
		case c.service == "echo":
			go func(b []byte) { s.Write(b) }(c.send) // written while the echo is read
			got = make([]byte, len(c.wantReply))
			_, err = io.ReadFull(s, got)
		case c.wantReply != nil:
			if _, err = s.Write(c.send); err == nil {
				got, err = io.ReadAll(s) // EOF: the agent closed the stream when the service ended
			}
		default:
			_, err = s.Write(c.send)
		}
		if err != nil || !bytes.Equal(got, c.wantReply) {
			t.Errorf("%s: reply %d bytes (%q...), err %v", c.service, len(got), trim(got), err)
		}
		s.Close()
		if c.wantSunk != nil {
			select {
			case b := <-sunk:
				if !bytes.Equal(b, c.wantSunk) {
					t.Errorf("%s: service got %q", c.service, b)
				}
			case <-time.After(10 * time.Second):
				t.Errorf("%s: the service never saw the end of the stream", c.service)
			}
		}
	}
	select {
	case err := <-fwd.Errors:
		if !strings.Contains(err.Error(), `"nobody"`) {
			t.Errorf("unexpected forwarding error: %v", err)
		}
	case <-time.After(10 * time.Second):
		t.Error("no error reported for the unknown service")
	}
}

func trim(b []byte) []byte {
	if len(b) > 16 {
		return b[:16]
	}
	return b
}

// TestAuthenticateKeyPair runs the login against a loopback WebSocket peer
// that checks the wire forms: the hello, the signature over the challenge,
// and the pong the agent sends for a server ping.
func TestAuthenticateKeyPair(t *testing.T) {
	key := NewKey()
	pub := key.Public().(ed25519.PublicKey)
	ch := AuthChallenge{TS: 1767225600}
	for i := range ch.Nonce {
		ch.Nonce[i], ch.ServerID[i] = byte(i), byte(255-i)
	}
	serverErr := make(chan error, 1)
	srv := httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		up := websocket.Upgrader{}
		c, err := up.Upgrade(w, r, nil)
		if err != nil {
			serverErr <- err
			return
		}
		defer c.Close()
		serverErr <- fakeLoginServer(c, pub, ch)
	}))
	defer srv.Close()

	c, err := DialControl(strings.TrimPrefix(srv.URL, "http://"), key, ControlOptions{})
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	login, err := c.LoginKeyPair()
	if err != nil {
		t.Fatal(err)
	}
	if err := <-serverErr; err != nil {
		t.Fatal(err)
	}
	if !login.Challenged || login.Account != "42" || !bytes.Equal(login.Session, []byte{9, 9}) ||
		login.AgentID != "000000042" || login.DataAddr == nil || *login.DataAddr != "127.0.0.1:1" {
		t.Errorf("login: %+v", login)
	}
}

func fakeLoginServer(c *websocket.Conn, pub ed25519.PublicKey, ch AuthChallenge) error {
	c.SetReadDeadline(time.Now().Add(10 * time.Second))
	var hello struct {
		Type string
		Data map[string]any
	}
	if err := c.ReadJSON(&hello); err != nil {
		return err
	}
	if hello.Type != "hello" || hello.Data["client_kind"] != "agent" || hello.Data["method"] != "keypair" ||
		hello.Data["public_key"] != hex.EncodeToString(pub) || hello.Data["session"] != nil {
		return errors.New("bad hello: " + mustJSON(hello))
	}
	if err := c.WriteMessage(websocket.TextMessage, []byte(`{"type":"ping"}`)); err != nil {
		return err
	}
	var pong Frame
	if err := c.ReadJSON(&pong); err != nil || pong.Type != "pong" {
		return errors.New("no pong for the ping: " + pong.String())
	}
	if err := c.WriteMessage(websocket.TextMessage, []byte(`{"type":"auth_challenge","data":`+mustJSON(ch)+`}`)); err != nil {
		return err
	}
	var resp struct {
		Type string
		Data struct{ Signature string }
	}
	if err := c.ReadJSON(&resp); err != nil {
		return err
	}
	// Standard padded base64 of 64 bytes is 88 characters ending in "==".
	sig, err := base64.StdEncoding.DecodeString(resp.Data.Signature)
	if resp.Type != "auth_response" || err != nil || len(resp.Data.Signature) != 88 ||
		!ed25519.Verify(pub, LoginSigningBytes(ch.Nonce, ch.ServerID, ch.TS), sig) {
		return errors.New("bad auth_response: " + mustJSON(resp))
	}
	for _, m := range []string{
		`{"type":"auth_ok","data":{"account":"42","session":"CQk=","expires_at":99,"display_name":""}}`,
		`{"type":"server_hello","data":{"success":{"agent_id":"000000042","relay_url":null,"data_addr":"127.0.0.1:1"}}}`,
	} {
		if err := c.WriteMessage(websocket.TextMessage, []byte(m)); err != nil {
			return err
		}
	}
	return nil
}

func mustJSON(v any) string {
	b, _ := json.Marshal(v)
	return string(b)
}

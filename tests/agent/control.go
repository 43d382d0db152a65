package agent

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/http"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// DefaultTimeout bounds every wait of the request/answer helpers.
const DefaultTimeout = 5 * time.Second

// NewKey draws a fresh Ed25519 key pair.
func NewKey() ed25519.PrivateKey {
	_, priv, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		panic(err)
	}
	return priv
}

// ControlOptions tune DialControl; the zero value is a normal agent.
type ControlOptions struct {
	// NoAutoPong delivers the server's ping frames to Recv instead of
	// answering them with pong.
	NoAutoPong bool
	// Header is sent with the WebSocket handshake.
	Header http.Header
	// Timeout replaces DefaultTimeout for the helpers.
	Timeout time.Duration
	// NetDial, when set, opens the TCP connection (a test may wrap it).
	NetDial func(network, addr string) (net.Conn, error)
	// Source, when set and NetDial is not, is the local address the connection
	// comes from (see DialerFrom).
	Source net.IP
}

// LoopbackHost is 127.0.0.n (n from 1 to 254), which stands for host n: the
// server counts connections by their source address, so a test or a benchmark
// that needs many connections, or several hosts, spreads them over these.
func LoopbackHost(n int) net.IP { return net.IPv4(127, 0, 0, byte(n)).To4() }

// DialerFrom is a dialer whose connections come from the local address
// source (see LoopbackHost); nil leaves the choice to the system.
func DialerFrom(source net.IP) *net.Dialer {
	d := &net.Dialer{Timeout: DefaultTimeout}
	if source != nil {
		d.LocalAddr = &net.TCPAddr{IP: source}
	}
	return d
}

// Message is one WebSocket message as it arrived, with its frame when it was
// a text message holding a decodable frame.
type Message struct {
	Kind  int // websocket.TextMessage, websocket.BinaryMessage
	Data  []byte
	Frame Frame
	Err   error // decoding error of a text message
}

// Control is one control connection. A reader goroutine takes every message
// off the socket; Recv hands them out in order.
type Control struct {
	Conn    *websocket.Conn
	Key     ed25519.PrivateKey
	Timeout time.Duration

	writeMu sync.Mutex
	msgs    chan Message
	done    chan struct{}
	readErr error // set before done is closed
	nextID  uint64
	idMu    sync.Mutex
}

// ErrClosed wraps the read error once the connection is gone.
var ErrClosed = errors.New("control connection closed")

// DialControl opens ws://addr/api/tunnel. key may be nil for session-only or
// raw use.
func DialControl(addr string, key ed25519.PrivateKey, opts ControlOptions) (*Control, error) {
	timeout := opts.Timeout
	if timeout == 0 {
		timeout = DefaultTimeout
	}
	netDial := opts.NetDial
	if netDial == nil && opts.Source != nil {
		netDial = DialerFrom(opts.Source).Dial
	}
	d := websocket.Dialer{HandshakeTimeout: timeout, NetDial: netDial}
	ctx, cancel := context.WithTimeout(context.Background(), timeout)
	defer cancel()
	conn, resp, err := d.DialContext(ctx, "ws://"+addr+"/api/tunnel", opts.Header)
	if err != nil {
		if resp != nil {
			return nil, fmt.Errorf("dial control %s: %w (HTTP %s)", addr, err, resp.Status)
		}
		return nil, fmt.Errorf("dial control %s: %w", addr, err)
	}
	c := &Control{
		Conn:    conn,
		Key:     key,
		Timeout: timeout,
		msgs:    make(chan Message, 256),
		done:    make(chan struct{}),
	}
	go c.readLoop(!opts.NoAutoPong)
	return c, nil
}

func (c *Control) readLoop(autoPong bool) {
	defer close(c.done)
	for {
		kind, data, err := c.Conn.ReadMessage()
		if err != nil {
			c.readErr = err
			return
		}
		m := Message{Kind: kind, Data: data}
		if kind == websocket.TextMessage {
			if err := json.Unmarshal(data, &m.Frame); err != nil {
				m.Err = err
			} else if autoPong && m.Frame.Type == TypePing {
				_ = c.Send(Frame{Type: TypePong})
				continue
			}
		}
		select {
		case c.msgs <- m:
		default:
			// Nobody reads this connection; stop rather than block for ever.
			c.readErr = errors.New("test agent: receive queue overflow")
			c.Conn.Close()
			return
		}
	}
}

// Close closes the socket without a close handshake; the reader goroutine
// ends with it.
func (c *Control) Close() error {
	err := c.Conn.Close()
	<-c.done
	return err
}

// CloseHandshake sends a WebSocket close message, then closes.
func (c *Control) CloseHandshake() error {
	c.writeMu.Lock()
	err := c.Conn.WriteControl(websocket.CloseMessage,
		websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(c.Timeout))
	c.writeMu.Unlock()
	c.Close()
	return err
}

// SendRaw writes one WebSocket message of any kind as is.
func (c *Control) SendRaw(kind int, data []byte) error {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	c.Conn.SetWriteDeadline(time.Now().Add(c.Timeout))
	return c.Conn.WriteMessage(kind, data)
}

// SendText writes one text message holding s.
func (c *Control) SendText(s string) error { return c.SendRaw(websocket.TextMessage, []byte(s)) }

// Send writes one frame as a text message.
func (c *Control) Send(f Frame) error {
	raw, err := json.Marshal(f)
	if err != nil {
		return err
	}
	return c.SendRaw(websocket.TextMessage, raw)
}

// SendBody writes a frame of type typ with body (nil for none).
func (c *Control) SendBody(typ string, body any) error {
	f, err := NewFrame(typ, body)
	if err != nil {
		return err
	}
	return c.Send(f)
}

// RecvMessage waits at most timeout for the next message of any kind.
func (c *Control) RecvMessage(timeout time.Duration) (Message, error) {
	t := time.NewTimer(timeout)
	defer t.Stop()
	select {
	case m := <-c.msgs:
		return m, nil
	default:
	}
	select {
	case m := <-c.msgs:
		return m, nil
	case <-c.done:
		select {
		case m := <-c.msgs:
			return m, nil
		default:
		}
		return Message{}, fmt.Errorf("%w: %v", ErrClosed, c.readErr)
	case <-t.C:
		return Message{}, fmt.Errorf("no control message within %v", timeout)
	}
}

// Recv waits at most timeout for the next message, which must be a frame.
func (c *Control) Recv(timeout time.Duration) (Frame, error) {
	m, err := c.RecvMessage(timeout)
	if err != nil {
		return Frame{}, err
	}
	if m.Kind != websocket.TextMessage {
		return Frame{}, fmt.Errorf("expected a text message, got kind %d (%d bytes)", m.Kind, len(m.Data))
	}
	if m.Err != nil {
		return Frame{}, fmt.Errorf("undecodable frame %q: %w", m.Data, m.Err)
	}
	return m.Frame, nil
}

// Expect waits for the next frame, which must be of type typ, and decodes its
// body into out (when out is not nil).
func (c *Control) Expect(typ string, out any) error {
	f, err := c.Recv(c.Timeout)
	if err != nil {
		return fmt.Errorf("waiting for %s: %w", typ, err)
	}
	if f.Type != typ {
		return fmt.Errorf("expected %s, got %s", typ, f)
	}
	if out != nil {
		return f.Decode(out)
	}
	return nil
}

// ExpectNothing succeeds when no message arrives within d and the connection
// stays open.
func (c *Control) ExpectNothing(d time.Duration) error {
	m, err := c.RecvMessage(d)
	if err == nil {
		return fmt.Errorf("expected no message, got kind %d %q", m.Kind, m.Data)
	}
	if errors.Is(err, ErrClosed) {
		return err
	}
	return nil
}

// WaitClosed succeeds when the server ends the connection within timeout;
// frames that arrive before the end are returned.
func (c *Control) WaitClosed(timeout time.Duration) ([]Message, error) {
	deadline := time.Now().Add(timeout)
	var got []Message
	for {
		left := time.Until(deadline)
		if left <= 0 {
			return got, fmt.Errorf("connection still open after %v", timeout)
		}
		m, err := c.RecvMessage(left)
		if errors.Is(err, ErrClosed) {
			return got, nil
		}
		if err != nil {
			return got, fmt.Errorf("connection still open after %v", timeout)
		}
		got = append(got, m)
	}
}

// Login is what a successful login returned.
type Login struct {
	AuthOk
	AgentID    string
	RelayURL   *string
	DataAddr   *string
	Challenged bool // the server sent an auth_challenge
}

// Hello builds the hello of this agent: kind "agent", method "keypair", the
// public key when the agent has one, and session when given.
func (c *Control) Hello(session []byte) ClientHello {
	h := ClientHello{ClientKind: "agent", Method: "keypair", Session: session}
	if c.Key != nil {
		pk := PublicKeyHex(c.Key.Public().(ed25519.PublicKey))
		h.PublicKey = &pk
	}
	return h
}

// Authenticate sends hello and runs the login to its end: it signs a
// challenge when one comes (with c.Key), then expects auth_ok and
// server_hello. A refusal is returned as *AuthError.
func (c *Control) Authenticate(hello ClientHello) (*Login, error) {
	if err := c.SendBody(TypeHello, hello); err != nil {
		return nil, fmt.Errorf("send hello: %w", err)
	}
	login := &Login{}
	for i := 0; i < 2; i++ {
		f, err := c.Recv(c.Timeout)
		if err != nil {
			return nil, fmt.Errorf("login: %w", err)
		}
		switch f.Type {
		case TypeAuthChallenge:
			if login.Challenged {
				return nil, errors.New("login: second auth_challenge")
			}
			login.Challenged = true
			var ch AuthChallenge
			if err := f.Decode(&ch); err != nil {
				return nil, err
			}
			if c.Key == nil {
				return nil, errors.New("login: challenged but the agent has no key")
			}
			sig := ed25519.Sign(c.Key, LoginSigningBytes(ch.Nonce, ch.ServerID, ch.TS))
			if err := c.SendBody(TypeAuthResponse, AuthResponse{Signature: sig}); err != nil {
				return nil, fmt.Errorf("send auth_response: %w", err)
			}
		case TypeAuthOk:
			if err := f.Decode(&login.AuthOk); err != nil {
				return nil, err
			}
			var sh ServerHello
			if err := c.Expect(TypeServerHello, &sh); err != nil {
				return nil, err
			}
			if sh.Success == nil {
				return nil, fmt.Errorf("server_hello is not success: %+v", sh)
			}
			login.AgentID = sh.Success.AgentID
			login.RelayURL = sh.Success.RelayURL
			login.DataAddr = sh.Success.DataAddr
			return login, nil
		case TypeAuthError:
			ae := &AuthError{}
			if err := f.Decode(ae); err != nil {
				return nil, err
			}
			return nil, ae
		default:
			return nil, fmt.Errorf("login: unexpected frame %s", f)
		}
	}
	return nil, errors.New("login: no auth_ok after the challenge")
}

// LoginKeyPair logs in with the agent's key pair.
func (c *Control) LoginKeyPair() (*Login, error) { return c.Authenticate(c.Hello(nil)) }

// LoginSession logs in by offering session (and the key, when the agent has
// one, for the fall-back).
func (c *Control) LoginSession(session []byte) (*Login, error) {
	return c.Authenticate(c.Hello(session))
}

// NextID returns a fresh request id.
func (c *Control) NextID() uint64 {
	c.idMu.Lock()
	defer c.idMu.Unlock()
	c.nextID++
	return c.nextID
}

// Publish sends a tunnel_publish (filling in an id when it is 0) and returns
// the answer, which must repeat the id.
func (c *Control) Publish(p TunnelPublish) (TunnelResp, error) {
	if p.ID == 0 {
		p.ID = c.NextID()
	}
	var r TunnelResp
	if err := c.SendBody(TypeTunnelPublish, p); err != nil {
		return r, err
	}
	if err := c.Expect(TypeTunnelResp, &r); err != nil {
		return r, err
	}
	if r.ID != p.ID {
		return r, fmt.Errorf("tunnel_resp id %d, want %d", r.ID, p.ID)
	}
	return r, nil
}

// PublishHTTP asks for an HTTP tunnel named name (empty: let the server
// choose) whose streams carry target.
func (c *Control) PublishHTTP(name, target string) (TunnelResp, error) {
	p := TunnelPublish{Kind: KindHTTP, Target: target}
	if name != "" {
		p.Name = &name
	}
	return c.Publish(p)
}

// PublishTCP asks for a TCP tunnel on port (0: let the server choose).
func (c *Control) PublishTCP(port uint16, target string) (TunnelResp, error) {
	p := TunnelPublish{Kind: KindTCP, Target: target}
	if port != 0 {
		p.RemotePort = &port
	}
	return c.Publish(p)
}

// CloseTunnel sends a tunnel_close; there is no answer.
func (c *Control) CloseTunnel(kind, key string) error {
	return c.SendBody(TypeTunnelClose, TunnelClose{Kind: kind, Key: key})
}

// CloseTCP closes the TCP tunnel on port.
func (c *Control) CloseTCP(port uint16) error {
	return c.CloseTunnel(KindTCP, strconv.Itoa(int(port)))
}

// TokenCheck asks whether token is valid for account and name.
func (c *Control) TokenCheck(account, name string, token []byte) (TokenCheckResp, error) {
	req := TokenCheck{ID: c.NextID(), Account: account, Name: name, Token: token}
	if req.Token == nil {
		req.Token = []byte{}
	}
	var r TokenCheckResp
	if err := c.SendBody(TypeTokenCheck, req); err != nil {
		return r, err
	}
	if err := c.Expect(TypeTokenCheckResp, &r); err != nil {
		return r, err
	}
	if r.ID != req.ID {
		return r, fmt.Errorf("token_check_resp id %d, want %d", r.ID, req.ID)
	}
	return r, nil
}

// Traffic sends a traffic report; there is no answer.
func (c *Control) Traffic(name string, up, down uint64) error {
	return c.SendBody(TypeTraffic, TrafficReport{Name: name, Up: up, Down: down})
}

// PeerAddr is the agent's own endpoint with the given transport addresses.
func (c *Control) PeerAddr(addrs ...string) PeerAddr {
	return PeerAddr{ID: PublicKeyHex(c.Key.Public().(ed25519.PublicKey)), Addrs: addrs}
}

// Announce registers a peer-to-peer service and returns the answer.
func (c *Control) Announce(name string, addr PeerAddr, localPort uint16) (P2PAnnounceResp, error) {
	var r P2PAnnounceResp
	if err := c.SendBody(TypeP2PAnnounce, P2PAnnounce{Name: name, Addr: addr, LocalPort: localPort}); err != nil {
		return r, err
	}
	err := c.Expect(TypeP2PAnnounceResp, &r)
	return r, err
}

// Lookup asks for the endpoint of account's service name.
func (c *Control) Lookup(account, name string) (P2PAddrResp, error) {
	var r P2PAddrResp
	if err := c.SendBody(TypeP2PLookup, P2PLookup{Account: account, Name: name}); err != nil {
		return r, err
	}
	err := c.Expect(TypeP2PAddr, &r)
	return r, err
}

// List asks for the service names of account.
func (c *Control) List(account string) (P2PListResp, error) {
	req := P2PList{ID: c.NextID(), Account: account}
	var r P2PListResp
	if err := c.SendBody(TypeP2PList, req); err != nil {
		return r, err
	}
	if err := c.Expect(TypeP2PListResp, &r); err != nil {
		return r, err
	}
	if r.ID != req.ID {
		return r, fmt.Errorf("p2_p_list_resp id %d, want %d", r.ID, req.ID)
	}
	return r, nil
}

// Package agent is the test agent used by the end-to-end tests: it speaks the
// control channel (JSON frames over a WebSocket) and the data connection
// (signalling frames and yamux streams over TCP) the way a real agent does,
// and gives raw access to both for negative tests.
package agent

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
)

// Wire names of the control frames.
const (
	TypeHello           = "hello"
	TypeServerHello     = "server_hello"
	TypePing            = "ping"
	TypePong            = "pong"
	TypeP2PAnnounce     = "p2_p_announce"
	TypeP2PAnnounceResp = "p2_p_announce_resp"
	TypeP2PLookup       = "p2_p_lookup"
	TypeP2PAddr         = "p2_p_addr"
	TypeP2PList         = "p2_p_list"
	TypeP2PListResp     = "p2_p_list_resp"
	TypeTraffic         = "traffic"
	TypeTcpMapped       = "tcp_mapped"
	TypeAuthChallenge   = "auth_challenge"
	TypeAuthResponse    = "auth_response"
	TypeAuthOk          = "auth_ok"
	TypeAuthError       = "auth_error"
	TypeTokenCheck      = "token_check"
	TypeTokenCheckResp  = "token_check_resp"
	TypeTunnelPublish   = "tunnel_publish"
	TypeTunnelResp      = "tunnel_resp"
	TypeTunnelClose     = "tunnel_close"
)

// Frame is one control frame: {"type": ..., "data": ...}. Data is nil for
// frames without a body (ping, pong).
type Frame struct {
	Type string          `json:"type"`
	Data json.RawMessage `json:"data,omitempty"`
}

// NewFrame builds a frame whose body is body encoded as JSON; a nil body gives
// a frame without "data".
func NewFrame(typ string, body any) (Frame, error) {
	f := Frame{Type: typ}
	if body == nil {
		return f, nil
	}
	raw, err := json.Marshal(body)
	if err != nil {
		return f, fmt.Errorf("encode %s body: %w", typ, err)
	}
	f.Data = raw
	return f, nil
}

// Decode reads the frame's body into out.
func (f Frame) Decode(out any) error {
	if f.Data == nil {
		return fmt.Errorf("%s frame has no data", f.Type)
	}
	if err := json.Unmarshal(f.Data, out); err != nil {
		return fmt.Errorf("decode %s body %s: %w", f.Type, f.Data, err)
	}
	return nil
}

func (f Frame) String() string {
	if f.Data == nil {
		return f.Type
	}
	return f.Type + " " + string(f.Data)
}

// PublicKeyHex is the wire form of an Ed25519 public key.
func PublicKeyHex(pub []byte) string { return hex.EncodeToString(pub) }

// ClientHello opens every control connection. Nil pointers are sent as null.
type ClientHello struct {
	ClientKind  string  `json:"client_kind"`
	Method      string  `json:"method"`
	PublicKey   *string `json:"public_key"`
	Session     []byte  `json:"session"`
	DisplayName *string `json:"display_name"`
}

// ServerHelloSuccess is the body of the "success" variant of server_hello.
type ServerHelloSuccess struct {
	AgentID  string  `json:"agent_id"`
	RelayURL *string `json:"relay_url"`
	DataAddr *string `json:"data_addr"`
}

// ServerHello is {"success":{...}} or {"error":"text"}.
type ServerHello struct {
	Success *ServerHelloSuccess `json:"success,omitempty"`
	Error   *string             `json:"error,omitempty"`
}

// AuthChallenge: the 32-byte values travel as arrays of numbers, which is how
// encoding/json writes Go arrays.
type AuthChallenge struct {
	Nonce    [32]byte `json:"nonce"`
	ServerID [32]byte `json:"server_id"`
	TS       uint64   `json:"ts"`
}

// AuthResponse carries the signature as base64, the JSON form of []byte.
type AuthResponse struct {
	Signature []byte `json:"signature"`
}

type AuthOk struct {
	Account     string `json:"account"`
	Session     []byte `json:"session"`
	ExpiresAt   uint64 `json:"expires_at"`
	DisplayName string `json:"display_name"`
}

// AuthError is a bare code ("bad_signature", "bad_session",
// "session_expired", "unsupported_method") or {"error":TEXT}, read as Code
// "error" with Message TEXT.
type AuthError struct {
	Code    string
	Message string
}

func (e *AuthError) UnmarshalJSON(b []byte) error {
	var code string
	if err := json.Unmarshal(b, &code); err == nil {
		*e = AuthError{Code: code}
		return nil
	}
	var obj struct {
		Error *string `json:"error"`
	}
	if err := json.Unmarshal(b, &obj); err != nil || obj.Error == nil {
		return fmt.Errorf("auth_error body %s is neither a code nor {\"error\":text}", b)
	}
	*e = AuthError{Code: "error", Message: *obj.Error}
	return nil
}

func (e AuthError) MarshalJSON() ([]byte, error) {
	if e.Code == "error" {
		return json.Marshal(map[string]string{"error": e.Message})
	}
	return json.Marshal(e.Code)
}

// Error makes a refused login usable as an error value.
func (e *AuthError) Error() string {
	if e.Code == "error" {
		return "login refused: error: " + e.Message
	}
	return "login refused: " + e.Code
}

// Tunnel kinds.
const (
	KindHTTP = "http"
	KindTCP  = "tcp"
	KindP2P  = "p2p"
)

type TunnelPublish struct {
	ID         uint64  `json:"id"`
	Kind       string  `json:"kind"`
	Target     string  `json:"target"`
	Name       *string `json:"name"`
	RemotePort *uint16 `json:"remote_port"`
}

// TunnelResp is read with every field of every result kind; Kind says which
// apply ("http": SubDomain, Hostname; "tcp": Port; "error": Message).
type TunnelResp struct {
	ID        uint64 `json:"id"`
	Kind      string `json:"kind"`
	SubDomain string `json:"sub_domain,omitempty"`
	Hostname  string `json:"hostname,omitempty"`
	Port      uint16 `json:"port,omitempty"`
	Message   string `json:"message,omitempty"`
}

type TunnelClose struct {
	Kind string `json:"kind"`
	Key  string `json:"key"`
}

type TokenCheck struct {
	ID      uint64 `json:"id"`
	Account string `json:"account"`
	Name    string `json:"name"`
	Token   []byte `json:"token"`
}

type TokenCheckResp struct {
	ID        uint64 `json:"id"`
	OK        bool   `json:"ok"`
	ExpiresAt uint64 `json:"expires_at"`
}

type TrafficReport struct {
	Name string `json:"name"`
	Up   uint64 `json:"up"`
	Down uint64 `json:"down"`
}

type TcpMapped struct {
	Name      string `json:"name"`
	Addr      string `json:"addr"`
	LocalPort uint16 `json:"local_port"`
}

// PeerAddr is a peer-to-peer endpoint: its id (64 hex digits of the Ed25519
// public key) and transport addresses such as "ip:127.0.0.1:7842".
type PeerAddr struct {
	ID    string   `json:"id"`
	Addrs []string `json:"addrs"`
}

func (p PeerAddr) MarshalJSON() ([]byte, error) {
	type plain PeerAddr
	q := plain(p)
	if q.Addrs == nil {
		q.Addrs = []string{}
	}
	return json.Marshal(q)
}

type P2PAnnounce struct {
	Name      string   `json:"name"`
	Addr      PeerAddr `json:"addr"`
	LocalPort uint16   `json:"local_port"`
}

// P2PAnnounceResp is {"ok"|"name_taken"|"invalid_name": {"name": TEXT}},
// read as Status and Name.
type P2PAnnounceResp struct {
	Status string
	Name   string
}

func (r *P2PAnnounceResp) UnmarshalJSON(b []byte) error {
	var m map[string]struct {
		Name string `json:"name"`
	}
	if err := json.Unmarshal(b, &m); err != nil || len(m) != 1 {
		return fmt.Errorf("p2_p_announce_resp body %s is not a one-key object", b)
	}
	for k, v := range m {
		*r = P2PAnnounceResp{Status: k, Name: v.Name}
	}
	return nil
}

type P2PLookup struct {
	Account string `json:"account"`
	Name    string `json:"name"`
}

type P2PFound struct {
	Account   string   `json:"account"`
	Name      string   `json:"name"`
	OwnerName string   `json:"owner_name"`
	Addr      PeerAddr `json:"addr"`
	Token     []byte   `json:"token"`
}

// P2PAddrResp is "not_found" (Found nil) or {"found":{...}}.
type P2PAddrResp struct {
	Found *P2PFound
}

func (r *P2PAddrResp) UnmarshalJSON(b []byte) error {
	var s string
	if err := json.Unmarshal(b, &s); err == nil {
		if s != "not_found" {
			return fmt.Errorf("p2_p_addr: unknown variant %q", s)
		}
		*r = P2PAddrResp{}
		return nil
	}
	var obj struct {
		Found *P2PFound `json:"found"`
	}
	if err := json.Unmarshal(b, &obj); err != nil || obj.Found == nil {
		return fmt.Errorf("p2_p_addr body %s is neither not_found nor {\"found\":...}", b)
	}
	*r = P2PAddrResp{Found: obj.Found}
	return nil
}

type P2PList struct {
	ID      uint64 `json:"id"`
	Account string `json:"account"`
}

type P2PListResp struct {
	ID    uint64   `json:"id"`
	Names []string `json:"names"`
}

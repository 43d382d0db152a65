package agent

import (
	"encoding/binary"
	"errors"
	"fmt"
	"io"

	"github.com/fxamacker/cbor/v2"
)

// LoginTag starts every login payload.
const LoginTag = "norvik-login-v1"

// LoginSigningBytes is the 87-byte payload an agent signs to answer an
// auth_challenge: the tag, the nonce, the server id, then ts big-endian.
func LoginSigningBytes(nonce, serverID [32]byte, ts uint64) []byte {
	b := make([]byte, 0, len(LoginTag)+32+32+8)
	b = append(b, LoginTag...)
	b = append(b, nonce[:]...)
	b = append(b, serverID[:]...)
	return binary.BigEndian.AppendUint64(b, ts)
}

// Signalling frame types and auth statuses.
const (
	SignalAuth     = "auth"
	SignalAuthResp = "auth_resp"
	SignalPing     = "ping"
	SignalPong     = "pong"

	StatusOk                 = "ok"
	StatusBadSession         = "bad_session"
	StatusTooManyConnections = "too_many_connections"
	StatusInternal           = "internal"
)

// MaxSignalFrameBytes bounds the CBOR payload of one signalling frame.
const MaxSignalFrameBytes = 65536

// AuthRequest is the body of the agent's "auth" frame.
type AuthRequest struct {
	Session         []byte `cbor:"session"`
	AgentMaxStreams uint32 `cbor:"agent_max_streams"`
}

type authResponse struct {
	Status string `cbor:"status"`
}

type signalEnvelope struct {
	Type string `cbor:"type"`
	Data any    `cbor:"data,omitempty"`
}

// EncodeAuth is the CBOR payload of an "auth" frame.
func EncodeAuth(session []byte, maxStreams uint32) []byte {
	if session == nil {
		session = []byte{}
	}
	return mustCBOR(signalEnvelope{Type: SignalAuth, Data: AuthRequest{Session: session, AgentMaxStreams: maxStreams}})
}

// EncodeAuthResp is the CBOR payload of an "auth_resp" frame (the server's
// side, for tests that play the server).
func EncodeAuthResp(status string) []byte {
	return mustCBOR(signalEnvelope{Type: SignalAuthResp, Data: authResponse{Status: status}})
}

// EncodeSignal is the payload of a frame without a body ("ping", "pong").
func EncodeSignal(typ string) []byte { return mustCBOR(signalEnvelope{Type: typ}) }

func mustCBOR(v any) []byte {
	b, err := cbor.Marshal(v)
	if err != nil {
		panic(err)
	}
	return b
}

// Signal is a decoded signalling frame; Status is set for "auth_resp", Auth
// for "auth".
type Signal struct {
	Type   string
	Status string
	Auth   *AuthRequest
}

// DecodeSignal reads one CBOR payload.
func DecodeSignal(payload []byte) (Signal, error) {
	var env struct {
		Type string          `cbor:"type"`
		Data cbor.RawMessage `cbor:"data"`
	}
	if err := cbor.Unmarshal(payload, &env); err != nil {
		return Signal{}, fmt.Errorf("signalling frame % x: %w", payload, err)
	}
	s := Signal{Type: env.Type}
	switch env.Type {
	case SignalAuthResp:
		var r authResponse
		if err := cbor.Unmarshal(env.Data, &r); err != nil {
			return s, fmt.Errorf("auth_resp body: %w", err)
		}
		s.Status = r.Status
	case SignalAuth:
		s.Auth = &AuthRequest{}
		if err := cbor.Unmarshal(env.Data, s.Auth); err != nil {
			return s, fmt.Errorf("auth body: %w", err)
		}
	}
	return s, nil
}

// WriteSignalFrame writes the 4-byte big-endian length and payload in one write.
func WriteSignalFrame(w io.Writer, payload []byte) error {
	b := make([]byte, 4, 4+len(payload))
	binary.BigEndian.PutUint32(b, uint32(len(payload)))
	_, err := w.Write(append(b, payload...))
	return err
}

// ReadSignalFrame reads one length-prefixed payload, refusing lengths above
// MaxSignalFrameBytes.
func ReadSignalFrame(r io.Reader) ([]byte, error) {
	var hdr [4]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(hdr[:])
	if n > MaxSignalFrameBytes {
		return nil, fmt.Errorf("signalling frame of %d bytes exceeds %d", n, MaxSignalFrameBytes)
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(r, payload); err != nil {
		return nil, fmt.Errorf("signalling frame cut short: %w", err)
	}
	return payload, nil
}

// MaxServiceName bounds the service name of a stream target header.
const MaxServiceName = 256

// WriteTargetHeader writes the stream target header: the name's length as
// 2 bytes big-endian, then the name.
func WriteTargetHeader(w io.Writer, name string) error {
	if len(name) > MaxServiceName {
		return fmt.Errorf("service name too long (%d bytes)", len(name))
	}
	b := binary.BigEndian.AppendUint16(make([]byte, 0, 2+len(name)), uint16(len(name)))
	_, err := w.Write(append(b, name...))
	return err
}

// ErrTargetTooLong is returned for a header announcing more than
// MaxServiceName bytes.
var ErrTargetTooLong = errors.New("stream target header names more than 256 bytes")

// ReadTargetHeader reads the stream target header and returns the service name.
func ReadTargetHeader(r io.Reader) (string, error) {
	var hdr [2]byte
	if _, err := io.ReadFull(r, hdr[:]); err != nil {
		return "", fmt.Errorf("stream target header: %w", err)
	}
	n := binary.BigEndian.Uint16(hdr[:])
	if n > MaxServiceName {
		return "", fmt.Errorf("%w: %d", ErrTargetTooLong, n)
	}
	name := make([]byte, n)
	if _, err := io.ReadFull(r, name); err != nil {
		return "", fmt.Errorf("stream target header name: %w", err)
	}
	return string(name), nil
}

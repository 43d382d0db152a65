package e2e

import (
	"bytes"
	"encoding/binary"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"strings"
	"testing"

	"github.com/fxamacker/cbor/v2"
)

// Signalling frames as an agent writes them with a general CBOR library.
type authRequest struct {
	Session         []byte `cbor:"session"`
	AgentMaxStreams uint32 `cbor:"agent_max_streams"`
}

type authResponse struct {
	Status string `cbor:"status"`
}

type signalFrame struct {
	Type string      `cbor:"type"`
	Data interface{} `cbor:"data,omitempty"`
}

// signalTool is the C++ test peer built beside the server, under NORVIK_BUILD_DIR.
func signalTool(t *testing.T) string {
	t.Helper()
	dir := os.Getenv("NORVIK_BUILD_DIR")
	if dir == "" {
		t.Fatal("NORVIK_BUILD_DIR is not set; run the tests through scripts/test")
	}
	return filepath.Join(dir, "protocol", "norvik-signal-tool")
}

func runSignalTool(t *testing.T, mode string, input []byte) []byte {
	t.Helper()
	cmd := exec.Command(signalTool(t), mode)
	cmd.Stdin = bytes.NewReader(input)
	var stderr bytes.Buffer
	cmd.Stderr = &stderr
	out, err := cmd.Output()
	if err != nil {
		t.Fatalf("signal tool %s: %v: %s", mode, err, stderr.String())
	}
	return out
}

func frameBytes(t *testing.T, payload []byte) []byte {
	t.Helper()
	out := make([]byte, 4, 4+len(payload))
	binary.BigEndian.PutUint32(out, uint32(len(payload)))
	return append(out, payload...)
}

func mustMarshal(t *testing.T, v interface{}) []byte {
	t.Helper()
	b, err := cbor.Marshal(v)
	if err != nil {
		t.Fatal(err)
	}
	return b
}

func TestSignalFramesFromGoDecode(t *testing.T) {
	session := bytes.Repeat([]byte{0xab}, 32)
	cases := []struct {
		name  string
		value interface{}
		want  string
	}{
		{"ping", signalFrame{Type: "ping"}, "ping"},
		{"pong", signalFrame{Type: "pong"}, "pong"},
		{"auth", signalFrame{"auth", authRequest{session, 64}},
			"auth " + strings.Repeat("ab", 32) + " 64"},
		{"auth max streams", signalFrame{"auth", authRequest{[]byte{1}, 4294967295}},
			"auth 01 4294967295"},
		{"auth_resp", signalFrame{"auth_resp", authResponse{"too_many_connections"}},
			"auth_resp too_many_connections"},
		{"data before type", map[string]interface{}{
			"data": map[string]interface{}{"status": "bad_session"}, "type": "auth_resp"},
			"auth_resp bad_session"},
		{"session as text", map[string]interface{}{"type": "auth",
			"data": map[string]interface{}{"session": "tok", "agent_max_streams": 2}},
			"auth 746f6b 2"},
		{"unknown type", map[string]interface{}{"type": "hello"}, "unknown"},
		{"busy", signalFrame{"auth_resp", authResponse{"busy"}},
			"error cbor decode: unknown variant `busy`, expected one of `ok`, `bad_session`, " +
				"`too_many_connections`, `internal`"},
	}
	var stream []byte
	var want []string
	for _, c := range cases {
		stream = append(stream, frameBytes(t, mustMarshal(t, c.value))...)
		want = append(want, c.want)
	}
	want = append(want, "end")
	got := strings.Split(strings.TrimSpace(string(runSignalTool(t, "decode", stream))), "\n")
	if !reflect.DeepEqual(got, want) {
		t.Fatalf("decoded\n%s\nwant\n%s", strings.Join(got, "\n"), strings.Join(want, "\n"))
	}
}

func TestSignalFramesToGoDecode(t *testing.T) {
	session := bytes.Repeat([]byte{0x11}, 32)
	lines := []string{"ping", "pong", "auth " + strings.Repeat("11", 32) + " 64",
		"auth_resp ok", "auth_resp internal"}
	wants := []signalFrame{
		{Type: "ping"}, {Type: "pong"},
		{"auth", authRequest{session, 64}},
		{"auth_resp", authResponse{"ok"}},
		{"auth_resp", authResponse{"internal"}},
	}
	out := runSignalTool(t, "encode", []byte(strings.Join(lines, "\n")+"\n"))
	for i, want := range wants {
		if len(out) < 4 {
			t.Fatalf("frame %d: stream ends early", i)
		}
		n := binary.BigEndian.Uint32(out)
		payload := out[4 : 4+n]
		out = out[4+n:]
		// The payload is byte for byte what Go writes for the same struct (field order, shortest
		// heads, definite lengths, a byte string for the session).
		if exp := mustMarshal(t, want); !bytes.Equal(payload, exp) {
			t.Errorf("frame %d: payload %x, Go writes %x", i, payload, exp)
		}
		var generic map[string]interface{}
		if err := cbor.Unmarshal(payload, &generic); err != nil {
			t.Fatalf("frame %d: %v", i, err)
		}
		if generic["type"] != want.Type {
			t.Errorf("frame %d: type %v, want %s", i, generic["type"], want.Type)
		}
		if want.Type == "auth" {
			var frame struct {
				Data authRequest `cbor:"data"`
			}
			if err := cbor.Unmarshal(payload, &frame); err != nil {
				t.Fatal(err)
			}
			if !bytes.Equal(frame.Data.Session, session) || frame.Data.AgentMaxStreams != 64 {
				t.Errorf("auth body %+v", frame.Data)
			}
		}
	}
	if len(out) != 0 {
		t.Fatalf("%d bytes left after the frames", len(out))
	}
}

package e2e

import (
	"bufio"
	"bytes"
	"encoding/json"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"strings"
	"testing"

	"norvik/tests/agent"
)

// Every control frame body as Go's encoding/json writes it must decode on our side, and our
// encoding of it must read back in Go as the same JSON value.
func TestFramesInteroperateWithGoJSON(t *testing.T) {
	str := func(s string) *string { return &s }
	port := uint16(18001)
	var nonce, serverID [32]byte
	for i := range nonce {
		nonce[i], serverID[i] = byte(i), byte(255-i)
	}
	key := strings.Repeat("3b", 32)
	peer := agent.PeerAddr{ID: "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
		Addrs: []string{"relay:https://relay.example/", "ip:127.0.0.1:7842"}} // in set order
	bodies := []struct {
		typ  string
		body any
	}{
		{agent.TypeHello, agent.ClientHello{ClientKind: "agent", Method: "keypair", PublicKey: &key,
			Session: []byte{1, 2, 3}, DisplayName: str("Alice")}},
		{agent.TypeHello, agent.ClientHello{ClientKind: "lookup", Method: "keypair"}},
		{agent.TypeServerHello, agent.ServerHello{Success: &agent.ServerHelloSuccess{AgentID: "000000042",
			DataAddr: str("0.0.0.0:9008")}}},
		{agent.TypeServerHello, agent.ServerHello{Error: str("no")}},
		{agent.TypePing, nil},
		{agent.TypePong, nil},
		{agent.TypeAuthChallenge, agent.AuthChallenge{Nonce: nonce, ServerID: serverID, TS: 1767139200}},
		{agent.TypeAuthResponse, agent.AuthResponse{Signature: bytes.Repeat([]byte{7}, 64)}},
		{agent.TypeAuthOk, agent.AuthOk{Account: "000000042", Session: bytes.Repeat([]byte{9}, 32),
			ExpiresAt: 1767182400, DisplayName: "Alice"}},
		{agent.TypeAuthError, json.RawMessage(`"bad_signature"`)},
		{agent.TypeAuthError, json.RawMessage(`{"error":"database is locked"}`)},
		{agent.TypeTunnelPublish, agent.TunnelPublish{ID: 1, Kind: "http", Target: "web", Name: str("demo")}},
		{agent.TypeTunnelPublish, agent.TunnelPublish{ID: 2, Kind: "tcp", Target: "ssh", RemotePort: &port}},
		{agent.TypeTunnelResp, agent.TunnelResp{ID: 1, Kind: "http", SubDomain: "demo", Hostname: "demo.example"}},
		{agent.TypeTunnelResp, agent.TunnelResp{ID: 2, Kind: "tcp", Port: 18001}},
		{agent.TypeTunnelResp, agent.TunnelResp{ID: 3, Kind: "name_taken"}},
		{agent.TypeTunnelResp, agent.TunnelResp{ID: 4, Kind: "error", Message: "p2p tunnels use p2p_announce"}},
		{agent.TypeTunnelClose, agent.TunnelClose{Kind: "tcp", Key: "18001"}},
		{agent.TypeTokenCheck, agent.TokenCheck{ID: 5, Account: "000000042", Name: "cam", Token: []byte("secret")}},
		{agent.TypeTokenCheckResp, agent.TokenCheckResp{ID: 5, OK: true, ExpiresAt: 1767139500}},
		{agent.TypeTraffic, agent.TrafficReport{Name: "cam", Up: 1 << 40, Down: 18446744073709551615}},
		{agent.TypeTcpMapped, agent.TcpMapped{Name: "cam", Addr: "[::1]:5000", LocalPort: 22}},
		{agent.TypeP2PAnnounce, agent.P2PAnnounce{Name: "cam", Addr: peer, LocalPort: 554}},
		{agent.TypeP2PAnnounceResp, json.RawMessage(`{"name_taken":{"name":"cam"}}`)},
		{agent.TypeP2PLookup, agent.P2PLookup{Account: "000000042", Name: "cam"}},
		{agent.TypeP2PAddr, json.RawMessage(`"not_found"`)},
		{agent.TypeP2PAddr, map[string]any{"found": agent.P2PFound{Account: "000000042", Name: "cam",
			OwnerName: "Alice", Addr: peer, Token: []byte{1}}}},
		{agent.TypeP2PList, agent.P2PList{ID: 6, Account: "000000042"}},
		{agent.TypeP2PListResp, agent.P2PListResp{ID: 6, Names: []string{"cam", "nas"}}},
	}
	var input bytes.Buffer
	var sent [][]byte
	for _, b := range bodies {
		f, err := agent.NewFrame(b.typ, b.body)
		if err != nil {
			t.Fatal(err)
		}
		line, err := json.Marshal(f)
		if err != nil {
			t.Fatal(err)
		}
		sent = append(sent, line)
		input.Write(line)
		input.WriteByte('\n')
	}

	cmd := exec.Command(filepath.Join(buildDir(t), "protocol", "norvik-frame-tool"))
	cmd.Stdin = &input
	out, err := cmd.Output()
	if err != nil {
		t.Fatal(err)
	}
	scanner := bufio.NewScanner(bytes.NewReader(out))
	scanner.Buffer(make([]byte, 1<<20), 1<<20)
	for i := 0; scanner.Scan(); i++ {
		line := scanner.Text()
		ours := strings.TrimPrefix(line, "ok ")
		if ours == line {
			t.Errorf("%s: %s", sent[i], line)
			continue
		}
		var want, got any
		json.Unmarshal(sent[i], &want)
		if err := json.Unmarshal([]byte(ours), &got); err != nil {
			t.Errorf("Go cannot read our %s: %v", ours, err)
			continue
		}
		if !reflect.DeepEqual(dropNulls(want), dropNulls(got)) {
			t.Errorf("round trip changed the frame:\n Go   %s\n ours %s", sent[i], ours)
		}
	}
}

// dropNulls removes object members whose value is null: we write absent optional values as
// null, Go leaves some out.
func dropNulls(v any) any {
	switch x := v.(type) {
	case map[string]any:
		out := map[string]any{}
		for k, e := range x {
			if e != nil {
				out[k] = dropNulls(e)
			}
		}
		return out
	case []any:
		for i := range x {
			x[i] = dropNulls(x[i])
		}
	}
	return v
}

func buildDir(t *testing.T) string {
	t.Helper()
	dir := os.Getenv("NORVIK_BUILD_DIR")
	if dir == "" {
		t.Fatal("NORVIK_BUILD_DIR is not set; run the tests through scripts/test")
	}
	return dir
}

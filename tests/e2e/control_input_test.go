package e2e

// How a logged-in agent's bytes may arrive: several messages in one segment, control frames
// between them, a message cut anywhere, a fragmented one. Every message is answered at once,
// whatever was read together with the one before it.

import (
	"encoding/binary"
	"encoding/json"
	"testing"
	"time"

	"norvik/tests/agent"
)

// clientFrame is one masked client frame.
func clientFrame(fin bool, opcode byte, payload []byte) []byte {
	b0 := opcode
	if fin {
		b0 |= 0x80
	}
	out := []byte{b0}
	switch n := len(payload); {
	case n < 126:
		out = append(out, 0x80|byte(n))
	default:
		out = append(out, 0x80|126, 0, 0)
		binary.BigEndian.PutUint16(out[2:], uint16(n))
	}
	mask := [4]byte{0x11, 0x22, 0x33, 0x44}
	out = append(out, mask[:]...)
	for i, c := range payload {
		out = append(out, c^mask[i%4])
	}
	return out
}

func listRequest(t *testing.T, id uint64) []byte {
	t.Helper()
	f, err := agent.NewFrame(agent.TypeP2PList, agent.P2PList{ID: id, Account: "nobody"})
	if err != nil {
		t.Fatal(err)
	}
	raw, err := json.Marshal(f)
	if err != nil {
		t.Fatal(err)
	}
	return raw
}

func TestControlAnswersEveryMessageHoweverItArrives(t *testing.T) {
	t.Parallel()
	s := startTestServer(t, serverOptions{})
	const (
		text = 0x1
		cont = 0x0
		ping = 0x9
		pong = 0xA
	)
	var id uint64 = 100
	type step struct {
		bytes []byte
		pause bool // wait before the next write, so that the server reads this one alone
	}
	cases := []struct {
		name  string
		steps func(list func() []byte) []step
		lists int
	}{
		{"three messages in one write", func(list func() []byte) []step {
			var b []byte
			for i := 0; i < 3; i++ {
				b = append(b, clientFrame(true, text, list())...)
			}
			return []step{{b, false}}
		}, 3},
		{"a ping and a pong between two messages", func(list func() []byte) []step {
			b := clientFrame(true, text, list())
			b = append(b, clientFrame(true, ping, []byte("p"))...)
			b = append(b, clientFrame(true, pong, nil)...)
			b = append(b, clientFrame(true, text, list())...)
			return []step{{b, false}}
		}, 2},
		{"a message, then the first byte of the next", func(list func() []byte) []step {
			first, second := clientFrame(true, text, list()), clientFrame(true, text, list())
			return []step{{append(first, second[0]), true}, {second[1:], false}}
		}, 2},
		{"a message, then half of the next one's payload", func(list func() []byte) []step {
			first, second := clientFrame(true, text, list()), clientFrame(true, text, list())
			cut := len(second) - 10
			return []step{{append(first, second[:cut]...), true}, {second[cut:], false}}
		}, 2},
		{"a fragmented message with a ping inside, then another", func(list func() []byte) []step {
			m := list()
			b := clientFrame(false, text, m[:5])
			b = append(b, clientFrame(true, ping, nil)...)
			b = append(b, clientFrame(true, cont, m[5:])...)
			return []step{{b, true}, {clientFrame(true, text, list()), false}}
		}, 2},
		{"a ping alone, then a message", func(list func() []byte) []step {
			return []step{{clientFrame(true, ping, nil), true}, {clientFrame(true, text, list()), false}}
		}, 1},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			c, _ := s.loginAgent(t)
			first := id + 1
			steps := tc.steps(func() []byte {
				id++
				return listRequest(t, id)
			})
			conn := c.Conn.UnderlyingConn()
			for _, st := range steps {
				conn.SetWriteDeadline(time.Now().Add(5 * time.Second))
				if _, err := conn.Write(st.bytes); err != nil {
					t.Fatal(err)
				}
				if st.pause {
					time.Sleep(200 * time.Millisecond)
				}
			}
			for i := 0; i < tc.lists; i++ {
				var r agent.P2PListResp
				if err := c.Expect(agent.TypeP2PListResp, &r); err != nil {
					t.Fatalf("answer %d of %d: %v", i+1, tc.lists, err)
				}
				if want := first + uint64(i); r.ID != want {
					t.Fatalf("answer %d has id %d, want %d", i+1, r.ID, want)
				}
			}
		})
	}
}

package e2e

// The control messages being received share one budget of 32 MiB across all connections: a large
// message waits for room, and one that waits too long ends its connection, while small messages
// never wait.

import (
	"strings"
	"sync"
	"testing"
	"time"

	"norvik/tests/agent"
)

func TestControlReceiveBudget(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	bystander, _ := s.loginAgent(t)
	large := func(size int) string {
		return `{"type":"ping","x":"` + strings.Repeat("a", size-22) + `"}`
	}

	t.Run("four 16 MiB messages at once wait their turn", func(t *testing.T) {
		var wg sync.WaitGroup
		errs := make(chan error, 4)
		for i := 0; i < 4; i++ {
			c, _ := s.loginAgent(t)
			wg.Add(1)
			go func() {
				defer wg.Done()
				if err := c.SendText(large(16 << 20)); err != nil {
					errs <- err
					return
				}
				_, err := c.List("after")
				errs <- err
			}()
		}
		wg.Wait()
		close(errs)
		for err := range errs {
			if err != nil {
				t.Fatal(err)
			}
		}
		stillWorks(t, s, bystander)
	})

	t.Run("a message that finds no room in time is dropped", func(t *testing.T) {
		// Two peers each hold a 16 MiB message one byte short of its end: the budget is full.
		var holders []*agent.Control
		for i := 0; i < 2; i++ {
			c, _ := s.loginAgent(t)
			raw := c.Conn.UnderlyingConn()
			if _, err := raw.Write(append(rawFrameHeader(16<<20), make([]byte, 16<<20-1)...)); err != nil {
				t.Fatal(err)
			}
			holders = append(holders, c)
		}
		time.Sleep(time.Second)
		late, _ := s.loginAgent(t)
		if err := late.SendText(large(1 << 20)); err != nil {
			t.Fatal(err)
		}
		stillWorks(t, s, bystander)
		if got, err := late.WaitClosed(15 * time.Second); err != nil || len(got) != 0 {
			t.Fatalf("want the late peer closed without an answer: %d messages, %v", len(got), err)
		}
		s.waitForOutput(t, "message found no room in the shared receive budget in time")
		stillWorks(t, s, bystander)

		// Once the holders are gone, their room is free again.
		for _, c := range holders {
			c.Close()
		}
		next, _ := s.loginAgent(t)
		if err := next.SendText(large(1 << 20)); err != nil {
			t.Fatal(err)
		}
		barrier(t, next)
	})
}

package e2e

import (
	"fmt"
	"io"
	"net"
	"strings"
	"syscall"
	"testing"
	"time"

	"norvik/tests/agent"
)

// SIGTERM and SIGINT shut the server down: the listeners close, open connections (the agent's
// control and data connections, a public connection through a TCP tunnel) are closed, the log
// lines queued just before the signal are written, and the process exits 0.
func TestShutdownOnSignal(t *testing.T) {
	for _, sig := range []syscall.Signal{syscall.SIGTERM, syscall.SIGINT} {
		sig := sig
		t.Run(sig.String(), func(t *testing.T) {
			t.Parallel()
			s := startTestServer(t, serverOptions{})
			conn, login := s.loginAgent(t)
			tunnel, err := conn.PublishTCP(0, "echo")
			if err != nil || tunnel.Kind != "tcp" {
				t.Fatalf("publish: %+v, %v", tunnel, err)
			}
			d := s.connectData(t, login)
			d.Fwd.Handle("echo", startTCPEcho(t))
			s.waitForOutput(t, "data connection established")

			public, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", tunnel.Port), 5*time.Second)
			if err != nil {
				t.Fatal(err)
			}
			defer public.Close()
			public.SetDeadline(time.Now().Add(15 * time.Second))
			if _, err := public.Write([]byte("ping")); err != nil {
				t.Fatal(err)
			}
			echo := make([]byte, 4)
			if _, err := io.ReadFull(public, echo); err != nil || string(echo) != "ping" {
				t.Fatalf("echo through the tunnel: %q, %v", echo, err)
			}

			// Idle connections to the ingress and to the dashboard (after one request).
			idle := []net.Conn{}
			for _, addr := range []string{s.IngressAddr, s.ControlAddr} {
				c, err := net.DialTimeout("tcp", addr, 5*time.Second)
				if err != nil {
					t.Fatal(err)
				}
				defer c.Close()
				idle = append(idle, c)
			}
			fmt.Fprintf(idle[1], "GET /api/healthz HTTP/1.1\r\nHost: x\r\n\r\n")
			if _, err := io.ReadFull(idle[1], make([]byte, 12)); err != nil {
				t.Fatal(err)
			}

			// A burst of log lines: the answer to the request after them means the server has
			// logged every one (frames are handled in order); the signal follows at once.
			const marks = 300
			for i := 0; i < marks; i++ {
				if err := conn.SendText(fmt.Sprintf(`{"type":"mark_%04d","data":null}`, i)); err != nil {
					t.Fatal(err)
				}
			}
			if _, err := conn.List(login.Account); err != nil {
				t.Fatal(err)
			}
			sent := time.Now()
			if err := s.cmd.Process.Signal(sig); err != nil {
				t.Fatal(err)
			}

			select {
			case <-s.exited:
			case <-time.After(10 * time.Second):
				t.Fatalf("still running 10 s after %v", sig)
			}
			if code := s.cmd.ProcessState.ExitCode(); code != 0 {
				t.Fatalf("exit status %v after %v, want 0", s.cmd.ProcessState, sig)
			}
			t.Logf("exited %v after the signal", time.Since(sent).Round(time.Millisecond))

			out := s.Output()
			if !strings.Contains(out, "INFO norvik_server: signal received in task, starting graceful shutdown") {
				t.Fatalf("no shutdown line")
			}
			for i := 0; i < marks; i++ {
				if mark := fmt.Sprintf("mark_%04d", i); !strings.Contains(out, mark) {
					t.Fatalf("the log line of %s, written before the signal, is missing", mark)
				}
			}

			// Every connection ended on its own, before the grace ran out: the agent's session
			// went through its usual end.
			if strings.Contains(out, "still running after the shutdown grace") {
				t.Errorf("connections had to be closed with the runtime:\n%s", out)
			}
			if !strings.Contains(out, "agent disconnected agent_id="+login.AgentID) {
				t.Errorf("the agent's session did not end")
			}

			// Nothing is left open.
			if n, err := public.Read(echo); err == nil {
				t.Fatalf("public connection still open after exit (read %d bytes)", n)
			}
			if _, err := conn.WaitClosed(2 * time.Second); err != nil {
				t.Fatalf("control connection: %v", err)
			}
			for _, addr := range []string{s.ControlAddr, s.IngressAddr, s.DataAddr,
				fmt.Sprintf("127.0.0.1:%d", tunnel.Port)} {
				if c, err := net.DialTimeout("tcp", addr, time.Second); err == nil {
					c.Close()
					t.Errorf("%s still accepts after exit", addr)
				}
			}
		})
	}
}

// A connection that does not end in time: a login (on the control channel, or on a data
// connection with a session token) waits on the account store, which another process holds locked
// for longer than the shutdown's grace. The shutdown waits the grace for it; after one signal the
// server closes what is left and still exits 0; a second signal ends it at once, by that signal.
func TestShutdownWithAConnectionThatDoesNotEnd(t *testing.T) {
	cases := []struct {
		name   string
		data   bool           // the login waiting on the store is a data connection's
		second syscall.Signal // 0: none
	}{
		{"one signal: exit 0 after the grace", false, 0},
		{"a second signal ends the process", false, syscall.SIGINT},
		{"a data login: exit 0 after the grace", true, 0},
	}
	for _, tc := range cases {
		tc := tc
		t.Run(tc.name, func(t *testing.T) {
			t.Parallel()
			s := startTestServer(t, serverOptions{})
			if tc.data {
				_, login := s.loginAgent(t)
				s.lockStore(t)
				go func() {
					if d, err := agent.ConnectData(s.DataAddr, login.Session); err == nil {
						d.Close()
					}
				}()
			} else {
				s.lockStore(t)
				c := s.dialAgent(t, agent.NewKey(), agent.ControlOptions{Timeout: 15 * time.Second})
				go c.LoginKeyPair()
			}
			time.Sleep(500 * time.Millisecond) // the login now waits on the store (for 5 s)

			if err := s.cmd.Process.Signal(syscall.SIGTERM); err != nil {
				t.Fatal(err)
			}
			s.waitForOutput(t, "starting graceful shutdown")
			if tc.second != 0 {
				if err := s.cmd.Process.Signal(tc.second); err != nil {
					t.Fatal(err)
				}
			}
			select {
			case <-s.exited:
			case <-time.After(10 * time.Second):
				t.Fatal("still running 10 s after the signal")
			}
			status := s.cmd.ProcessState.Sys().(syscall.WaitStatus)
			if tc.second != 0 {
				if !status.Signaled() || status.Signal() != tc.second {
					t.Fatalf("ended with %v, want death by %v", s.cmd.ProcessState, tc.second)
				}
				return
			}
			if status.ExitStatus() != 0 {
				t.Fatalf("ended with %v, want exit 0", s.cmd.ProcessState)
			}
			if !strings.Contains(s.Output(), "still running after the shutdown grace") {
				t.Fatalf("the login did not outlast the grace:\n%s", s.Output())
			}
		})
	}
}

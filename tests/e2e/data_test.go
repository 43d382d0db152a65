package e2e

import (
	"errors"
	"io"
	"net"
	"testing"
	"time"

	"github.com/hashicorp/yamux"

	"norvik/tests/agent"
)

// The data-plane tests log agents in through the control channel.

// waitSessionClosed reports whether the agent's yamux session ends within 10 s.
func waitSessionClosed(sess *yamux.Session) bool {
	select {
	case <-sess.CloseChan():
		return true
	case <-time.After(10 * time.Second):
		return false
	}
}

// expectSignallingEnd checks that the server has ended the signalling stream
// (a clean end: the reply before it is never cut off).
func expectSignallingEnd(t *testing.T, d *agent.Data) {
	t.Helper()
	if _, err := d.RecvSignal(10 * time.Second); !errors.Is(err, io.EOF) {
		t.Errorf("signalling stream after the reply: %v, want EOF", err)
	}
}

// A refused login ends the signalling stream after its reply, then the
// connection; a refused second connection leaves the first alone.
func TestDataRefusalsCloseTheirConnections(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	_, login := s.loginAgent(t)
	first, err := agent.DialData(s.DataAddr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { first.Close() })
	if status, err := first.Auth(login.Session, agent.DefaultMaxStreams); err != nil || status != agent.StatusOk {
		t.Fatalf("first login: %q, %v", status, err)
	}
	s.waitForOutput(t, "data connection established")

	cases := []struct {
		name    string
		payload []byte
		want    string
		logged  string
	}{
		{"ping first", agent.EncodeSignal(agent.SignalPing), agent.StatusBadSession,
			"expected auth as the first signalling frame, got Known(Ping)"},
		{"second connection", agent.EncodeAuth(login.Session, agent.DefaultMaxStreams),
			agent.StatusTooManyConnections, "agent already has a data connection, refusing another"},
	}
	for _, c := range cases {
		d, err := agent.DialData(s.DataAddr)
		if err != nil {
			t.Fatal(err)
		}
		t.Cleanup(func() { d.Close() })
		if err := d.SendSignal(c.payload); err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		reply, err := d.RecvSignal(10 * time.Second)
		if err != nil || reply.Type != agent.SignalAuthResp || reply.Status != c.want {
			t.Errorf("%s: reply %+v, %v; want %s", c.name, reply, err, c.want)
		}
		expectSignallingEnd(t, d)
		s.waitForOutput(t, c.logged)
		if !waitSessionClosed(d.Session) {
			t.Errorf("%s: the refused connection stayed open", c.name)
		}
	}

	// The first connection still answers on its signalling stream.
	if err := first.SendSignal(agent.EncodeSignal(agent.SignalPing)); err != nil {
		t.Fatal(err)
	}
	if reply, err := first.RecvSignal(10 * time.Second); err != nil || reply.Type != agent.SignalPong {
		t.Errorf("first connection after the refusals: %+v, %v; want pong", reply, err)
	}
}

// Each way an agent breaks the rules or ends its signalling ends the whole
// data connection.
func TestDataConnectionEnds(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	cases := []struct {
		name   string
		act    func(t *testing.T) *yamux.Session
		logged string
	}{
		{"no signalling stream", func(t *testing.T) *yamux.Session {
			conn, err := net.Dial("tcp", s.DataAddr)
			if err != nil {
				t.Fatal(err)
			}
			sess, err := yamux.Client(conn, agent.YamuxConfig())
			if err != nil {
				t.Fatal(err)
			}
			t.Cleanup(func() { sess.Close() })
			return sess
		}, "no signalling stream within 5s, closing"},
		{"second stream after login", func(t *testing.T) *yamux.Session {
			_, login := s.loginAgent(t)
			d := s.connectData(t, login)
			d.Session.OpenStream() // may fail once the server has closed the session
			return d.Session
		}, "agent opened a second stream; closing data connection"},
		{"signalling stream closed", func(t *testing.T) *yamux.Session {
			_, login := s.loginAgent(t)
			d := s.connectData(t, login)
			d.Signal.Close()
			return d.Session
		}, "data connection signalling ended"},
	}
	for _, c := range cases {
		sess := c.act(t)
		if !waitSessionClosed(sess) {
			t.Errorf("%s: the server kept the connection", c.name)
		}
		s.waitForOutput(t, c.logged)
	}
}

// When the agent's control session ends, its data connection goes with it,
// and the agent's next data connection takes the free place.
func TestDataReconnectAfterControlSessionEnds(t *testing.T) {
	s := startTestServer(t, serverOptions{})
	control, login := s.loginAgent(t)
	older := s.connectData(t, login)
	s.waitForOutput(t, "data connection established")
	control.Close()
	if !waitSessionClosed(older.Session) {
		t.Fatal("the data connection outlived its control session")
	}

	again := s.dialAgent(t, nil, agent.ControlOptions{})
	if _, err := again.LoginSession(login.Session); err != nil {
		t.Fatal(err)
	}
	s.connectData(t, login)
	// The newer connection holds the agent's place: a third is refused.
	third, err := agent.DialData(s.DataAddr)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { third.Close() })
	if status, err := third.Auth(login.Session, agent.DefaultMaxStreams); err != nil || status != agent.StatusTooManyConnections {
		t.Errorf("third connection: %q, %v; want %s", status, err, agent.StatusTooManyConnections)
	}
}

package agent

import (
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// DefaultMaxStreams is the agent_max_streams the helpers announce.
const DefaultMaxStreams = 64

// YamuxConfig is the client configuration the agent uses: defaults with the
// library's logging discarded.
func YamuxConfig() *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	return cfg
}

// Data is one data connection: a TCP connection running a yamux client
// session whose first stream is the signalling stream.
type Data struct {
	Conn    net.Conn
	Session *yamux.Session
	Signal  *yamux.Stream
	Fwd     *Forwarder
	Timeout time.Duration

	sigMu   sync.Mutex // serialises writes on Signal
	wg      sync.WaitGroup
	closeMu sync.Once
}

// DialData connects to the data address, starts the yamux client session and
// opens the signalling stream. Nothing is sent on it yet.
func DialData(addr string) (*Data, error) { return DialDataFrom(addr, nil) }

// DialDataFrom is DialData from the local address source (see DialerFrom).
func DialDataFrom(addr string, source net.IP) (*Data, error) {
	conn, err := DialerFrom(source).Dial("tcp", addr)
	if err != nil {
		return nil, fmt.Errorf("dial data %s: %w", addr, err)
	}
	sess, err := yamux.Client(conn, YamuxConfig())
	if err != nil {
		conn.Close()
		return nil, err
	}
	sig, err := sess.OpenStream()
	if err != nil {
		sess.Close()
		return nil, fmt.Errorf("open signalling stream: %w", err)
	}
	return &Data{Conn: conn, Session: sess, Signal: sig, Fwd: NewForwarder(), Timeout: DefaultTimeout}, nil
}

// SendSignal writes one signalling frame holding payload.
func (d *Data) SendSignal(payload []byte) error {
	d.sigMu.Lock()
	defer d.sigMu.Unlock()
	d.Signal.SetWriteDeadline(time.Now().Add(d.Timeout))
	return WriteSignalFrame(d.Signal, payload)
}

// RecvSignal waits at most timeout for the next signalling frame.
func (d *Data) RecvSignal(timeout time.Duration) (Signal, error) {
	d.Signal.SetReadDeadline(time.Now().Add(timeout))
	defer d.Signal.SetReadDeadline(time.Time{})
	payload, err := ReadSignalFrame(d.Signal)
	if err != nil {
		return Signal{}, err
	}
	return DecodeSignal(payload)
}

// Auth sends the auth frame and returns the status of the server's answer.
func (d *Data) Auth(session []byte, maxStreams uint32) (string, error) {
	if err := d.SendSignal(EncodeAuth(session, maxStreams)); err != nil {
		return "", fmt.Errorf("send auth: %w", err)
	}
	s, err := d.RecvSignal(d.Timeout)
	if err != nil {
		return "", fmt.Errorf("waiting for auth_resp: %w", err)
	}
	if s.Type != SignalAuthResp {
		return "", fmt.Errorf("expected auth_resp, got %q", s.Type)
	}
	return s.Status, nil
}

// Run starts the agent's background work after a successful Auth: answering
// signalling pings with pongs, and accepting the server's streams and
// forwarding them through Fwd. Both stop when the connection ends.
func (d *Data) Run() {
	d.wg.Add(2)
	go func() {
		defer d.wg.Done()
		d.answerPings()
	}()
	go func() {
		defer d.wg.Done()
		d.Fwd.Serve(d.Session)
	}()
}

func (d *Data) answerPings() {
	for {
		payload, err := ReadSignalFrame(d.Signal)
		if err != nil {
			return
		}
		if s, err := DecodeSignal(payload); err == nil && s.Type == SignalPing {
			if d.SendSignal(EncodeSignal(SignalPong)) != nil {
				return
			}
		}
	}
}

// Close ends the session and the connection and waits for Run's goroutines
// and the forwarded streams.
func (d *Data) Close() error {
	var err error
	d.closeMu.Do(func() {
		err = d.Session.Close()
		d.Conn.Close()
		d.wg.Wait()
		d.Fwd.Wait()
	})
	return err
}

// ConnectData dials addr, logs in with session and, on "ok", starts Run.
// Any other status is an error naming it; the connection is then closed.
func ConnectData(addr string, session []byte) (*Data, error) {
	return ConnectDataFrom(addr, session, nil)
}

// ConnectDataFrom is ConnectData from the local address source (see DialerFrom).
func ConnectDataFrom(addr string, session []byte, source net.IP) (*Data, error) {
	d, err := DialDataFrom(addr, source)
	if err != nil {
		return nil, err
	}
	status, err := d.Auth(session, DefaultMaxStreams)
	if err == nil && status != StatusOk {
		err = fmt.Errorf("data login refused: %s", status)
	}
	if err != nil {
		d.Close()
		return nil, err
	}
	d.Run()
	return d, nil
}

// Forwarder maps service names (the stream target header) to local TCP
// addresses and copies each stream to a new connection there.
type Forwarder struct {
	// HeaderTimeout bounds the wait for a stream's target header.
	HeaderTimeout time.Duration

	mu       sync.Mutex
	services map[string]string
	open     map[net.Conn]struct{} // streams being forwarded
	wg       sync.WaitGroup
	// Errors receives one line per stream that could not be forwarded
	// (unknown service, header or dial failure); dropped when full.
	Errors chan error
}

func NewForwarder() *Forwarder {
	return &Forwarder{HeaderTimeout: DefaultTimeout, services: map[string]string{}, open: map[net.Conn]struct{}{}, Errors: make(chan error, 64)}
}

// Handle routes streams for service to the TCP address local.
func (f *Forwarder) Handle(service, local string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.services[service] = local
}

func (f *Forwarder) lookup(service string) (string, bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	a, ok := f.services[service]
	return a, ok
}

// Serve accepts streams until the session ends; each is forwarded on its own
// goroutine. When the session ends, every stream still being forwarded is
// closed, so no copy outlives its data connection.
func (f *Forwarder) Serve(sess *yamux.Session) {
	defer f.CloseAll()
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		f.wg.Add(1)
		go func() {
			defer f.wg.Done()
			if err := f.ServeStream(s); err != nil {
				f.report(err)
			}
		}()
	}
}

// CloseAll closes the local connections of all streams being forwarded.
func (f *Forwarder) CloseAll() {
	f.mu.Lock()
	defer f.mu.Unlock()
	for c := range f.open {
		c.Close()
	}
}

func (f *Forwarder) track(c net.Conn, on bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if on {
		f.open[c] = struct{}{}
	} else {
		delete(f.open, c)
	}
}

// Wait blocks until every forwarded stream has ended.
func (f *Forwarder) Wait() { f.wg.Wait() }

func (f *Forwarder) report(err error) {
	select {
	case f.Errors <- err:
	default:
	}
}

// ServeStream reads the target header of s, dials the service's local
// address and copies both ways with half-close: the end of the stream's data
// closes the local side for writing, and the end of the local side's data
// closes the stream (a yamux FIN). It returns when both directions are done.
func (f *Forwarder) ServeStream(s net.Conn) error {
	defer s.Close()
	s.SetReadDeadline(time.Now().Add(f.HeaderTimeout))
	name, err := ReadTargetHeader(s)
	s.SetReadDeadline(time.Time{})
	if err != nil {
		return err
	}
	addr, ok := f.lookup(name)
	if !ok {
		return fmt.Errorf("stream for unknown service %q", name)
	}
	local, err := net.DialTimeout("tcp", addr, DefaultTimeout)
	if err != nil {
		return fmt.Errorf("service %q: %w", name, err)
	}
	defer local.Close()
	f.track(local, true)
	defer f.track(local, false)
	return Pipe(s, local.(*net.TCPConn))
}

// closeWrite half-closes c when it can (TCP); a yamux stream's Close is its
// half-close: it sends FIN. (This yamux library ends reads of a stream that
// was closed locally once its buffered data is consumed, so data the server
// sends after the local service finished is not delivered.)
func closeWrite(c net.Conn) error {
	if hc, ok := c.(interface{ CloseWrite() error }); ok {
		return hc.CloseWrite()
	}
	return c.Close()
}

// Pipe copies stream <-> local until both directions end. The stream's EOF
// half-closes local; local's EOF closes the stream for writing. A copy error
// in either direction closes both, which ends the other direction too.
func Pipe(stream net.Conn, local *net.TCPConn) error {
	errs := make(chan error, 2)
	go func() {
		_, err := io.Copy(local, stream)
		if err == nil {
			err = local.CloseWrite()
		}
		errs <- err
	}()
	go func() {
		_, err := io.Copy(stream, local)
		if err == nil {
			err = closeWrite(stream)
		}
		errs <- err
	}()
	var first error
	for i := 0; i < 2; i++ {
		if err := <-errs; err != nil && first == nil {
			first = err
			stream.Close()
			local.Close()
		}
	}
	if errors.Is(first, net.ErrClosed) {
		return nil
	}
	return first
}

// The embedded relay under hostile peers: for each case a fresh norvik-server with its relay on
// loopback (plain HTTP, HTTPS from a self-signed certificate, address discovery), its resident
// set before the case, its peak (VmHWM) and its resident set after it; and a bystander pair's
// delivery and round trip while 500 endpoints send as fast as they can. Prints one table;
// nothing is asserted.
//
// Many connections need many descriptors and sources: the program raises its own open-file
// limit (as root), runs the server under `prlimit --nofile=65536`, and binds its client sockets
// to many loopback addresses (127.20.0.0/16 and up), which Linux routes to lo without set-up, so
// that the relay's per-source shares do not hide its totals.
//
//	go run ./hostilerelay -bin build/release/server/norvik-server
package main

import (
	"bufio"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/pem"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"norvik/bench/internal/benchserver"
	"norvik/bench/internal/parallel"
	"norvik/tests/agent"
)

const (
	frameChallenge = 0x01
	frameHello     = 0x02
	frameAccepted  = 0x03
	frameSend      = 0x04
	frameReceive   = 0x05
	signingContext = "norvik-relay-v1"
	wantedFiles    = 65536
)

// fileLimit is the open-file limit of this program and of the server: 65,536, or the hard limit
// where that cannot be raised.
var fileLimit uint64 = wantedFiles

// ---- the server ----

// server is a norvik-server with its relay: plain HTTP and HTTPS listeners and address discovery.
type server struct {
	*benchserver.Server
	plain string
	https string
}

func freeUDPPort() int {
	c, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer c.Close()
	return c.LocalAddr().(*net.UDPAddr).Port
}

func writeCertificate(dir string) (certPath, keyPath string) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		panic(err)
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "relay.bench"},
		DNSNames:     []string{"relay.bench"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
		ExtKeyUsage:  []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		panic(err)
	}
	keyDER, _ := x509.MarshalPKCS8PrivateKey(key)
	certPath, keyPath = filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem")
	os.WriteFile(certPath, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600)
	os.WriteFile(keyPath, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}), 0o600)
	return certPath, keyPath
}

// start starts a server under `prlimit` (and BENCH_WRAP), with its output in its folder's
// server.log.
func start(bin string) *server {
	s := &server{}
	wrap := []string{"prlimit", fmt.Sprintf("--nofile=%d:%d", fileLimit, fileLimit)}
	s.Server = benchserver.Start(bin, benchserver.Options{
		Prefix: "norvik-hostile-relay-",
		Section: func(dir string) (string, []string) {
			cert, key := writeCertificate(dir)
			s.plain = benchserver.FreeAddr()
			s.https = benchserver.FreeAddr()
			return fmt.Sprintf("[relay]\nserve = %q\nhttps_addr = %q\nquic_addr = \"127.0.0.1:%d\"\n"+
				"tls_cert = %q\ntls_key = %q\n", s.plain, s.https, freeUDPPort(), cert, key), []string{s.https}
		},
		Wrap:  append(wrap, strings.Fields(os.Getenv("BENCH_WRAP"))...),
		Log:   true,
		Group: true,
		Keep:  os.Getenv("BENCH_KEEP") != "",
	})
	return s
}

// ---- sources and the relay's WebSocket ----

// source is the n-th loopback address of a block: 127.block.x.y.
func source(block, n int) net.IP {
	return net.IPv4(127, byte(block), byte(n/250), byte(n%250+1))
}

func dialFrom(from net.IP, addr string) (net.Conn, error) {
	d := agent.DialerFrom(from)
	d.Timeout = 10 * time.Second
	return d.Dial("tcp", addr)
}

type ws struct {
	conn net.Conn
	r    *bufio.Reader
	wmu  sync.Mutex
}

// upgrade asks for the relay's WebSocket on an open connection.
func upgrade(conn net.Conn) (*ws, error) {
	conn.SetDeadline(time.Now().Add(15 * time.Second))
	_, err := io.WriteString(conn, "GET /relay HTTP/1.1\r\nHost: relay.bench\r\nUpgrade: websocket\r\n"+
		"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
	if err != nil {
		return nil, err
	}
	r := bufio.NewReaderSize(conn, 4096)
	status, err := r.ReadString('\n')
	if err != nil {
		return nil, err
	}
	if !strings.Contains(status, " 101 ") {
		return nil, fmt.Errorf("upgrade refused: %q", status)
	}
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return nil, err
		}
		if line == "\r\n" {
			break
		}
	}
	conn.SetDeadline(time.Time{})
	return &ws{conn: conn, r: r}, nil
}

// header is a client frame's header with a zero masking key, which leaves the payload as it is.
func header(opcode byte, size int) []byte {
	h := []byte{0x80 | opcode}
	switch {
	case size < 126:
		h = append(h, 0x80|byte(size))
	case size < 1<<16:
		h = append(h, 0x80|126, byte(size>>8), byte(size))
	default:
		h = append(h, 0x80|127)
		h = binary.BigEndian.AppendUint64(h, uint64(size))
	}
	return append(h, 0, 0, 0, 0)
}

func (w *ws) write(payload []byte) error {
	w.wmu.Lock()
	defer w.wmu.Unlock()
	frame := append(header(0x2, len(payload)), payload...)
	_, err := w.conn.Write(frame)
	return err
}

// read returns the next binary message, its fragments joined; pings are answered, a close ends
// with an error.
func (w *ws) read() ([]byte, error) {
	var message []byte
	for {
		var h [2]byte
		if _, err := io.ReadFull(w.r, h[:]); err != nil {
			return nil, err
		}
		size := uint64(h[1] & 0x7f)
		switch size {
		case 126:
			var b [2]byte
			if _, err := io.ReadFull(w.r, b[:]); err != nil {
				return nil, err
			}
			size = uint64(binary.BigEndian.Uint16(b[:]))
		case 127:
			var b [8]byte
			if _, err := io.ReadFull(w.r, b[:]); err != nil {
				return nil, err
			}
			size = binary.BigEndian.Uint64(b[:])
		}
		if size > 1<<20 {
			return nil, errors.New("frame too large")
		}
		payload := make([]byte, size)
		if _, err := io.ReadFull(w.r, payload); err != nil {
			return nil, err
		}
		switch h[0] & 0x0f {
		case 0x0, 0x2:
			message = append(message, payload...)
			if h[0]&0x80 != 0 {
				return message, nil
			}
		case 0x8:
			return nil, io.EOF
		case 0x9:
			w.wmu.Lock()
			w.conn.Write(append(header(0xA, len(payload)), payload...))
			w.wmu.Unlock()
		}
	}
}

type endpoint struct {
	*ws
	id ed25519.PublicKey
}

// join logs a fresh endpoint in over the plain listener from `from`.
func join(addr string, from net.IP) (*endpoint, error) {
	return joinOver(addr, from, false)
}

// joinOver logs a fresh endpoint in from `from`, over TLS when `secure` (the certificate is
// not checked: it is the bench's own).
func joinOver(addr string, from net.IP, secure bool) (*endpoint, error) {
	conn, err := dialFrom(from, addr)
	if err != nil {
		return nil, err
	}
	if secure {
		tlsConn := tls.Client(conn, &tls.Config{ServerName: "relay.bench", InsecureSkipVerify: true})
		tlsConn.SetDeadline(time.Now().Add(15 * time.Second))
		if err := tlsConn.Handshake(); err != nil {
			conn.Close()
			return nil, err
		}
		conn = tlsConn
	}
	w, err := upgrade(conn)
	if err != nil {
		conn.Close()
		return nil, err
	}
	conn.SetDeadline(time.Now().Add(15 * time.Second))
	challenge, err := w.read()
	if err != nil || len(challenge) != 33 || challenge[0] != frameChallenge {
		conn.Close()
		return nil, fmt.Errorf("challenge: %v", err)
	}
	public, private, _ := ed25519.GenerateKey(rand.Reader)
	signature := ed25519.Sign(private, append([]byte(signingContext), challenge[1:]...))
	if err := w.write(append(append([]byte{frameHello}, public...), signature...)); err != nil {
		conn.Close()
		return nil, err
	}
	answer, err := w.read()
	if err != nil || len(answer) != 1 || answer[0] != frameAccepted {
		conn.Close()
		return nil, fmt.Errorf("login: %v", err)
	}
	conn.SetDeadline(time.Time{})
	return &endpoint{ws: w, id: public}, nil
}

func (e *endpoint) send(to ed25519.PublicKey, payload []byte) error {
	frame := make([]byte, 0, 33+len(payload))
	frame = append(append(append(frame, frameSend), to...), payload...)
	return e.write(frame)
}

// ---- helpers ----

// stillOpen counts the connections that the relay has not closed: a read that times out.
func stillOpen(conns []net.Conn) int {
	var open int64
	parallel.Run(len(conns), 200, func(i int) {
		c := conns[i]
		if c == nil {
			return
		}
		c.SetReadDeadline(time.Now().Add(20 * time.Millisecond))
		var b [1]byte
		_, err := c.Read(b[:])
		var netErr net.Error
		if errors.As(err, &netErr) && netErr.Timeout() {
			atomic.AddInt64(&open, 1)
		}
	})
	return int(open)
}

func closeAll(conns []net.Conn) {
	for _, c := range conns {
		if c != nil {
			c.Close()
		}
	}
}

// ---- the memory cases ----

type memoryCase struct {
	name string
	// run opens the case's connections and returns them and how many the relay kept.
	run func(s *server) (conns []net.Conn, note string)
}

const connections = 10000

var endpointCount = flag.Int("endpoints", 5000, "endpoints of the 64 KiB packet case")

var memoryCases = []memoryCase{
	{"10,000 silent TLS connections (1,000 sources)", func(s *server) ([]net.Conn, string) {
		conns := make([]net.Conn, connections)
		parallel.Run(connections, 500, func(i int) {
			conns[i], _ = dialFrom(source(20, i/10), s.https)
		})
		time.Sleep(2 * time.Second)
		return conns, fmt.Sprintf("%d kept", stillOpen(conns))
	}},
	{"10,000 partial 65,000-byte hellos (1,000 sources)", func(s *server) ([]net.Conn, string) {
		conns := make([]net.Conn, connections)
		filler := make([]byte, 64000)
		parallel.Run(connections, 500, func(i int) {
			conn, err := dialFrom(source(21, i/10), s.plain)
			if err != nil {
				return
			}
			conns[i] = conn
			w, err := upgrade(conn)
			if err != nil {
				return
			}
			conn.SetDeadline(time.Now().Add(10 * time.Second))
			if _, err := w.read(); err != nil {
				return
			}
			conn.Write(append(header(0x2, 65000), frameHello))
			conn.Write(filler)
			conn.SetDeadline(time.Time{})
		})
		time.Sleep(2 * time.Second)
		return conns, fmt.Sprintf("%d kept", stillOpen(conns))
	}},
	{"5,000 idle endpoints (50 sources), for comparison", func(s *server) ([]net.Conn, string) {
		return endpointsSending(s, 0)
	}},
	{"5,000 endpoints, one 64 KiB packet each (50 sources)", func(s *server) ([]net.Conn, string) {
		return endpointsSending(s, 64<<10)
	}},
	{"5,000 idle endpoints over TLS (50 sources), for comparison", func(s *server) ([]net.Conn, string) {
		n := *endpointCount
		conns := make([]net.Conn, n)
		parallel.Run(n, 200, func(i int) {
			if e, err := joinOver(s.https, source(23, i%50), true); err == nil {
				conns[i] = e.conn
			}
		})
		time.Sleep(2 * time.Second)
		return conns, fmt.Sprintf("%d logged in", stillOpen(conns))
	}},
}

// endpointsSending logs in *endpointCount endpoints; each sends itself one packet of `size`
// bytes (none when 0) and reads it back, all at once; then they stay.
func endpointsSending(s *server, size int) ([]net.Conn, string) {
	n := *endpointCount
	conns := make([]net.Conn, n)
	endpoints := make([]*endpoint, n)
	parallel.Run(n, 200, func(i int) {
		if e, err := join(s.plain, source(22, i%50)); err == nil {
			endpoints[i], conns[i] = e, e.conn
		}
	})
	var echoed int64
	if size > 0 {
		payload := make([]byte, size)
		parallel.Run(n, n, func(i int) {
			e := endpoints[i]
			if e == nil || e.send(e.id, payload) != nil {
				return
			}
			e.conn.SetReadDeadline(time.Now().Add(20 * time.Second))
			if got, err := e.read(); err == nil && len(got) == 33+len(payload) {
				atomic.AddInt64(&echoed, 1)
			}
			e.conn.SetReadDeadline(time.Time{})
		})
	}
	time.Sleep(2 * time.Second)
	return conns, fmt.Sprintf("%d logged in, %d packets back", countOpen(endpoints), echoed)
}

func countOpen(endpoints []*endpoint) int {
	n := 0
	for _, e := range endpoints {
		if e != nil {
			n++
		}
	}
	return n
}

// ---- the bystander under 500 unpaced senders ----

type bystanderResult struct {
	sent, delivered int
	p50, p99        time.Duration
	relayed         float64 // senders' packets per second that came back
}

// bystander: a sends b a small packet every 2 ms for `length`, b echoes each; meanwhile
// `senders` endpoints (from `sources` sources) each send 1,200-byte packets to themselves as
// fast as the relay reads them, and drain what comes back.
func bystander(s *server, senders, sources int, length time.Duration) bystanderResult {
	flood := make([]*endpoint, senders)
	parallel.Run(senders, 100, func(i int) {
		flood[i], _ = join(s.plain, source(30, i*sources/senders))
	})
	a, errA := join(s.plain, source(31, 0))
	b, errB := join(s.plain, source(31, 1))
	if errA != nil || errB != nil {
		panic(fmt.Sprint("bystander login: ", errA, errB))
	}
	stop := make(chan struct{})
	var relayed int64
	var wg sync.WaitGroup
	payload := make([]byte, 1200)
	for _, e := range flood {
		if e == nil {
			continue
		}
		wg.Add(2)
		go func(e *endpoint) {
			defer wg.Done()
			for {
				select {
				case <-stop:
					return
				default:
				}
				if e.send(e.id, payload) != nil {
					return
				}
			}
		}(e)
		go func(e *endpoint) {
			defer wg.Done()
			for {
				if _, err := e.read(); err != nil {
					return
				}
				atomic.AddInt64(&relayed, 1)
			}
		}(e)
	}
	time.Sleep(time.Second) // the flood under way

	go func() {
		for {
			got, err := b.read()
			if err != nil {
				return
			}
			b.send(a.id, got[33:])
		}
	}()
	var mu sync.Mutex
	sentAt := map[uint64]time.Time{}
	var rtts []time.Duration
	done := make(chan struct{})
	go func() {
		defer close(done)
		for {
			got, err := a.read()
			if err != nil {
				return
			}
			seq := binary.BigEndian.Uint64(got[33:])
			mu.Lock()
			if t, ok := sentAt[seq]; ok {
				rtts = append(rtts, time.Since(t))
				delete(sentAt, seq)
			}
			mu.Unlock()
		}
	}()
	before := atomic.LoadInt64(&relayed)
	began := time.Now()
	tick := time.NewTicker(2 * time.Millisecond)
	sent := 0
	for time.Since(began) < length {
		<-tick.C
		packet := make([]byte, 64)
		binary.BigEndian.PutUint64(packet, uint64(sent))
		mu.Lock()
		sentAt[uint64(sent)] = time.Now()
		mu.Unlock()
		a.send(b.id, packet)
		sent++
	}
	tick.Stop()
	rate := float64(atomic.LoadInt64(&relayed)-before) / time.Since(began).Seconds()
	time.Sleep(time.Second) // late echoes
	close(stop)
	a.conn.Close()
	b.conn.Close()
	<-done
	for _, e := range flood {
		if e != nil {
			e.conn.Close()
		}
	}
	wg.Wait()

	mu.Lock()
	defer mu.Unlock()
	r := bystanderResult{sent: sent, delivered: len(rtts), relayed: rate}
	if len(rtts) > 0 {
		sort.Slice(rtts, func(i, j int) bool { return rtts[i] < rtts[j] })
		r.p50 = rtts[len(rtts)/2]
		r.p99 = rtts[len(rtts)*99/100]
	}
	return r
}

func raiseFileLimit() {
	limit := syscall.Rlimit{Cur: wantedFiles, Max: wantedFiles}
	if err := syscall.Setrlimit(syscall.RLIMIT_NOFILE, &limit); err != nil {
		syscall.Getrlimit(syscall.RLIMIT_NOFILE, &limit)
		limit.Cur = limit.Max
		syscall.Setrlimit(syscall.RLIMIT_NOFILE, &limit)
		fileLimit = limit.Max
	}
	fmt.Printf("open-file limit of the server and of this program: %d\n", fileLimit)
}

func main() {
	bin := flag.String("bin", "build/release/server/norvik-server", "the server binary")
	only := flag.String("only", "", "run only the cases whose name contains this text")
	seconds := flag.Int("seconds", 10, "length of each bystander run")
	flag.Parse()
	if abs, err := filepath.Abs(*bin); err == nil {
		*bin = abs
	}
	raiseFileLimit()

	fmt.Printf("%-54s %9s %9s %9s %9s  %s\n", "case", "idle", "peak", "after", "peak-idle", "notes")
	for _, c := range memoryCases {
		if !strings.Contains(c.name, *only) {
			continue
		}
		s := start(*bin)
		idle := s.KiB("VmRSS")
		conns, note := c.run(s)
		peak, after := s.KiB("VmHWM"), s.KiB("VmRSS")
		closeAll(conns)
		mib := func(k int) string { return fmt.Sprintf("%5.1f MiB", float64(k)/1024) }
		fmt.Printf("%-54s %9s %9s %9s %9s  %s, healthy %v\n", c.name, mib(idle), mib(peak), mib(after),
			mib(peak-idle), note, s.Healthy())
		s.Stop()
	}

	length := time.Duration(*seconds) * time.Second
	fmt.Printf("\n%-54s %9s %9s %9s %9s  %s\n", "bystander pair, 500 packets/s", "sent", "delivered", "p50", "p99", "flood relayed")
	for _, run := range []struct {
		name             string
		senders, sources int
	}{
		{"alone", 0, 1},
		{"500 unpaced senders from one source", 500, 1},
		{"500 unpaced senders from 50 sources", 500, 50},
	} {
		name := run.name
		if !strings.Contains(name, *only) && !strings.Contains("bystander", *only) {
			continue
		}
		s := start(*bin)
		r := bystander(s, run.senders, run.sources, length)
		fmt.Printf("%-54s %9d %8.1f%% %7.2fms %7.2fms  %.0f packets/s\n", name, r.sent,
			100*float64(r.delivered)/float64(max(r.sent, 1)), float64(r.p50.Microseconds())/1000,
			float64(r.p99.Microseconds())/1000, r.relayed)
		s.Stop()
	}
}

func max(a, b int) int {
	if a > b {
		return a
	}
	return b
}

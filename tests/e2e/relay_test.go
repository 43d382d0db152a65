// The embedded relay: its three start modes, the failures that leave the
// server running without it, the endpoint protocol on /relay and STUN
// address discovery.
package e2e

import (
	"bytes"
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
	"fmt"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"strings"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

// Frame types of the relay's endpoint protocol.
const (
	relayChallenge = 0x01
	relayHello     = 0x02
	relayAccepted  = 0x03
	relaySend      = 0x04
	relayReceive   = 0x05
)

const relaySigningContext = "norvik-relay-v1"

// relayEndpoint is one logged-in endpoint of the relay.
type relayEndpoint struct {
	ID   ed25519.PublicKey
	conn *websocket.Conn
}

// dialRelay opens the relay's WebSocket at url ("ws://" or "wss://" and the
// address) without logging in; it is closed when the test ends.
func dialRelay(t *testing.T, url string, tlsConfig *tls.Config) *websocket.Conn {
	t.Helper()
	return dialRelayFrom(t, url, tlsConfig, nil)
}

// dialRelayFrom is dialRelay from the loopback address from (nil: the system's
// choice), a source of its own for the relay.
func dialRelayFrom(t *testing.T, url string, tlsConfig *tls.Config, from net.IP) *websocket.Conn {
	t.Helper()
	dialer := websocket.Dialer{HandshakeTimeout: 5 * time.Second, TLSClientConfig: tlsConfig}
	if from != nil {
		dialer.NetDial = func(network, addr string) (net.Conn, error) {
			d := net.Dialer{LocalAddr: &net.TCPAddr{IP: from}, Timeout: 5 * time.Second}
			return d.Dial(network, addr)
		}
	}
	conn, _, err := dialer.Dial(url+"/relay", nil)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { conn.Close() })
	return conn
}

// readChallenge reads the relay's opening frame and returns its nonce.
func readChallenge(t *testing.T, conn *websocket.Conn) []byte {
	t.Helper()
	conn.SetReadDeadline(time.Now().Add(5 * time.Second))
	kind, frame, err := conn.ReadMessage()
	if err != nil || kind != websocket.BinaryMessage || len(frame) != 33 || frame[0] != relayChallenge {
		t.Fatalf("challenge: kind %d, %x, %v", kind, frame, err)
	}
	return frame[1:]
}

func sendHello(t *testing.T, conn *websocket.Conn, id ed25519.PublicKey, signer ed25519.PrivateKey, nonce []byte) {
	t.Helper()
	signature := ed25519.Sign(signer, append([]byte(relaySigningContext), nonce...))
	hello := append(append([]byte{relayHello}, id...), signature...)
	if err := conn.WriteMessage(websocket.BinaryMessage, hello); err != nil {
		t.Fatal(err)
	}
}

// joinRelay logs a fresh endpoint in.
func joinRelay(t *testing.T, url string, tlsConfig *tls.Config) *relayEndpoint {
	t.Helper()
	return joinRelayFrom(t, url, tlsConfig, nil)
}

// joinRelayFrom is joinRelay from the loopback address from.
func joinRelayFrom(t *testing.T, url string, tlsConfig *tls.Config, from net.IP) *relayEndpoint {
	t.Helper()
	public, private, _ := ed25519.GenerateKey(rand.Reader)
	conn := dialRelayFrom(t, url, tlsConfig, from)
	sendHello(t, conn, public, private, readChallenge(t, conn))
	kind, frame, err := conn.ReadMessage()
	if err != nil || kind != websocket.BinaryMessage || !bytes.Equal(frame, []byte{relayAccepted}) {
		t.Fatalf("login: kind %d, %x, %v", kind, frame, err)
	}
	return &relayEndpoint{ID: public, conn: conn}
}

func (e *relayEndpoint) send(t *testing.T, to ed25519.PublicKey, payload []byte) {
	t.Helper()
	frame := append(append([]byte{relaySend}, to...), payload...)
	if err := e.conn.WriteMessage(websocket.BinaryMessage, frame); err != nil {
		t.Fatal(err)
	}
}

// receive waits up to `wait` for one packet; ok is false when none came.
func (e *relayEndpoint) receive(t *testing.T, wait time.Duration) (from ed25519.PublicKey, payload []byte, ok bool) {
	t.Helper()
	e.conn.SetReadDeadline(time.Now().Add(wait))
	kind, frame, err := e.conn.ReadMessage()
	if err != nil {
		var netErr net.Error
		if errors.As(err, &netErr) && netErr.Timeout() {
			return nil, nil, false
		}
		t.Fatal(err)
	}
	if kind != websocket.BinaryMessage || len(frame) < 33 || frame[0] != relayReceive {
		t.Fatalf("not a receive frame: kind %d, %x", kind, frame)
	}
	return ed25519.PublicKey(frame[1:33]), frame[33:], true
}

// checkRelayExchange: two endpoints exchange packets, a third one and a
// forged login get nothing.
func checkRelayExchange(t *testing.T, url string, tlsConfig *tls.Config) {
	a := joinRelay(t, url, tlsConfig)
	b := joinRelay(t, url, tlsConfig)
	c := joinRelay(t, url, tlsConfig)

	for _, step := range []struct {
		from, to *relayEndpoint
		payload  string
	}{{a, b, "ping from a"}, {b, a, "pong from b"}, {a, b, strings.Repeat("x", 60000)}} {
		step.from.send(t, step.to.ID, []byte(step.payload))
		from, payload, ok := step.to.receive(t, 5*time.Second)
		if !ok || !bytes.Equal(from, step.from.ID) || string(payload) != step.payload {
			t.Fatalf("%q: got ok=%v from %x, %d bytes", step.payload[:10], ok, from, len(payload))
		}
	}
	if _, payload, ok := c.receive(t, 300*time.Millisecond); ok {
		t.Fatalf("a bystander received %q", payload)
	}

	// Claiming b's id without b's key gets no login, and takes nothing from b.
	_, other, _ := ed25519.GenerateKey(rand.Reader)
	forged := dialRelay(t, url, tlsConfig)
	sendHello(t, forged, b.ID, other, readChallenge(t, forged))
	forged.SetReadDeadline(time.Now().Add(5 * time.Second))
	_, frame, err := forged.ReadMessage()
	var closeErr *websocket.CloseError
	if !errors.As(err, &closeErr) || closeErr.Code != websocket.ClosePolicyViolation {
		t.Fatalf("forged login: frame %x, error %v", frame, err)
	}
	a.send(t, b.ID, []byte("still b's"))
	if _, payload, ok := b.receive(t, 5*time.Second); !ok || string(payload) != "still b's" {
		t.Fatalf("b after the forged login: ok=%v %q", ok, payload)
	}
}

func relayConfig(lines ...string) string {
	return "\n[relay]\n" + strings.Join(lines, "\n") + "\n"
}

func loopbackAddr(port int) string { return fmt.Sprintf("127.0.0.1:%d", port) }

// logLine is how the server writes an event of the serve path.
func logLine(level, message string) string {
	return fmt.Sprintf("%5s norvik_server: %s", level, message)
}

func TestRelayPlainHTTP(t *testing.T) {
	ports := freePorts(t, 1)
	cert, _ := writeTestCertificate(t, t.TempDir(), "relay.test")
	s := startTestServer(t, serverOptions{Extra: relayConfig(
		fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
		// A lone certificate file does not select TLS and is not read.
		fmt.Sprintf("tls_cert = %q", cert))})
	s.waitForOutput(t, logLine("INFO", "embedded norvik relay listening over plain HTTP http_addr="+loopbackAddr(ports[0])))
	if out := s.Output(); strings.Contains(out, "TLS material") || strings.Contains(out, "https_addr") {
		t.Fatalf("plain mode mentioned TLS:\n%s", out)
	}
	checkRelayExchange(t, "ws://"+loopbackAddr(ports[0]), nil)
}

func TestRelayTLSFiles(t *testing.T) {
	ports := freePorts(t, 3)
	dir := t.TempDir()
	cert, key := writeTestCertificate(t, dir, "relay.test")
	quic := freeUDPPort(t)
	s := startTestServer(t, serverOptions{Extra: relayConfig(
		fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
		fmt.Sprintf("https_addr = %q", loopbackAddr(ports[1])),
		fmt.Sprintf("quic_addr = %q", loopbackAddr(quic)),
		fmt.Sprintf("tls_cert = %q", cert),
		fmt.Sprintf("tls_key = %q", key))})
	s.waitForOutput(t, logLine("INFO", fmt.Sprintf(
		"embedded norvik relay: HTTPS + QUIC address discovery https_addr=%s quic=%s",
		loopbackAddr(ports[1]), loopbackAddr(quic))))

	pool := x509.NewCertPool()
	pem, _ := os.ReadFile(cert)
	pool.AppendCertsFromPEM(pem)
	checkRelayExchange(t, "wss://"+loopbackAddr(ports[1]), &tls.Config{RootCAs: pool, ServerName: "relay.test"})
	// The plain listener serves the same relay.
	a := joinRelay(t, "ws://"+loopbackAddr(ports[0]), nil)
	b := joinRelay(t, "wss://"+loopbackAddr(ports[1]), &tls.Config{RootCAs: pool, ServerName: "relay.test"})
	a.send(t, b.ID, []byte("across listeners"))
	if _, payload, ok := b.receive(t, 5*time.Second); !ok || string(payload) != "across listeners" {
		t.Fatalf("across listeners: ok=%v %q", ok, payload)
	}
	checkStun(t, loopbackAddr(quic))
}

func TestRelayDefaultQuicAddr(t *testing.T) {
	ports := freePorts(t, 2)
	cert, key := writeTestCertificate(t, t.TempDir(), "relay.test")
	// The default address-discovery port may be taken on a shared machine: only the event is
	// checked, whether or not the relay could bind it.
	s := startTestServer(t, serverOptions{Extra: relayConfig(
		fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
		fmt.Sprintf("https_addr = %q", loopbackAddr(ports[1])),
		fmt.Sprintf("tls_cert = %q", cert),
		fmt.Sprintf("tls_key = %q", key))})
	s.waitForOutput(t, "quic=0.0.0.0:7842")
}

// With acme set, the certificate files are not read, and the staging flag shows in the event.
func TestRelayACMEBeatsTLSFiles(t *testing.T) {
	ports := freePorts(t, 3)
	missing := filepath.Join(t.TempDir(), "missing.pem")
	s := startTestServer(t, serverOptions{
		// A directory nobody answers on: nothing leaves loopback.
		Env: []string{fmt.Sprintf("NORVIK_ACME_DIRECTORY=https://127.0.0.1:%d/dir", ports[2])},
		Extra: relayConfig(
			fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
			fmt.Sprintf("https_addr = %q", loopbackAddr(ports[1])),
			fmt.Sprintf("quic_addr = %q", loopbackAddr(freeUDPPort(t))),
			`acme = ["a.relay.test", "b.relay.test"]`,
			`acme_email = "ops@relay.test"`,
			"acme_staging = true",
			fmt.Sprintf("tls_cert = %q", missing),
			fmt.Sprintf("tls_key = %q", missing)),
	})
	s.waitForOutput(t, `relay: ACME (Let's Encrypt) + QUIC address discovery domains=["a.relay.test", "b.relay.test"] staging=true`)
	s.waitForOutput(t, "ACME certificate order failed")
	if out := s.Output(); strings.Contains(out, "TLS material") || strings.Contains(out, "acme_email") {
		t.Fatalf("unexpected events:\n%s", out)
	}
}

// The failures that leave the server running without a relay, each with its
// exact error event.
func TestRelayStartFailures(t *testing.T) {
	dir := t.TempDir()
	cert, key := writeTestCertificate(t, dir, "relay.test")
	otherDir := filepath.Join(dir, "other")
	os.Mkdir(otherDir, 0o700)
	_, otherKey := writeTestCertificate(t, otherDir, "other.test")
	missing := filepath.Join(dir, "missing.pem")
	garbled := filepath.Join(dir, "garbled.pem")
	os.WriteFile(garbled, []byte("-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), 0o600)

	busy := listenLoopback(t)
	defer busy.Close()
	busyAddr := busy.Addr().String()

	cases := []struct {
		name  string
		relay func(serve, https string) []string
		event string
	}{
		{"acme without https_addr",
			func(serve, https string) []string { return []string{`acme = ["relay.test"]`} },
			logLine("ERROR", "relay config: `https_addr` is required with `acme`")},
		{"tls files without https_addr",
			func(serve, https string) []string {
				return []string{fmt.Sprintf("tls_cert = %q", cert), fmt.Sprintf("tls_key = %q", key)}
			},
			logLine("ERROR", "relay config: `https_addr` is required with `tls_cert`/`tls_key`")},
		{"missing certificate file",
			func(serve, https string) []string {
				return []string{https, fmt.Sprintf("tls_cert = %q", missing), fmt.Sprintf("tls_key = %q", key)}
			},
			logLine("ERROR", "failed to load relay TLS material: cannot open certificate "+missing+": No such file or directory")},
		{"malformed certificate file",
			func(serve, https string) []string {
				return []string{https, fmt.Sprintf("tls_cert = %q", garbled), fmt.Sprintf("tls_key = %q", key)}
			},
			logLine("ERROR", "failed to load relay TLS material: cannot parse certificate "+garbled+": ")},
		{"missing key file",
			func(serve, https string) []string {
				return []string{https, fmt.Sprintf("tls_cert = %q", cert), fmt.Sprintf("tls_key = %q", missing)}
			},
			logLine("ERROR", "failed to load relay TLS material: cannot read private key "+missing+": No such file or directory")},
		{"key file without a key block",
			func(serve, https string) []string {
				return []string{https, fmt.Sprintf("tls_cert = %q", cert), fmt.Sprintf("tls_key = %q", cert)}
			},
			logLine("ERROR", "failed to load relay TLS material: cannot read private key "+cert+": no private key block found")},
		{"key of another certificate",
			func(serve, https string) []string {
				return []string{https, fmt.Sprintf("tls_cert = %q", cert), fmt.Sprintf("tls_key = %q", otherKey)}
			},
			logLine("ERROR", "failed to load relay TLS material: tls certificate/key mismatch: ")},
		{"serve address in use",
			func(serve, https string) []string { return []string{fmt.Sprintf("serve = %q", busyAddr)} },
			logLine("ERROR", "failed to start embedded norvik relay: cannot bind the relay's HTTP listener "+busyAddr+": Address already in use")},
		{"https address in use",
			func(serve, https string) []string {
				return []string{serve, fmt.Sprintf("https_addr = %q", busyAddr), fmt.Sprintf("tls_cert = %q", cert), fmt.Sprintf("tls_key = %q", key)}
			},
			logLine("ERROR", "failed to start embedded norvik relay: cannot bind the relay's HTTPS listener "+busyAddr+": Address already in use")},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			ports := freePorts(t, 2)
			serve := fmt.Sprintf("serve = %q", loopbackAddr(ports[0]))
			https := fmt.Sprintf("https_addr = %q", loopbackAddr(ports[1]))
			lines := tc.relay(serve, https)
			if !strings.HasPrefix(lines[0], "serve") {
				lines = append([]string{serve}, lines...)
			}
			// startTestServer has seen the control port answer: the server runs on.
			s := startTestServer(t, serverOptions{Extra: relayConfig(lines...)})
			s.waitForOutput(t, tc.event)
			if tc.name != "serve address in use" {
				if c, err := net.DialTimeout("tcp", loopbackAddr(ports[0]), time.Second); err == nil {
					c.Close()
					t.Fatal("the relay's plain listener is bound although the relay did not start")
				}
			}
			for _, addr := range []string{s.IngressAddr, s.DataAddr} {
				c, err := net.DialTimeout("tcp", addr, time.Second)
				if err != nil {
					t.Fatalf("%s: %v", addr, err)
				}
				c.Close()
			}
		})
	}
}

// checkStun sends a STUN Binding request from a loopback socket and checks
// that the XOR-MAPPED-ADDRESS of the answer is that socket's address.
func checkStun(t *testing.T, addr string) {
	t.Helper()
	conn, err := net.Dial("udp", addr)
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	request := make([]byte, 20)
	binary.BigEndian.PutUint16(request[0:], 0x0001)
	binary.BigEndian.PutUint32(request[4:], 0x2112A442)
	rand.Read(request[8:20])
	var answer []byte
	for attempt := 0; attempt < 5 && answer == nil; attempt++ {
		conn.Write(request)
		conn.SetReadDeadline(time.Now().Add(time.Second))
		buf := make([]byte, 1500)
		if n, err := conn.Read(buf); err == nil {
			answer = buf[:n]
		}
	}
	if len(answer) < 32 || binary.BigEndian.Uint16(answer) != 0x0101 || !bytes.Equal(answer[4:20], request[4:20]) {
		t.Fatalf("STUN answer %x", answer)
	}
	attribute := answer[20:]
	if binary.BigEndian.Uint16(attribute) != 0x0020 || attribute[5] != 0x01 {
		t.Fatalf("not an IPv4 XOR-MAPPED-ADDRESS: %x", attribute)
	}
	port := binary.BigEndian.Uint16(attribute[6:]) ^ 0x2112
	ip := make(net.IP, 4)
	for i := range ip {
		ip[i] = attribute[8+i] ^ request[4+i]
	}
	local := conn.LocalAddr().(*net.UDPAddr)
	if !ip.Equal(local.IP) || int(port) != local.Port {
		t.Fatalf("observed %s:%d, want %s", ip, port, local)
	}
}

func freeUDPPort(t *testing.T) int {
	t.Helper()
	conn, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	defer conn.Close()
	return conn.LocalAddr().(*net.UDPAddr).Port
}

// writeTestCertificate writes a self-signed P-256 certificate for name,
// localhost and 127.0.0.1 to dir/cert.pem and its key to dir/key.pem.
func writeTestCertificate(t *testing.T, dir, name string) (certPath, keyPath string) {
	t.Helper()
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		t.Fatal(err)
	}
	template := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: name},
		DNSNames:              []string{name, "localhost"},
		IPAddresses:           []net.IP{net.IPv4(127, 0, 0, 1)},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IsCA:                  true,
		BasicConstraintsValid: true,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, &key.PublicKey, key)
	if err != nil {
		t.Fatal(err)
	}
	keyDER, _ := x509.MarshalPKCS8PrivateKey(key)
	certPath, keyPath = filepath.Join(dir, "cert.pem"), filepath.Join(dir, "key.pem")
	os.WriteFile(certPath, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0o600)
	os.WriteFile(keyPath, pem.EncodeToMemory(&pem.Block{Type: "PRIVATE KEY", Bytes: keyDER}), 0o600)
	return certPath, keyPath
}

// The relay's ACME mode against a local pebble: pebble's TLS-ALPN-01
// validation connects to the relay's HTTPS listener, its names are resolved
// by pebble-challtestsrv's mock DNS, and nothing leaves loopback.
package e2e

import (
	"bytes"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

const acmeDomain = "relay.acme.test"

// startProcess runs a helper program until the test ends.
func startProcess(t *testing.T, env []string, name string, args ...string) *lockedBuffer {
	t.Helper()
	path, err := exec.LookPath(name)
	if err != nil {
		t.Fatalf("%s is not installed (scripts/install-deps installs it): %v", name, err)
	}
	out := &lockedBuffer{}
	cmd := exec.Command(path, args...)
	cmd.Env = append(os.Environ(), env...)
	cmd.Stdout, cmd.Stderr = out, out
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() {
		cmd.Process.Kill()
		cmd.Wait()
		if t.Failed() {
			t.Logf("%s output:\n%s", name, out.String())
		}
	})
	return out
}

// startPebble starts the mock DNS and pebble, whose TLS-ALPN-01 checks go to
// tlsPort, and returns the directory URL, the file of the CA that signs
// pebble's own HTTPS certificate, and pebble's management address.
func startPebble(t *testing.T, tlsPort int, validitySeconds int) (directory, caFile, management string) {
	t.Helper()
	dir := t.TempDir()
	cert, key := writeTestCertificate(t, dir, "localhost")
	ports := freePorts(t, 4)
	dns := freeTCPAndUDPPort(t)
	startProcess(t, nil, "pebble-challtestsrv",
		"-management", loopbackAddr(ports[0]), "-dns01", loopbackAddr(dns),
		"-http01", "", "-https01", "", "-tlsalpn01", "",
		"-defaultIPv4", "127.0.0.1", "-defaultIPv6", "")

	config := map[string]any{"pebble": map[string]any{
		"listenAddress":                  loopbackAddr(ports[1]),
		"managementListenAddress":        loopbackAddr(ports[2]),
		"certificate":                    cert,
		"privateKey":                     key,
		"httpPort":                       ports[3],
		"tlsPort":                        tlsPort,
		"ocspResponderURL":               "",
		"externalAccountBindingRequired": false,
	}}
	if validitySeconds > 0 {
		config["pebble"].(map[string]any)["certificateValidityPeriod"] = validitySeconds
	}
	text, _ := json.Marshal(config)
	configPath := filepath.Join(dir, "pebble.json")
	os.WriteFile(configPath, text, 0o600)
	startProcess(t, []string{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}, "pebble",
		"-config", configPath, "-dnsserver", loopbackAddr(dns))

	directory = fmt.Sprintf("https://localhost:%d/dir", ports[1])
	client := pebbleClient(t, cert)
	for deadline := time.Now().Add(10 * time.Second); ; {
		resp, err := client.Get(directory)
		if err == nil {
			resp.Body.Close()
			break
		}
		if time.Now().After(deadline) {
			t.Fatalf("pebble did not answer: %v", err)
		}
		time.Sleep(50 * time.Millisecond)
	}
	return directory, cert, loopbackAddr(ports[2])
}

// freeTCPAndUDPPort finds a loopback port that is free for both TCP and UDP
// (the mock DNS listens on both).
func freeTCPAndUDPPort(t *testing.T) int {
	t.Helper()
	for attempt := 0; attempt < 50; attempt++ {
		port := freeUDPPort(t)
		if ln, err := net.Listen("tcp", loopbackAddr(port)); err == nil {
			ln.Close()
			return port
		}
	}
	t.Fatal("no port free for both TCP and UDP")
	return 0
}

func pebbleClient(t *testing.T, caFile string) *http.Client {
	pool := x509.NewCertPool()
	text, _ := os.ReadFile(caFile)
	pool.AppendCertsFromPEM(text)
	return &http.Client{Timeout: 5 * time.Second,
		Transport: &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool}}}
}

// pebbleRoots is the pool of the root that signs pebble's certificates.
func pebbleRoots(t *testing.T, caFile, management string) *x509.CertPool {
	t.Helper()
	resp, err := pebbleClient(t, caFile).Get("https://" + management + "/roots/0")
	if err != nil {
		t.Fatal(err)
	}
	rootPEM, _ := io.ReadAll(resp.Body)
	resp.Body.Close()
	roots := x509.NewCertPool()
	if !roots.AppendCertsFromPEM(rootPEM) {
		t.Fatalf("pebble's root: %q", rootPEM)
	}
	return roots
}

// servedCertificate is the leaf certificate the relay's HTTPS listener shows
// for acmeDomain, checked against pebble's root.
func servedCertificate(t *testing.T, addr string, roots *x509.CertPool) *x509.Certificate {
	t.Helper()
	conn, err := tls.Dial("tcp", addr, &tls.Config{ServerName: acmeDomain, RootCAs: roots})
	if err != nil {
		t.Fatalf("TLS to the relay: %v", err)
	}
	defer conn.Close()
	return conn.ConnectionState().PeerCertificates[0]
}

func TestRelayACME(t *testing.T) {
	ports := freePorts(t, 2)
	httpsAddr := loopbackAddr(ports[1])
	directory, caFile, management := startPebble(t, ports[1], 0)
	cache := filepath.Join(t.TempDir(), "acme-cache")
	options := serverOptions{
		Env: []string{"NORVIK_ACME_DIRECTORY=" + directory, "NORVIK_ACME_CA_FILE=" + caFile},
		Extra: relayConfig(
			fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
			fmt.Sprintf("https_addr = %q", httpsAddr),
			fmt.Sprintf("quic_addr = %q", loopbackAddr(freeUDPPort(t))),
			fmt.Sprintf("acme = [%q]", acmeDomain),
			fmt.Sprintf("acme_cache = %q", cache)),
	}

	first := startTestServer(t, options)
	first.waitForOutput(t, logLine("WARN", "relay config has no `acme_email`; some ACME servers reject such accounts"))
	first.waitForOutput(t, logLine("INFO", fmt.Sprintf(
		"embedded norvik relay: ACME (Let's Encrypt) + QUIC address discovery domains=[%q] staging=false https_addr=%s",
		acmeDomain, httpsAddr)))
	waitForText(t, first.out, "ACME certificate obtained", 60*time.Second)

	roots := pebbleRoots(t, caFile, management)
	issued := servedCertificate(t, httpsAddr, roots)
	if len(issued.DNSNames) != 1 || issued.DNSNames[0] != acmeDomain {
		t.Fatalf("served names %v", issued.DNSNames)
	}
	checkRelayExchange(t, "wss://"+httpsAddr, &tls.Config{ServerName: acmeDomain, RootCAs: roots})

	for path, want := range map[string]os.FileMode{cache: 0o700} {
		if info, err := os.Stat(path); err != nil || info.Mode().Perm() != want {
			t.Fatalf("%s: %v %v", path, info.Mode(), err)
		}
	}
	entries, _ := os.ReadDir(cache)
	var names []string
	for _, entry := range entries {
		names = append(names, entry.Name())
	}
	if len(entries) != 3 { // the account key, the certificate and its key
		t.Fatalf("cache holds %v", names)
	}
	for _, entry := range entries {
		if info, _ := entry.Info(); info.Mode().Perm() != 0o600 {
			t.Fatalf("%s has mode %v", entry.Name(), info.Mode())
		}
	}
	first.cmd.Process.Kill()
	<-first.exited

	// The next start serves the cached certificate without a new order.
	second := startTestServer(t, options)
	waitForText(t, second.out, "ACME certificate installed from the cache", 10*time.Second)
	if strings.Contains(second.Output(), "ordering an ACME certificate") {
		t.Fatalf("a second order despite the cache:\n%s", second.Output())
	}
	if again := servedCertificate(t, httpsAddr, roots); !bytes.Equal(again.Raw, issued.Raw) {
		t.Fatal("the second start serves another certificate")
	}
}

// startACMERelay starts pebble, issuing certificates of validitySeconds, and
// a server whose relay takes its certificate from it; the HTTPS address and
// the pool of pebble's root come with it.
func startACMERelay(t *testing.T, validitySeconds int) (s *testServer, httpsAddr string, roots func() *x509.CertPool) {
	t.Helper()
	ports := freePorts(t, 2)
	httpsAddr = loopbackAddr(ports[1])
	directory, caFile, management := startPebble(t, ports[1], validitySeconds)
	s = startTestServer(t, serverOptions{
		Env: []string{"NORVIK_ACME_DIRECTORY=" + directory, "NORVIK_ACME_CA_FILE=" + caFile},
		Extra: relayConfig(
			fmt.Sprintf("serve = %q", loopbackAddr(ports[0])),
			fmt.Sprintf("https_addr = %q", httpsAddr),
			fmt.Sprintf("quic_addr = %q", loopbackAddr(freeUDPPort(t))),
			fmt.Sprintf("acme = [%q]", acmeDomain),
			`acme_email = "ops@relay.test"`),
	})
	return s, httpsAddr, func() *x509.CertPool { return pebbleRoots(t, caFile, management) }
}

// A certificate is renewed at two thirds of its lifetime while the relay runs.
func TestRelayACMERenews(t *testing.T) {
	s, httpsAddr, issuerRoots := startACMERelay(t, 6)
	waitForText(t, s.out, "ACME certificate obtained", 60*time.Second)
	roots := issuerRoots()
	first := servedCertificate(t, httpsAddr, roots)
	for deadline := time.Now().Add(30 * time.Second); strings.Count(s.Output(), "ACME certificate obtained") < 2; {
		if time.Now().After(deadline) {
			t.Fatal("no renewal within 30 s of a 6 s certificate")
		}
		time.Sleep(100 * time.Millisecond)
	}
	if renewed := servedCertificate(t, httpsAddr, roots); renewed.SerialNumber.Cmp(first.SerialNumber) == 0 {
		t.Fatal("the renewed certificate is not served")
	}
}

// A certificate that is due for renewal as it comes (here: a lifetime of one
// second) is not ordered again at once, but after the pause of a failed order.
func TestRelayACMEWaitsBeforeReorderingADueCertificate(t *testing.T) {
	s, _, _ := startACMERelay(t, 1)
	waitForText(t, s.out, "the ACME certificate is due for renewal already; ordering again later retry_secs=60", 20*time.Second)
	orders := strings.Count(s.Output(), "ordering an ACME certificate")
	time.Sleep(3 * time.Second)
	if again := strings.Count(s.Output(), "ordering an ACME certificate"); again != orders {
		t.Fatalf("%d orders within 3 s of the pause", again-orders)
	}
}

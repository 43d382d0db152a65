package e2e

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync"
	"testing"
	"time"

	"github.com/hashicorp/yamux"
)

// yamuxPeer is our yamux server program (yamux/tools/yamux_peer.cpp) running in one mode.
type yamuxPeer struct {
	addr  string
	lines chan string
}

func startYamuxPeer(t *testing.T, args ...string) *yamuxPeer {
	t.Helper()
	dir := os.Getenv("NORVIK_BUILD_DIR")
	if dir == "" {
		t.Fatal("NORVIK_BUILD_DIR is not set; run the tests through scripts/test")
	}
	cmd := exec.Command(filepath.Join(dir, "yamux", "yamux_peer"), args...)
	cmd.Stderr = os.Stderr
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() {
		_ = cmd.Process.Kill()
		_ = cmd.Wait()
	})
	p := &yamuxPeer{lines: make(chan string, 64)}
	sc := bufio.NewScanner(out)
	if !sc.Scan() || !strings.HasPrefix(sc.Text(), "listening ") {
		t.Fatalf("peer did not start: %q", sc.Text())
	}
	p.addr = "127.0.0.1:" + strings.TrimPrefix(sc.Text(), "listening ")
	go func() {
		for sc.Scan() {
			p.lines <- sc.Text()
		}
		close(p.lines)
	}()
	return p
}

// expectLine waits for the next line of the peer that starts with prefix.
func (p *yamuxPeer) expectLine(t *testing.T, prefix string, within time.Duration) string {
	t.Helper()
	deadline := time.After(within)
	for {
		select {
		case l, ok := <-p.lines:
			if !ok {
				t.Fatalf("peer exited while waiting for %q", prefix)
			}
			if strings.HasPrefix(l, prefix) {
				return l
			}
			if strings.HasPrefix(l, "fail") {
				t.Fatalf("peer: %s", l)
			}
		case <-deadline:
			t.Fatalf("no %q from the peer within %v", prefix, within)
		}
	}
}

func yamuxClient(t *testing.T, addr string, tweak func(*yamux.Config)) *yamux.Session {
	t.Helper()
	conn, err := net.Dial("tcp", addr)
	if err != nil {
		t.Fatal(err)
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	if tweak != nil {
		tweak(cfg)
	}
	s, err := yamux.Client(conn, cfg)
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { _ = s.Close() })
	return s
}

// The byte pattern of yamux/tools/pattern.hpp: 64-bit little-endian words.
func patternWord(seed, index uint64) uint64 {
	z := seed ^ (index * 0x9E3779B97F4A7C15)
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
	z = (z ^ (z >> 27)) * 0x94D049BB133111EB
	return z ^ (z >> 31)
}

// fillPattern fills b with the pattern at offset off (a multiple of 8).
func fillPattern(seed, off uint64, b []byte) {
	var w [8]byte
	for i := 0; i < len(b); i += 8 {
		binary.LittleEndian.PutUint64(w[:], patternWord(seed, (off+uint64(i))/8))
		copy(b[i:], w[:])
	}
}

func sendPattern(w io.Writer, seed uint64, size int) error {
	buf := make([]byte, 256*1024)
	for off := 0; off < size; off += len(buf) {
		n := len(buf)
		if size-off < n {
			n = size - off
		}
		fillPattern(seed, uint64(off), buf[:n])
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
	}
	return nil
}

// receivePattern reads exactly size pattern bytes and then expects the end of the stream.
func receivePattern(r io.Reader, seed uint64, size int) error {
	buf := make([]byte, 64*1024)
	want := make([]byte, len(buf))
	for off := 0; off < size; off += len(buf) {
		n := len(buf)
		if size-off < n {
			n = size - off
		}
		if _, err := io.ReadFull(r, buf[:n]); err != nil {
			return fmt.Errorf("at %d: %w", off, err)
		}
		fillPattern(seed, uint64(off), want[:n])
		if !bytes.Equal(buf[:n], want[:n]) {
			return fmt.Errorf("corrupt data at %d", off)
		}
	}
	if n, err := r.Read(buf[:1]); n != 0 || err != io.EOF {
		return fmt.Errorf("expected the end of the stream, got %d bytes, %v", n, err)
	}
	return nil
}

func TestYamuxEcho(t *testing.T) {
	t.Parallel()
	peer := startYamuxPeer(t, "echo")
	s := yamuxClient(t, peer.addr, nil)
	st, err := s.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	defer st.Close()
	for _, msg := range [][]byte{[]byte("hello"), bytes.Repeat([]byte("norvik"), 200000)} {
		// write while reading: the echo stops reading when our window is full
		written := make(chan error, 1)
		go func() {
			_, err := st.Write(msg)
			written <- err
		}()
		got := make([]byte, len(msg))
		if _, err := io.ReadFull(st, got); err != nil {
			t.Fatal(err)
		}
		if err := <-written; err != nil {
			t.Fatal(err)
		}
		if !bytes.Equal(got, msg) {
			t.Fatalf("echo differs (%d bytes)", len(msg))
		}
	}
	if _, err := s.Ping(); err != nil {
		t.Fatalf("ping: %v", err)
	}
}

// exchange sends size pattern bytes on a stream our server opened and checks the size bytes
// it sends. The reference peer reads nothing after its own FIN, so FIN goes last.
func exchange(st *yamux.Stream, size int) error {
	id := uint64(st.StreamID())
	received := make(chan error, 1)
	go func() { received <- receivePattern(st, id, size) }()
	sendErr := sendPattern(st, id+1000000, size)
	recvErr := <-received
	_ = st.Close()
	if sendErr != nil {
		return fmt.Errorf("stream %d: send: %w", id, sendErr)
	}
	if recvErr != nil {
		return fmt.Errorf("stream %d: receive: %w", id, recvErr)
	}
	return nil
}

// Half-close: every byte sent before FIN arrives, then the end of the stream, in both
// directions (our peer checks what it reads to the end and reports "ok").
func TestYamuxHalfCloseDeliversEverything(t *testing.T) {
	t.Parallel()
	for _, size := range []int{0, 1, 16*1024 + 3, 3*1024*1024 + 5} {
		peer := startYamuxPeer(t, "open", "1", fmt.Sprint(size))
		s := yamuxClient(t, peer.addr, nil)
		st, err := s.AcceptStream()
		if err != nil {
			t.Fatal(err)
		}
		if err := exchange(st, size); err != nil {
			t.Fatalf("size %d: %v", size, err)
		}
		peer.expectLine(t, "ok 1", 10*time.Second)
	}
}

// Streams opened by our server carry data both ways, checked on both ends.
func TestYamuxServerOpenedStreams(t *testing.T) {
	t.Parallel()
	const streams, size = 1000, 16 * 1024 * 1024
	peer := startYamuxPeer(t, "open", fmt.Sprint(streams), fmt.Sprint(size))
	s := yamuxClient(t, peer.addr, nil)
	var wg sync.WaitGroup
	errs := make(chan error, streams)
	for i := 0; i < streams; i++ {
		st, err := s.AcceptStream()
		if err != nil {
			t.Fatalf("accept %d: %v", i, err)
		}
		if st.StreamID()%2 != 0 {
			t.Fatalf("server opened odd stream id %d", st.StreamID())
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := exchange(st, size); err != nil {
				errs <- err
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Fatal(err)
	}
	peer.expectLine(t, fmt.Sprintf("ok %d", streams), time.Minute)
}

// After our reset, reads and writes fail on both ends.
func TestYamuxResetFailsBothSides(t *testing.T) {
	t.Parallel()
	peer := startYamuxPeer(t, "rst")
	s := yamuxClient(t, peer.addr, nil)
	st, err := s.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	if _, err := st.Write([]byte{1}); err != nil {
		t.Fatal(err)
	}
	if _, err := st.Read(make([]byte, 1)); !errors.Is(err, yamux.ErrConnectionReset) {
		t.Fatalf("read after reset: %v", err)
	}
	if _, err := st.Write([]byte{2}); err == nil {
		t.Fatal("write after reset succeeded")
	}
	line := peer.expectLine(t, "reset ", 10*time.Second)
	if line != "reset read=stream reset write=stream reset" {
		t.Fatalf("peer: %q", line)
	}
	if s.IsClosed() {
		t.Fatal("a stream reset ended the session")
	}
}

func header(typ byte, flags uint16, id, length uint32) []byte {
	h := make([]byte, 12)
	h[1] = typ
	binary.BigEndian.PutUint16(h[2:], flags)
	binary.BigEndian.PutUint32(h[4:], id)
	binary.BigEndian.PutUint32(h[8:], length)
	return h
}

// A peer that breaks the protocol gets Go Away(1) and the connection is closed.
func TestYamuxProtocolErrorGetsGoAway(t *testing.T) {
	t.Parallel()
	peer := startYamuxPeer(t, "--keepalive-ms", "0", "echo")
	bad := func(h []byte) []byte { return h }
	cases := []struct {
		name  string
		bytes []byte
	}{
		{"version 1", func() []byte { h := header(1, 1, 1, 0); h[0] = 1; return h }()},
		{"unknown type", header(7, 0, 0, 0)},
		{"ping on a stream", header(2, 1, 1, 0)},
		{"data on stream 0", header(0, 0, 0, 0)},
		{"duplicate SYN", append(header(1, 1, 1, 0), header(1, 1, 1, 0)...)},
		{"SYN with a server id", header(1, 1, 2, 0)},
		{"more than the window", append(header(0, 1, 1, 256*1024+1), make([]byte, 256*1024+1)...)},
		{"window overflow", append(header(1, 1, 1, 0), header(1, 0, 1, 0xFFFFFFFF)...)},
	}
	for _, c := range cases {
		conn, err := net.Dial("tcp", peer.addr)
		if err != nil {
			t.Fatal(err)
		}
		_ = conn.SetDeadline(time.Now().Add(10 * time.Second))
		if _, err := conn.Write(bad(c.bytes)); err != nil {
			t.Fatalf("%s: %v", c.name, err)
		}
		// skip the ACK of a stream opened on the way, stop at Go Away
		var h [12]byte
		for {
			if _, err := io.ReadFull(conn, h[:]); err != nil {
				t.Fatalf("%s: no Go Away: %v", c.name, err)
			}
			if h[1] == 3 {
				break
			}
		}
		if code := binary.BigEndian.Uint32(h[8:]); code != 1 {
			t.Fatalf("%s: Go Away code %d", c.name, code)
		}
		if n, err := conn.Read(h[:]); n != 0 || err == nil {
			t.Fatalf("%s: connection still open after Go Away (%d, %v)", c.name, n, err)
		}
		conn.Close()
	}
}

// The reference peer's keep-alive (and ours) survives two minutes of saturated transfer.
func TestYamuxKeepAliveUnderLoad(t *testing.T) {
	t.Parallel()
	peer := startYamuxPeer(t, "--keepalive-ms", "1000", "echo")
	s := yamuxClient(t, peer.addr, func(c *yamux.Config) {
		c.KeepAliveInterval = time.Second
		c.ConnectionWriteTimeout = 5 * time.Second
	})
	stop := time.Now().Add(2 * time.Minute)
	var wg sync.WaitGroup
	errs := make(chan error, 8)
	for i := 0; i < 4; i++ {
		st, err := s.OpenStream()
		if err != nil {
			t.Fatal(err)
		}
		wg.Add(2)
		go func() {
			defer wg.Done()
			buf := make([]byte, 256*1024)
			for time.Now().Before(stop) {
				if _, err := st.Write(buf); err != nil {
					errs <- fmt.Errorf("write: %w", err)
					return
				}
			}
			_ = st.Close()
		}()
		go func() {
			defer wg.Done()
			if _, err := io.Copy(io.Discard, st); err != nil {
				errs <- fmt.Errorf("read: %w", err)
			}
		}()
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		t.Fatal(err)
	}
	if s.IsClosed() {
		t.Fatal("session closed under load")
	}
	if _, err := s.Ping(); err != nil {
		t.Fatalf("ping after load: %v", err)
	}
	select {
	case l := <-peer.lines:
		t.Fatalf("peer ended early: %s", l)
	default:
	}
}

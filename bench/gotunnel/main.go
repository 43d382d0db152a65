// gotunnel is a minimal reverse tunnel on hashicorp yamux, the data path of the popular Go tunnel
// servers: the client dials the server once and runs a yamux session on that connection; for
// every public connection the server opens a stream, writes a target header (a 2-byte big-endian
// length and the service name) and copies bytes both ways through 16 KiB pooled buffers; the
// client reads the header, dials the local service and copies both ways. It is the Go baseline
// of bench/run and has no authentication: it listens on loopback only.
//
//	gotunnel server -agent 127.0.0.1:A -listen 127.0.0.1:P=web -listen 127.0.0.1:Q=iperf
//	gotunnel client -server 127.0.0.1:A -service web=127.0.0.1:80 -service iperf=127.0.0.1:5201
package main

import (
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, ",") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

var bufPool = sync.Pool{New: func() any { b := make([]byte, 16*1024); return &b }}

func yamuxConfig(window uint) *yamux.Config {
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	cfg.MaxStreamWindowSize = uint32(window)
	cfg.AcceptBacklog = 4096
	return cfg
}

func main() {
	log.SetFlags(0)
	log.SetPrefix("gotunnel: ")
	if len(os.Args) < 2 {
		log.Fatal("usage: gotunnel server|client [flags]")
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	window := fs.Uint("window", 6*1024*1024, "yamux maximum stream window in bytes")
	lifetime := fs.Duration("lifetime", 30*time.Minute, "exit after this long")
	switch os.Args[1] {
	case "server":
		agent := fs.String("agent", "127.0.0.1:0", "address the client connects to")
		var listens multiFlag
		fs.Var(&listens, "listen", "public ADDR=SERVICE (repeatable)")
		fs.Parse(os.Args[2:])
		go exitAfter(*lifetime)
		runServer(*agent, listens, *window)
	case "client":
		server := fs.String("server", "", "server's agent address")
		var services multiFlag
		fs.Var(&services, "service", "SERVICE=LOCAL_ADDR (repeatable)")
		fs.Parse(os.Args[2:])
		go exitAfter(*lifetime)
		runClient(*server, services, *window)
	default:
		log.Fatalf("unknown mode %q", os.Args[1])
	}
}

func exitAfter(d time.Duration) {
	time.Sleep(d)
	log.Printf("lifetime of %s over, exiting", d)
	os.Exit(0)
}

func splitPair(s string) (string, string) {
	i := strings.LastIndex(s, "=")
	if i < 0 {
		log.Fatalf("expected A=B, got %q", s)
	}
	return s[:i], s[i+1:]
}

// ---- server ----

type server struct {
	mu   sync.Mutex
	sess *yamux.Session
}

func (s *server) session() *yamux.Session {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.sess
}

func runServer(agentAddr string, listens []string, window uint) {
	s := &server{}
	ln, err := net.Listen("tcp", agentAddr)
	if err != nil {
		log.Fatal(err)
	}
	for _, l := range listens {
		addr, service := splitPair(l)
		pl, err := net.Listen("tcp", addr)
		if err != nil {
			log.Fatal(err)
		}
		go s.servePublic(pl, service)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		c.(*net.TCPConn).SetNoDelay(true)
		sess, err := yamux.Server(c, yamuxConfig(window))
		if err != nil {
			c.Close()
			continue
		}
		s.mu.Lock()
		if s.sess != nil {
			s.sess.Close()
		}
		s.sess = sess
		s.mu.Unlock()
	}
}

func (s *server) servePublic(ln net.Listener, service string) {
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			defer c.Close()
			sess := s.session()
			if sess == nil {
				return
			}
			st, err := sess.OpenStream()
			if err != nil {
				return
			}
			defer st.Close()
			hdr := make([]byte, 2+len(service))
			binary.BigEndian.PutUint16(hdr, uint16(len(service)))
			copy(hdr[2:], service)
			if _, err := st.Write(hdr); err != nil {
				return
			}
			join(st, c)
		}()
	}
}

// ---- client ----

func runClient(serverAddr string, services []string, window uint) {
	targets := map[string]string{}
	for _, s := range services {
		name, addr := splitPair(s)
		targets[name] = addr
	}
	c, err := net.DialTimeout("tcp", serverAddr, 5*time.Second)
	if err != nil {
		log.Fatal(err)
	}
	c.(*net.TCPConn).SetNoDelay(true)
	sess, err := yamux.Client(c, yamuxConfig(window))
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println("connected")
	for {
		st, err := sess.AcceptStream()
		if err != nil {
			log.Fatalf("session ended: %v", err)
		}
		go func() {
			defer st.Close()
			var lenBuf [2]byte
			if _, err := io.ReadFull(st, lenBuf[:]); err != nil {
				return
			}
			name := make([]byte, binary.BigEndian.Uint16(lenBuf[:]))
			if _, err := io.ReadFull(st, name); err != nil {
				return
			}
			addr, ok := targets[string(name)]
			if !ok {
				return
			}
			local, err := net.DialTimeout("tcp", addr, 5*time.Second)
			if err != nil {
				return
			}
			defer local.Close()
			join(st, local)
		}()
	}
}

// join copies a <-> b until both directions end; the end of one side's data half-closes the
// other side (a yamux Close is its half-close).
func join(st *yamux.Stream, c net.Conn) {
	done := make(chan struct{}, 2)
	pump := func(dst io.Writer, src io.Reader, closeDst func()) {
		bp := bufPool.Get().(*[]byte)
		_, err := io.CopyBuffer(dst, src, *bp)
		bufPool.Put(bp)
		if err != nil && !errors.Is(err, io.EOF) {
			st.Close()
			c.Close()
		} else {
			closeDst()
		}
		done <- struct{}{}
	}
	go pump(st, c, func() { st.Close() })
	go pump(c, st, func() {
		if tc, ok := c.(*net.TCPConn); ok {
			tc.CloseWrite()
		} else {
			c.Close()
		}
	})
	<-done
	<-done
}

// The embedded relay against a hostile source: what one source holds does not
// keep others out.
package e2e

import (
	"fmt"
	"net"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"
)

// One source holds as many idle connections to the relay as it can open (up to
// 10,000) and keeps opening and closing more: another source still logs in at
// once, and the relay says why it refuses the first.
func TestRelayIdleFloodOfOneSourceLeavesLoginsToOthers(t *testing.T) {
	ports := freePorts(t, 1)
	relayAddr := loopbackAddr(ports[0])
	s := startTestServer(t, serverOptions{Extra: relayConfig(fmt.Sprintf("serve = %q", relayAddr))})
	s.waitForOutput(t, "relay listening over plain HTTP")

	// This process's descriptors bound the flood; Go has raised its soft limit to the hard one.
	var limit syscall.Rlimit
	syscall.Getrlimit(syscall.RLIMIT_NOFILE, &limit)
	count := 10000
	if room := int(limit.Cur) - 500; room < count {
		count = room
	}
	hog := net.IPv4(127, 0, 0, 2)
	dial := func() net.Conn {
		d := net.Dialer{LocalAddr: &net.TCPAddr{IP: hog}, Timeout: 5 * time.Second}
		c, err := d.Dial("tcp", relayAddr)
		if err != nil {
			return nil
		}
		return c
	}
	conns := make([]net.Conn, count)
	var next int64 = -1
	var wg sync.WaitGroup
	for g := 0; g < 64; g++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := int(atomic.AddInt64(&next, 1)); i < count; i = int(atomic.AddInt64(&next, 1)) {
				conns[i] = dial()
			}
		}()
	}
	wg.Wait()
	t.Cleanup(func() {
		for _, c := range conns {
			if c != nil {
				c.Close()
			}
		}
	})
	stop := make(chan struct{})
	churned := make(chan struct{})
	go func() {
		defer close(churned)
		for {
			select {
			case <-stop:
				return
			default:
			}
			if c := dial(); c != nil {
				c.Close()
			}
		}
	}()
	defer func() {
		close(stop)
		<-churned
	}()

	began := time.Now()
	e := joinRelayFrom(t, "ws://"+relayAddr, nil, net.IPv4(127, 0, 0, 3))
	if took := time.Since(began); took > 5*time.Second {
		t.Fatalf("the login of another source took %v", took)
	}
	e.send(t, e.ID, []byte("still served"))
	if _, payload, ok := e.receive(t, 5*time.Second); !ok || string(payload) != "still served" {
		t.Fatalf("after the login: ok=%v %q", ok, payload)
	}
	s.waitForOutput(t, "relay connections in login from one source over its share; refusing new ones peer=127.0.0.2")
}

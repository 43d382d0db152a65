// Throughput from the reference Go client to our yamux server (yamux_peer sink) against plain
// TCP to the same program (yamux_peer tcpsink), side by side in one run.
//
//	go run . YAMUX_ADDR TCP_ADDR [MiB]
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

const chunk = 256 * 1024

func send(w io.Writer, total int) error {
	buf := make([]byte, chunk)
	for off := 0; off < total; off += chunk {
		n := chunk
		if total-off < n {
			n = total - off
		}
		if _, err := w.Write(buf[:n]); err != nil {
			return err
		}
	}
	return nil
}

func parallel(n int, f func(i int) error) error {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			if err := f(i); err != nil {
				errs <- err
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	return <-errs
}

func plainTCP(addr string, conns, total int) (float64, error) {
	cs := make([]net.Conn, conns)
	for i := range cs {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			return 0, err
		}
		defer c.Close()
		cs[i] = c
	}
	start := time.Now()
	err := parallel(conns, func(i int) error { return send(cs[i], total/conns) })
	return time.Since(start).Seconds(), err
}

func yamuxStreams(addr string, streams, total int) (float64, error) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return 0, err
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	s, err := yamux.Client(c, cfg)
	if err != nil {
		return 0, err
	}
	defer s.Close()
	ss := make([]*yamux.Stream, streams)
	for i := range ss {
		if ss[i], err = s.OpenStream(); err != nil {
			return 0, err
		}
	}
	start := time.Now()
	err = parallel(streams, func(i int) error {
		defer ss[i].Close()
		return send(ss[i], total/streams)
	})
	// the answer comes after the server has read every byte before it
	if _, perr := s.Ping(); err == nil {
		err = perr
	}
	return time.Since(start).Seconds(), err
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: go run . YAMUX_ADDR TCP_ADDR [MiB]")
		os.Exit(2)
	}
	mib := 4096
	if len(os.Args) > 3 {
		mib, _ = strconv.Atoi(os.Args[3])
	}
	total := mib << 20
	rate := func(secs float64) float64 { return float64(total) / secs / 1e6 }
	fmt.Printf("Go client -> our server, %d MiB per run, loopback\n", mib)
	oneConn := 0.0
	for _, n := range []int{1, 100} {
		t, err := plainTCP(os.Args[2], n, total)
		if err != nil {
			fmt.Fprintln(os.Stderr, "tcp:", err)
			os.Exit(1)
		}
		y, err := yamuxStreams(os.Args[1], n, total)
		if err != nil {
			fmt.Fprintln(os.Stderr, "yamux:", err)
			os.Exit(1)
		}
		if n == 1 {
			oneConn = rate(t)
		}
		fmt.Printf("%3d stream(s): plain TCP (%d conn) %8.0f MB/s   yamux %8.0f MB/s   ratio %.2f",
			n, n, rate(t), rate(y), rate(y)/rate(t))
		if n > 1 {
			fmt.Printf("   (to one TCP connection %.2f)", rate(y)/oneConn)
		}
		fmt.Println()
	}
}

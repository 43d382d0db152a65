// load is the load client of bench/run's memory figures. It connects many agents or many public
// connections to a norvik-server on loopback, prints one "ready ..." line when they are all up,
// and then holds them idle until it is stopped or -hold is over.
//
//	load agents  -control ADDR -n 1000                  agents logged in, each with its data connection
//	load tunnels -control ADDR -n 3 -service web=ADDR   agents that publish HTTP tunnel PREFIX0.. and forward to the service
//	load conns   -ingress ADDR -hosts H1,H2 -n 10000    public connections; with -request each sends one
//	                                                    keep-alive GET (round robin over the hosts) and reads the answer
//
// The agents and the public connections come from -sources loopback addresses in turn.
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/signal"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"norvik/bench/internal/parallel"
	"norvik/tests/agent"
)

func main() {
	log.SetFlags(0)
	log.SetPrefix("load: ")
	if len(os.Args) < 2 {
		log.Fatal("usage: load agents|tunnels|conns [flags]")
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	control := fs.String("control", "", "control address of the server")
	data := fs.String("data", "", "data address (default: the one the server announces)")
	ingress := fs.String("ingress", "", "public HTTP ingress address")
	n := fs.Int("n", 1000, "how many")
	concurrency := fs.Int("concurrency", 64, "connections set up at once")
	hold := fs.Duration("hold", 2*time.Minute, "hold everything this long at most")
	service := fs.String("service", "", "tunnels: NAME=LOCAL_ADDR the tunnels forward to")
	prefix := fs.String("prefix", "idle", "tunnels: sub-domain prefix")
	hosts := fs.String("hosts", "", "conns: comma-separated Host values")
	request := fs.Bool("request", false, "conns: send one keep-alive GET on each connection")
	sources := fs.Int("sources", 16, "agents, conns: loopback source addresses to spread the connections over (127.0.0.2 on)")
	fs.Parse(os.Args[2:])
	// The server gives each source address a share of its connections, so that one host cannot
	// take them all: the connections of this one load client come from several loopback
	// addresses, each well within its share, and the figures are those of the connections alone.
	source := func(i int) net.IP {
		if *sources <= 0 {
			return nil
		}
		return agent.LoopbackHost(2 + i%*sources)
	}

	start := time.Now()
	var closers []io.Closer
	var mu sync.Mutex
	keep := func(c io.Closer) {
		mu.Lock()
		closers = append(closers, c)
		mu.Unlock()
	}
	var ok, failed, retries int64
	fail := func(err error) {
		atomic.AddInt64(&failed, 1)
		firstError.CompareAndSwap(nil, err.Error())
	}
	var extra string

	switch os.Args[1] {
	case "agents":
		parallel.Run(*n, *concurrency, func(i int) {
			c, d, err := connectAgentRetrying(*control, *data, source(i), &retries)
			if err != nil {
				fail(err)
				return
			}
			keep(d)
			keep(c)
			atomic.AddInt64(&ok, 1)
		})
	case "tunnels":
		name, addr, found := strings.Cut(*service, "=")
		if !found {
			log.Fatal("-service NAME=LOCAL_ADDR is required")
		}
		var subs []string
		for i := 0; i < *n; i++ {
			c, d, err := connectAgent(*control, *data, nil)
			if err != nil {
				log.Fatal(err)
			}
			d.Fwd.Handle(name, addr)
			r, err := c.PublishHTTP(fmt.Sprintf("%s%d", *prefix, i), name)
			if err != nil || r.Kind != agent.KindHTTP {
				log.Fatalf("publish: %v %+v", err, r)
			}
			subs = append(subs, r.SubDomain)
			keep(d)
			keep(c)
			ok++
		}
		extra = " http=" + strings.Join(subs, ",")
	case "conns":
		hostList := strings.Split(*hosts, ",")
		parallel.Run(*n, *concurrency, func(i int) {
			dialer := agent.DialerFrom(source(i))
			dialer.Timeout = 10 * time.Second
			c, err := dialer.Dial("tcp", *ingress)
			if err != nil {
				fail(err)
				return
			}
			if *request {
				if err := getOnce(c, hostList[i%len(hostList)]); err != nil {
					c.Close()
					fail(err)
					return
				}
			}
			keep(c)
			atomic.AddInt64(&ok, 1)
		})
	default:
		log.Fatalf("unknown mode %q", os.Args[1])
	}

	msg := ""
	if e := firstError.Load(); e != nil {
		msg = fmt.Sprintf(" first_error=%q", e)
	}
	fmt.Printf("ready ok=%d failed=%d retries=%d secs=%.1f%s%s\n", ok, failed, retries, time.Since(start).Seconds(), extra, msg)

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	select {
	case <-stop:
	case <-time.After(*hold):
	}
	for _, c := range closers {
		c.Close()
	}
}

// connectAgentRetrying is connectAgent with up to 5 attempts: a refused login is counted in
// retries (the first error of all is kept in firstError) and tried again after a short pause.
func connectAgentRetrying(control, dataAddr string, from net.IP, retries *int64) (*agent.Control, *agent.Data, error) {
	var err error
	for attempt := 0; attempt < 5; attempt++ {
		var c *agent.Control
		var d *agent.Data
		if c, d, err = connectAgent(control, dataAddr, from); err == nil {
			return c, d, nil
		}
		atomic.AddInt64(retries, 1)
		firstError.CompareAndSwap(nil, err.Error())
		time.Sleep(time.Duration(50*(attempt+1)) * time.Millisecond)
	}
	return nil, nil, err
}

// firstError keeps the text of the first failure of any kind.
var firstError atomic.Value

// connectAgent logs a new agent in with a fresh key pair and opens its data connection, both
// from the local address `from` (nil: the system's choice).
func connectAgent(control, dataAddr string, from net.IP) (*agent.Control, *agent.Data, error) {
	c, err := agent.DialControl(control, agent.NewKey(), agent.ControlOptions{Timeout: 30 * time.Second, Source: from})
	if err != nil {
		return nil, nil, err
	}
	login, err := c.LoginKeyPair()
	if err != nil {
		c.Close()
		return nil, nil, fmt.Errorf("login: %v", err)
	}
	if dataAddr == "" && login.DataAddr != nil {
		dataAddr = *login.DataAddr
	}
	d, err := agent.ConnectDataFrom(dataAddr, login.Session, from)
	if err != nil {
		c.Close()
		return nil, nil, err
	}
	return c, d, nil
}

// getOnce sends one keep-alive GET for host and reads the whole answer.
func getOnce(c net.Conn, host string) error {
	c.SetDeadline(time.Now().Add(30 * time.Second))
	defer c.SetDeadline(time.Time{})
	if _, err := fmt.Fprintf(c, "GET / HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n", host); err != nil {
		return err
	}
	resp, err := http.ReadResponse(bufio.NewReader(c), nil)
	if err != nil {
		return err
	}
	defer resp.Body.Close()
	if _, err := io.Copy(io.Discard, resp.Body); err != nil {
		return err
	}
	if resp.StatusCode != 200 {
		return fmt.Errorf("status %d", resp.StatusCode)
	}
	return nil
}

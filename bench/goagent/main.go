// goagent is the interop baseline of bench/run: the Go test agent (tests/agent, on hashicorp
// yamux) as a program. It logs in over the control channel with a fresh key pair, publishes
// the tunnels it is given, opens its data connection and forwards the server's streams to local
// services until it is stopped or its lifetime is over. Once everything is up it prints one line:
//
//	ready agent=ID http=SUB_DOMAIN,... tcp=PORT,...
//
//	goagent -control 127.0.0.1:9009 -service web=127.0.0.1:8081 -http bench:web -tcp 0:iperf
package main

import (
	"flag"
	"fmt"
	"log"
	"os"
	"os/signal"
	"strconv"
	"strings"
	"syscall"
	"time"

	"norvik/tests/agent"
)

type multiFlag []string

func (m *multiFlag) String() string     { return strings.Join(*m, ",") }
func (m *multiFlag) Set(v string) error { *m = append(*m, v); return nil }

func split(s, sep string) (string, string) {
	i := strings.Index(s, sep)
	if i < 0 {
		log.Fatalf("expected A%sB, got %q", sep, s)
	}
	return s[:i], s[i+1:]
}

func main() {
	log.SetFlags(0)
	log.SetPrefix("goagent: ")
	control := flag.String("control", "", "control address of the server")
	data := flag.String("data", "", "data address (default: the one the server announces)")
	lifetime := flag.Duration("lifetime", 30*time.Minute, "exit after this long")
	var services, https, tcps multiFlag
	flag.Var(&services, "service", "NAME=LOCAL_ADDR (repeatable)")
	flag.Var(&https, "http", "SUB_DOMAIN:SERVICE: publish an HTTP tunnel (repeatable)")
	flag.Var(&tcps, "tcp", "PORT:SERVICE: publish a TCP tunnel, port 0 = any (repeatable)")
	flag.Parse()

	c, err := agent.DialControl(*control, agent.NewKey(), agent.ControlOptions{Timeout: 10 * time.Second})
	if err != nil {
		log.Fatal(err)
	}
	login, err := c.LoginKeyPair()
	if err != nil {
		log.Fatal(err)
	}
	dataAddr := *data
	if dataAddr == "" && login.DataAddr != nil {
		dataAddr = *login.DataAddr
	}
	d, err := agent.ConnectData(dataAddr, login.Session)
	if err != nil {
		log.Fatal(err)
	}
	for _, s := range services {
		name, addr := split(s, "=")
		d.Fwd.Handle(name, addr)
	}
	var subs, ports []string
	for _, h := range https {
		name, service := split(h, ":")
		r, err := c.PublishHTTP(name, service)
		if err != nil || r.Kind != agent.KindHTTP {
			log.Fatalf("publish http %s: %v %+v", name, err, r)
		}
		subs = append(subs, r.SubDomain)
	}
	for _, t := range tcps {
		port, service := split(t, ":")
		p, err := strconv.ParseUint(port, 10, 16)
		if err != nil {
			log.Fatalf("tcp port %q: %v", port, err)
		}
		r, err := c.PublishTCP(uint16(p), service)
		if err != nil || r.Kind != agent.KindTCP {
			log.Fatalf("publish tcp %s: %v %+v", port, err, r)
		}
		ports = append(ports, strconv.Itoa(int(r.Port)))
	}
	fmt.Printf("ready agent=%s http=%s tcp=%s\n", login.AgentID, strings.Join(subs, ","), strings.Join(ports, ","))

	stop := make(chan os.Signal, 1)
	signal.Notify(stop, syscall.SIGINT, syscall.SIGTERM)
	select {
	case <-stop:
	case <-time.After(*lifetime):
	}
	d.Close()
	c.Close()
}

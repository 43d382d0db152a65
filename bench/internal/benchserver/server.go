// Package benchserver runs a norvik-server for a benchmark: on free loopback ports, with a
// temporary folder of its own for its configuration and data, and reads its memory and CPU time
// from /proc.
package benchserver

import (
	"fmt"
	"net"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"syscall"
	"time"
)

// Options tune Start; the zero value is a plain server whose output goes nowhere.
type Options struct {
	// Prefix begins the name of the server's temporary folder.
	Prefix string
	// Section, when set, is configured after the common keys (a [relay] table, say). It may write
	// files into the server's folder dir, and it names the addresses that must accept connections,
	// beside the control listener, before the server counts as started.
	Section func(dir string) (config string, listening []string)
	// Wrap is the command the server runs under (its words before the server's path), if any.
	Wrap []string
	// Log keeps the server's output in server.log in its folder.
	Log bool
	// Group runs the server in a process group of its own, which Stop interrupts and kills after
	// five seconds: a wrapper's child stops too, and a profiler that wraps it writes its data.
	Group bool
	// Keep leaves the server's folder in place when it stops, and says where on standard error.
	Keep bool
}

// Server is one norvik-server process; a Server with addresses only (no Cmd) stands for one
// that another process started.
type Server struct {
	Cmd                    *exec.Cmd
	Dir                    string
	Control, Ingress, Data string

	opts Options
	log  *os.File
}

// freePort is a TCP port on loopback that nothing listened on a moment ago.
func freePort() int {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer l.Close()
	return l.Addr().(*net.TCPAddr).Port
}

// FreeAddr is a loopback address whose TCP port nothing listened on a moment ago.
func FreeAddr() string { return fmt.Sprintf("127.0.0.1:%d", freePort()) }

// Start starts the server bin, trying again when a port was taken meanwhile.
func Start(bin string, opts Options) *Server {
	for try := 0; try < 5; try++ {
		if s := startOnce(bin, opts); s != nil {
			return s
		}
	}
	panic("server did not start")
}

func startOnce(bin string, opts Options) *Server {
	dir, err := os.MkdirTemp("", opts.Prefix)
	if err != nil {
		panic(err)
	}
	s := &Server{Dir: dir, Control: FreeAddr(), Ingress: FreeAddr(), Data: FreeAddr(), opts: opts}
	low := freePort()
	config := fmt.Sprintf("dataroot = %q\ncontrol_addr = %q\ningress_addr = %q\n"+
		"data_addr = %q\npublic_host = \"bench.test\"\ntcp_port_range = \"%d-%d\"\n",
		filepath.Join(dir, "data"), s.Control, s.Ingress, s.Data, low, low)
	var listening []string
	if opts.Section != nil {
		var section string
		section, listening = opts.Section(dir)
		config += section
	}
	path := filepath.Join(dir, "server.toml")
	if err := os.WriteFile(path, []byte(config), 0o600); err != nil {
		panic(err)
	}
	args := append(append([]string{}, opts.Wrap...), bin, "-c", path)
	s.Cmd = exec.Command(args[0], args[1:]...)
	s.Cmd.Dir = dir
	s.Cmd.Env = append(os.Environ(), "RUST_LOG=norvik_server=info", "NO_COLOR=1")
	if opts.Log {
		if s.log, err = os.Create(filepath.Join(dir, "server.log")); err != nil {
			panic(err)
		}
		s.Cmd.Stdout, s.Cmd.Stderr = s.log, s.log
	}
	if opts.Group {
		s.Cmd.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
	}
	if err := s.Cmd.Start(); err != nil {
		panic(err)
	}
	for i := 0; i < 200; i++ {
		if resp, err := http.Get("http://" + s.Control + "/api/healthz"); err == nil {
			resp.Body.Close()
			if accepting(listening) {
				return s
			}
		}
		time.Sleep(50 * time.Millisecond)
	}
	s.Stop()
	return nil
}

func accepting(addrs []string) bool {
	for _, addr := range addrs {
		c, err := net.Dial("tcp", addr)
		if err != nil {
			return false
		}
		c.Close()
	}
	return true
}

// Stop ends the server and removes its folder (unless Options.Keep).
func (s *Server) Stop() {
	if s.opts.Group {
		s.stopGroup()
	} else {
		s.Cmd.Process.Kill()
		s.Cmd.Wait()
	}
	if s.log != nil {
		s.log.Close()
	}
	if s.opts.Keep {
		fmt.Fprintf(os.Stderr, "server files kept in %s\n", s.Dir)
	} else {
		os.RemoveAll(s.Dir)
	}
}

// stopGroup interrupts the server's group, and kills what is left of it after five seconds.
func (s *Server) stopGroup() {
	syscall.Kill(-s.Cmd.Process.Pid, syscall.SIGINT)
	done := make(chan struct{})
	go func() {
		s.Cmd.Wait()
		close(done)
	}()
	select {
	case <-done:
	case <-time.After(5 * time.Second):
	}
	syscall.Kill(-s.Cmd.Process.Pid, syscall.SIGKILL)
	<-done
}

// KiB reads one "Vm..." line of the server's status, in KiB; -1 when it cannot.
func (s *Server) KiB(key string) int {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/status", s.Cmd.Process.Pid))
	if err != nil {
		return -1
	}
	for _, line := range strings.Split(string(data), "\n") {
		if strings.HasPrefix(line, key+":") {
			var n int
			fmt.Sscanf(strings.TrimSpace(strings.TrimPrefix(line, key+":")), "%d", &n)
			return n
		}
	}
	return -1
}

// CPUTicks is the server's CPU time so far (user and system), in clock ticks of 1/100 s.
func (s *Server) CPUTicks() int64 {
	data, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", s.Cmd.Process.Pid))
	if err != nil {
		return 0
	}
	f := strings.Fields(string(data[strings.LastIndexByte(string(data), ')')+1:]))
	var user, system int64
	fmt.Sscan(f[11], &user)
	fmt.Sscan(f[12], &system)
	return user + system
}

// Healthy tells whether the server answers GET /api/healthz with 200 within two seconds.
func (s *Server) Healthy() bool {
	client := http.Client{Timeout: 2 * time.Second}
	resp, err := client.Get("http://" + s.Control + "/api/healthz")
	if err != nil {
		return false
	}
	resp.Body.Close()
	return resp.StatusCode == 200
}

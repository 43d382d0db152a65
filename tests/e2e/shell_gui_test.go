// norvik-server-app itself in an X session of its own: Xvfb, openbox as the window manager and
// trayer as the tray host, driven with xdotool the way a person uses the window and the tray.
package e2e

import (
	"bufio"
	"bytes"
	"encoding/json"
	"fmt"
	"image"
	"image/png"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"

	"github.com/gorilla/websocket"
)

func shellAppBin(t *testing.T) string {
	t.Helper()
	bin := filepath.Join(buildDir(t), "server-app", "norvik-server-app")
	if _, err := os.Stat(bin); err != nil {
		skipMissing(t, "norvik-server-app was not built (Qt 6 not found): %v", err)
	}
	return bin
}

// xSession is a virtual display with a window manager and a tray host, ended with the test.
type xSession struct {
	display      string
	xvfb, trayer xProcess
}

// xProcess is one program of the session.
type xProcess struct {
	cmd  *exec.Cmd
	done chan struct{} // closed once it has ended
}

// end stops the program now, as its session going away would.
func (p xProcess) end() {
	p.cmd.Process.Signal(syscall.SIGTERM)
	<-p.done
}

func startXSession(t *testing.T) *xSession {
	t.Helper()
	r, w, err := os.Pipe()
	if err != nil {
		t.Fatal(err)
	}
	// Xvfb picks a free display and writes its number to descriptor 3.
	xvfb := exec.Command("Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp")
	xvfb.ExtraFiles = []*os.File{w}
	if err := xvfb.Start(); err != nil {
		t.Fatal(err)
	}
	w.Close()
	xvfbDone := stopOnCleanup(t, xvfb)
	number := make(chan string, 1)
	go func() {
		line, _ := bufio.NewReader(r).ReadString('\n')
		number <- strings.TrimSpace(line)
		r.Close()
	}()
	x := &xSession{xvfb: xProcess{xvfb, xvfbDone}}
	select {
	case n := <-number:
		if n == "" {
			t.Fatal("Xvfb did not start")
		}
		x.display = ":" + n
	case <-time.After(10 * time.Second):
		t.Fatal("Xvfb gave no display within 10 s")
	}
	for _, args := range [][]string{
		{"openbox"},
		{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "96",
			"--heighttype", "pixel", "--height", "32"},
	} {
		cmd := exec.Command(args[0], args[1:]...)
		cmd.Env = append(os.Environ(), "DISPLAY="+x.display)
		if err := cmd.Start(); err != nil {
			t.Fatal(err)
		}
		done := stopOnCleanup(t, cmd)
		if args[0] == "trayer" {
			x.trayer = xProcess{cmd, done}
		}
	}
	x.waitFor(t, "the tray host", 10*time.Second, func() bool {
		out, _ := x.output("xdotool", "search", "--class", "trayer")
		return strings.TrimSpace(out) != ""
	})
	return x
}

// stopOnCleanup ends cmd (SIGTERM, then SIGKILL) when the test ends; cleanups run in reverse,
// so what started last stops first. The channel is closed once cmd has ended.
func stopOnCleanup(t *testing.T, cmd *exec.Cmd) chan struct{} {
	done := make(chan struct{})
	go func() { cmd.Wait(); close(done) }()
	t.Cleanup(func() {
		cmd.Process.Signal(syscall.SIGTERM)
		select {
		case <-done:
		case <-time.After(5 * time.Second):
			cmd.Process.Kill()
			<-done
		}
	})
	return done
}

func (x *xSession) output(name string, args ...string) (string, error) {
	cmd := exec.Command(name, args...)
	cmd.Env = append(os.Environ(), "DISPLAY="+x.display)
	out, err := cmd.Output()
	return string(out), err
}

func (x *xSession) run(t *testing.T, name string, args ...string) {
	t.Helper()
	if out, err := x.output(name, args...); err != nil {
		t.Fatalf("%s %v: %v %s", name, args, err, out)
	}
}

func (x *xSession) waitFor(t *testing.T, what string, limit time.Duration, cond func() bool) {
	t.Helper()
	deadline := time.Now().Add(limit)
	for !cond() {
		if time.Now().After(deadline) {
			t.Fatalf("no %s within %v", what, limit)
		}
		time.Sleep(100 * time.Millisecond)
	}
}

type xWindow struct {
	ID                  string
	X, Y, Width, Height int
}

// windows lists the windows of norvik-server-app, only the visible ones when visible is set.
func (x *xSession) windows(visible bool) []xWindow {
	args := []string{"search", "--class", "norvik-server-app"}
	if visible {
		args = []string{"search", "--onlyvisible", "--class", "norvik-server-app"}
	}
	out, _ := x.output("xdotool", args...)
	var list []xWindow
	for _, id := range strings.Fields(out) {
		geometry, err := x.output("xdotool", "getwindowgeometry", "--shell", id)
		if err != nil {
			continue
		}
		w := xWindow{ID: id}
		for _, line := range strings.Fields(geometry) {
			name, value, _ := strings.Cut(line, "=")
			n, _ := strconv.Atoi(value)
			switch name {
			case "X":
				w.X = n
			case "Y":
				w.Y = n
			case "WIDTH":
				w.Width = n
			case "HEIGHT":
				w.Height = n
			}
		}
		list = append(list, w)
	}
	return list
}

// mainWindow is the dashboard window when it is visible.
func (x *xSession) mainWindow() (xWindow, bool) {
	for _, w := range x.windows(true) {
		if w.Width >= 900 && w.Height >= 500 {
			return w, true
		}
	}
	return xWindow{}, false
}

// trayIcon is the shell's icon inside the tray host at the top right.
func (x *xSession) trayIcon(t *testing.T) xWindow {
	t.Helper()
	var icon xWindow
	x.waitFor(t, "tray icon", 20*time.Second, func() bool {
		for _, w := range x.windows(true) {
			if w.Width > 1 && w.Width <= 64 && w.Height <= 64 && w.X >= 1400 {
				icon = w
				return true
			}
		}
		return false
	})
	return icon
}

// closeWindow asks the window manager to close w, as its title bar's close button does.
func (x *xSession) closeWindow(t *testing.T, w xWindow) {
	t.Helper()
	x.run(t, "wmctrl", "-i", "-c", w.ID)
}

func (x *xSession) click(t *testing.T, w xWindow, button string) {
	t.Helper()
	x.run(t, "xdotool", "mousemove", "--window", w.ID, strconv.Itoa(w.Width/2),
		strconv.Itoa(w.Height/2), "click", button)
}

// chooseFromTrayMenu opens the tray menu and picks its n-th item (1 is the first) by keyboard.
func (x *xSession) chooseFromTrayMenu(t *testing.T, n int) {
	t.Helper()
	icon := x.trayIcon(t)
	before := len(x.windows(true))
	// A press right after another click may be taken as part of a double click; try again.
	opened := false
	for try := 0; try < 5 && !opened; try++ {
		x.click(t, icon, "3")
		deadline := time.Now().Add(2 * time.Second)
		for !opened && time.Now().Before(deadline) {
			opened = len(x.windows(true)) > before
			time.Sleep(100 * time.Millisecond)
		}
	}
	if !opened {
		x.screenshot(t, filepath.Join(buildDir(t), "shell-tray-menu-missing.png"))
		t.Fatalf("the tray menu did not open: %v", x.windows(true))
	}
	// Its labels are Chinese: the menu must show ink, not empty boxes of a missing font only.
	for _, w := range x.windows(true) {
		if w.ID != icon.ID && w.Width < 900 && w.Width > 64 {
			img := x.screenshot(t, filepath.Join(buildDir(t), "shell-tray-menu.png"))
			if n := inked(img, image.Rect(w.X, w.Y, w.X+w.Width, w.Y+w.Height)); n < 200 {
				t.Fatalf("the tray menu looks empty (%d pixels drawn)", n)
			}
		}
	}
	keys := []string{"key", "--delay", "50"}
	for i := 0; i < n; i++ {
		keys = append(keys, "Down")
	}
	x.run(t, "xdotool", append(keys, "Return")...)
}

// screenshot writes the screen to file and returns it.
func (x *xSession) screenshot(t *testing.T, file string) image.Image {
	t.Helper()
	out, err := x.output("import", "-window", "root", "png:-")
	if err != nil {
		t.Fatalf("import: %v", err)
	}
	if err := os.WriteFile(file, []byte(out), 0o644); err != nil {
		t.Fatal(err)
	}
	img, err := png.Decode(bytes.NewReader([]byte(out)))
	if err != nil {
		t.Fatal(err)
	}
	return img
}

// inked counts the pixels of r that differ from its most common colour.
func inked(img image.Image, r image.Rectangle) int {
	counts := map[uint32]int{}
	r = r.Intersect(img.Bounds())
	for y := r.Min.Y; y < r.Max.Y; y++ {
		for x := r.Min.X; x < r.Max.X; x++ {
			cr, cg, cb, _ := img.At(x, y).RGBA()
			counts[cr>>8<<16|cg>>8<<8|cb>>8]++
		}
	}
	most := 0
	for _, n := range counts {
		if n > most {
			most = n
		}
	}
	return r.Dx()*r.Dy() - most
}

// serverProcesses lists the live processes started with config as their argument.
func serverProcesses(config string) []int {
	return findProcesses(func(pid int, st procStat) bool {
		cmdline, _ := os.ReadFile(fmt.Sprintf("/proc/%d/cmdline", pid))
		args := strings.Split(strings.TrimSuffix(string(cmdline), "\x00"), "\x00")
		return len(args) == 2 && args[1] == config && st.state != "Z"
	})
}

// findProcesses lists the processes that keep accepts.
func findProcesses(keep func(pid int, st procStat) bool) []int {
	entries, _ := os.ReadDir("/proc")
	var pids []int
	for _, e := range entries {
		pid, err := strconv.Atoi(e.Name())
		if err != nil {
			continue
		}
		if st, ok := readProcStat(pid); ok && keep(pid, st) {
			pids = append(pids, pid)
		}
	}
	return pids
}

type shellApp struct {
	cmd    *exec.Cmd
	out    *lockedBuffer
	done   chan struct{}
	status error
}

// waitEnded waits for the shell to end by itself after `how`, with status 0, and checks that no
// server of `config` runs any more (`left` says what such a server would mean).
func (a *shellApp) waitEnded(t *testing.T, how, config, left string) {
	t.Helper()
	a.waitEndedWithin(t, how, 15*time.Second)
	if pids := serverProcesses(config); len(pids) != 0 {
		t.Fatalf("%s: %v", left, pids)
	}
}

func startShellApp(t *testing.T, x *xSession, env []string) *shellApp {
	t.Helper()
	a := &shellApp{out: &lockedBuffer{}, done: make(chan struct{})}
	a.cmd = exec.Command(shellAppBin(t))
	runtime := t.TempDir()
	os.Chmod(runtime, 0o700)
	a.cmd.Env = append(env, "DISPLAY="+x.display, "XDG_RUNTIME_DIR="+runtime)
	a.cmd.Stdout = a.out
	a.cmd.Stderr = a.out
	if err := a.cmd.Start(); err != nil {
		t.Fatal(err)
	}
	go func() { a.status = a.cmd.Wait(); close(a.done) }()
	t.Cleanup(func() {
		a.cmd.Process.Signal(syscall.SIGTERM)
		select {
		case <-a.done:
		case <-time.After(10 * time.Second):
			a.cmd.Process.Kill()
			<-a.done
		}
		if t.Failed() {
			t.Logf("norvik-server-app output:\n%s", a.out.String())
		}
	})
	return a
}

func TestShellAppWindowAndTray(t *testing.T) {
	shellAppBin(t)
	if out, err := exec.Command("fc-list", ":lang=zh-cn", "family").Output(); err != nil ||
		strings.TrimSpace(string(out)) == "" {
		t.Fatalf("no font for Chinese text is installed: %v", err)
	}
	x := startXSession(t)
	h := prepareShellHome(t)
	// The system opener the tray's "open-config" hands the file to: a stand-in that notes it.
	bindir, opened := stubOpener(t)
	env := append(h.Env, "PATH="+bindir+":"+os.Getenv("PATH"))
	// Web storage of an earlier release, which moves to where the shell keeps it now.
	oldStorage := filepath.Join(h.Dir, "webview")
	if err := os.MkdirAll(oldStorage, 0o700); err != nil {
		t.Fatal(err)
	}
	if err := os.WriteFile(filepath.Join(oldStorage, "earlier-release"), nil, 0o600); err != nil {
		t.Fatal(err)
	}

	app := startShellApp(t, x, env)

	// The server child answers and the window shows its dashboard.
	var serverPid int
	x.waitFor(t, "server child", 25*time.Second, func() bool {
		serverPid = instancePid(h.Control)
		return serverPid != 0
	})
	var window xWindow
	x.waitFor(t, "dashboard window", 30*time.Second, func() bool {
		var ok bool
		window, ok = x.mainWindow()
		return ok
	})
	shot := filepath.Join(buildDir(t), "shell-window.png")
	area := image.Rect(window.X, window.Y, window.X+window.Width, window.Y+window.Height)
	x.waitFor(t, "drawn dashboard", 20*time.Second, func() bool {
		return inked(x.screenshot(t, shot), area) > 200
	})

	// A second start while the first runs uses the same server: it opens a window of its own
	// on the dashboard and starts no second server.
	second := startShellApp(t, x, env)
	x.waitFor(t, "second window", 30*time.Second, func() bool {
		big := 0
		for _, w := range x.windows(true) {
			if w.Width >= 900 {
				big++
			}
		}
		return big == 2
	})
	if pids := serverProcesses(h.Config); len(pids) != 1 || pids[0] != serverPid {
		t.Fatalf("server processes %v, want only %d", pids, serverPid)
	}
	second.cmd.Process.Signal(syscall.SIGTERM)
	<-second.done
	x.waitFor(t, "one window", 10*time.Second, func() bool {
		w, ok := x.mainWindow()
		return ok && w.ID == window.ID
	})

	// Closing with close_to_tray on hides the window; a left click on the tray icon brings
	// the same window back.
	x.closeWindow(t, window)
	x.waitFor(t, "hidden window", 10*time.Second, func() bool { _, ok := x.mainWindow(); return !ok })
	select {
	case <-app.done:
		t.Fatal("closing the window ended the shell")
	default:
	}
	x.click(t, x.trayIcon(t), "1")
	x.waitFor(t, "window again", 10*time.Second, func() bool {
		w, ok := x.mainWindow()
		return ok && w.ID == window.ID
	})

	// The menu: "open-config" hands the file to the system opener; "close-to-tray" writes the
	// preference; the window's close then ends the shell, and the child with it.
	x.chooseFromTrayMenu(t, 2)
	x.waitFor(t, "opened configuration", 10*time.Second, func() bool {
		got, _ := os.ReadFile(opened)
		return strings.Contains(string(got), h.Config)
	})
	x.chooseFromTrayMenu(t, 3)
	prefs := filepath.Join(h.Dir, "prefs.json")
	x.waitFor(t, "prefs.json", 10*time.Second, func() bool {
		got, _ := os.ReadFile(prefs)
		return string(got) == "{\n  \"close_to_tray\": false\n}"
	})
	x.chooseFromTrayMenu(t, 3)
	x.waitFor(t, "prefs.json back to true", 10*time.Second, func() bool {
		got, _ := os.ReadFile(prefs)
		return string(got) == "{\n  \"close_to_tray\": true\n}"
	})

	// "show" while the window is hidden, then "quit": the shell ends with status 0 and stops
	// its server.
	x.closeWindow(t, window)
	x.waitFor(t, "hidden window", 10*time.Second, func() bool { _, ok := x.mainWindow(); return !ok })
	x.chooseFromTrayMenu(t, 1)
	x.waitFor(t, "window from the menu", 10*time.Second, func() bool { _, ok := x.mainWindow(); return ok })
	x.chooseFromTrayMenu(t, 4)
	app.waitEnded(t, "quit from the tray", h.Config, "server processes left")
	// No problem to report, and none of Qt's informational dumps either.
	for _, noise := range []string{"[norvik-server-app] ", "qt.webenginecontext:", "Sandboxing disabled"} {
		if strings.Contains(app.out.String(), noise) {
			t.Fatalf("the shell wrote %q:\n%s", noise, app.out.String())
		}
	}
	// The dashboard's web storage lives in the shell's own folder, so it outlasts a restart, and
	// the run made no folder anywhere else in the home.
	storage := filepath.Join(h.Dir, "QtWebEngine", "norvik-server")
	for _, want := range []string{"Local Storage", "earlier-release"} {
		if _, err := os.Stat(filepath.Join(storage, want)); err != nil {
			t.Fatalf("no %s in the per-user folder's web storage: %v", want, err)
		}
	}
	if _, err := os.Stat(oldStorage); !os.IsNotExist(err) {
		t.Fatalf("the earlier web storage is still there: %v", err)
	}
	if outside := foldersOutside(t, h.Home, h.Dir); len(outside) != 0 {
		t.Fatalf("folders outside %s: %q", h.Dir, outside)
	}
}

// foldersOutside lists the folders under home that are neither dir, inside it, nor on the way
// to it.
func foldersOutside(t *testing.T, home, dir string) []string {
	t.Helper()
	var outside []string
	err := filepath.WalkDir(home, func(path string, d os.DirEntry, err error) error {
		if err != nil || !d.IsDir() {
			return err
		}
		rel, _ := filepath.Rel(path, dir)
		if path == dir || strings.HasPrefix(path, dir+"/") || !strings.HasPrefix(rel, "..") {
			return nil
		}
		outside = append(outside, path)
		return filepath.SkipDir
	})
	if err != nil {
		t.Fatal(err)
	}
	return outside
}

func TestShellAppClosesWithoutTrayPreference(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	h := prepareShellHome(t)
	if err := os.WriteFile(filepath.Join(h.Dir, "prefs.json"), []byte(`{"close_to_tray": false}`), 0o644); err != nil {
		t.Fatal(err)
	}
	app := startShellApp(t, x, h.Env)
	var window xWindow
	x.waitFor(t, "dashboard window", 40*time.Second, func() bool {
		var ok bool
		window, ok = x.mainWindow()
		return ok && instancePid(h.Control) != 0
	})
	x.closeWindow(t, window)
	app.waitEnded(t, "closing the window", h.Config, "server processes left")
}

func TestShellAppRefusesAPortHeldByAnotherProgram(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	home, config, _ := serveControlPort(t, func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Server", "other-web")
		io.WriteString(w, "<html>not ours</html>")
	})
	app := startShellApp(t, x, shellEnv(t, home, "NORVIK_SERVER_CONFIG="+config))

	// No window at start, and none when the user asks for the dashboard from the tray.
	waitForText(t, app.out, ";不打开窗口(托盘还在,可从菜单退出)", 20*time.Second)
	x.chooseFromTrayMenu(t, 1)
	waitForText(t, app.out, "[norvik-server-app] 端口上不是 norvik-server,拒绝打开面板\n", 10*time.Second)
	if _, ok := x.mainWindow(); ok {
		t.Fatal("a window opened on another program's port")
	}
	x.chooseFromTrayMenu(t, 4)
	app.waitEnded(t, "quit from the tray", config, "a server was started")
}

// The grace a quitting shell gives its server child before it kills it.
const shellStopGrace = 5 * time.Second

// procStat is what /proc/PID/stat says of a process: its name, state and parent.
type procStat struct {
	comm, state string
	ppid        int
}

func readProcStat(pid int) (procStat, bool) {
	stat, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return procStat{}, false
	}
	// pid (comm) state ppid ...; the name may hold spaces and parentheses.
	open, end := bytes.IndexByte(stat, '('), bytes.LastIndexByte(stat, ')')
	if open < 0 || end < open {
		return procStat{}, false
	}
	fields := strings.Fields(string(stat[end+1:]))
	if len(fields) < 2 {
		return procStat{}, false
	}
	ppid, _ := strconv.Atoi(fields[1])
	return procStat{string(stat[open+1 : end]), fields[0], ppid}, true
}

func (st procStat) liveServer() bool { return st.comm == "norvik-server" && st.state != "Z" }

// serverAlive tells whether pid is still a norvik-server that has not ended.
func serverAlive(pid int) bool {
	st, ok := readProcStat(pid)
	return ok && st.liveServer()
}

// serverChildren lists the live norvik-server processes whose parent is pid.
func serverChildren(pid int) []int {
	return findProcesses(func(child int, st procStat) bool { return st.ppid == pid && st.liveServer() })
}

// waitServerChild waits for the one norvik-server child of the shell. A child that outlives
// the test (a shell that failed to stop it) is killed at its end.
func (a *shellApp) waitServerChild(t *testing.T, x *xSession) int {
	t.Helper()
	var pids []int
	x.waitFor(t, "the server child", 25*time.Second, func() bool {
		pids = serverChildren(a.cmd.Process.Pid)
		return len(pids) == 1
	})
	t.Cleanup(func() {
		if serverAlive(pids[0]) {
			syscall.Kill(pids[0], syscall.SIGKILL)
		}
	})
	return pids[0]
}

// waitEndedWithin waits at most limit for the shell to end with status 0 and checks that none
// of pids is left.
func (a *shellApp) waitEndedWithin(t *testing.T, how string, limit time.Duration, pids ...int) {
	t.Helper()
	select {
	case <-a.done:
	case <-time.After(limit):
		t.Fatalf("%s did not end the shell within %v", how, limit)
	}
	if a.status != nil {
		t.Fatalf("after %s the shell ended with %v", how, a.status)
	}
	for _, pid := range pids {
		if serverAlive(pid) {
			t.Fatalf("after %s the server %d is still there", how, pid)
		}
	}
}

func (x *xSession) waitMainWindow(t *testing.T, limit time.Duration) xWindow {
	t.Helper()
	var window xWindow
	x.waitFor(t, "dashboard window", limit, func() bool {
		var ok bool
		window, ok = x.mainWindow()
		return ok
	})
	return window
}

// A session manager ends the shell with a signal (log-out, systemctl --user stop, the X session
// going away): the shell quits as from the tray, and takes its server along, but only the one it
// started.
func TestShellAppEndsOnSignals(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	cases := []struct {
		name    string
		signal  syscall.Signal
		adopted bool // a server the test started runs already
	}{
		{"SIGTERM", syscall.SIGTERM, false},
		{"SIGINT", syscall.SIGINT, false},
		{"SIGHUP", syscall.SIGHUP, false},
		{"SIGTERM with a server it did not start", syscall.SIGTERM, true},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			h := prepareShellHome(t)
			var own *exec.Cmd
			if c.adopted {
				own = exec.Command(serverBin(t), h.Config)
				own.Env = h.Env
				if err := own.Start(); err != nil {
					t.Fatal(err)
				}
				stopOnCleanup(t, own)
				x.waitFor(t, "the test's server", 20*time.Second, func() bool {
					return instancePid(h.Control) == own.Process.Pid
				})
			}
			app := startShellApp(t, x, h.Env)
			x.waitMainWindow(t, 40*time.Second)
			var children []int
			if !c.adopted {
				children = append(children, app.waitServerChild(t, x))
			}
			// The window is up, so the web engine has started (it resets signal handlers).
			app.cmd.Process.Signal(c.signal)
			app.waitEndedWithin(t, c.name, shellStopGrace+time.Second, children...)
			if c.adopted {
				if got := instancePid(h.Control); got != own.Process.Pid {
					t.Fatalf("the server the shell did not start is gone (%d answers)", got)
				}
				if kids := serverChildren(app.cmd.Process.Pid); len(kids) != 0 {
					t.Fatalf("the shell started a server of its own: %v", kids)
				}
			}
		})
	}
}

// slowServer is a stand-in for norvik-server that never answers and ignores SIGTERM, so that a
// quit takes the whole grace.
func slowServer(t *testing.T) string {
	t.Helper()
	bin := filepath.Join(t.TempDir(), "norvik-server")
	script := "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.1; done\n"
	if err := os.WriteFile(bin, []byte(script), 0o755); err != nil {
		t.Fatal(err)
	}
	return bin
}

func TestShellAppQuitsWithASlowServer(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)

	t.Run("quit leaves the screen at once and waits for the grace", func(t *testing.T) {
		h := prepareShellHome(t)
		app := startShellApp(t, x, append(h.Env, "NORVIK_SERVER_BIN="+slowServer(t)))
		child := app.waitServerChild(t, x)
		// Nothing answers yet: the tray's left click opens the window all the same.
		x.click(t, x.trayIcon(t), "1")
		x.waitMainWindow(t, 20*time.Second)
		x.chooseFromTrayMenu(t, 4)
		asked := time.Now()
		x.waitFor(t, "window and tray icon gone", 2*time.Second, func() bool {
			return len(x.windows(true)) == 0
		})
		x.screenshot(t, filepath.Join(buildDir(t), "shell-quitting.png"))
		select {
		case <-app.done:
			t.Fatal("the shell ended before its child")
		default:
		}
		app.waitEndedWithin(t, "quit", shellStopGrace+time.Second, child)
		if took := time.Since(asked); took < shellStopGrace-time.Second {
			t.Fatalf("the child was killed after %v, before its grace", took)
		}
	})

	t.Run("a second signal ends the wait at once", func(t *testing.T) {
		h := prepareShellHome(t)
		app := startShellApp(t, x, append(h.Env, "NORVIK_SERVER_BIN="+slowServer(t)))
		child := app.waitServerChild(t, x)
		x.trayIcon(t) // the web engine and the tray are up
		app.cmd.Process.Signal(syscall.SIGTERM)
		time.Sleep(500 * time.Millisecond)
		select {
		case <-app.done:
			t.Fatal("the shell ended before its child")
		default:
		}
		app.cmd.Process.Signal(syscall.SIGINT)
		app.waitEndedWithin(t, "the second signal", shellStopGrace-2*time.Second, child)
	})
}

// A server that cannot start (its ingress port is taken) shows why in the window, at once.
func TestShellAppShowsWhyTheServerStopped(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	h := prepareShellHome(t)
	holdPort(t, h.Ingress)
	bindir, opened := stubOpener(t)
	devtools := fmt.Sprintf("127.0.0.1:%d", freePorts(t, 1)[0])
	app := startShellApp(t, x, append(h.Env, "PATH="+bindir+":"+os.Getenv("PATH"),
		"QTWEBENGINE_REMOTE_DEBUGGING="+devtools))

	// Its last line comes just before it exits.
	waitForText(t, app.out, "[norvik-server] Error: Address already in use\n", 25*time.Second)
	exited := time.Now()
	var page devtoolsTarget
	x.waitFor(t, "the page that says why", 10*time.Second, func() bool {
		for _, target := range devtoolsTargets(devtools) {
			if target.Title == "norvik-server 已停止" {
				page = target
				return true
			}
		}
		return false
	})
	took := time.Since(exited)
	t.Logf("the page came %v after the server had exited", took)
	if took > 2*time.Second {
		t.Fatalf("the page came %v after the server had exited", took)
	}
	window := x.waitMainWindow(t, 5*time.Second)
	text := evaluate(t, page.WebSocketDebuggerURL, "document.body.innerText")
	for _, want := range []string{"退出码 1", h.Config, "server config loaded",
		"Error: Address already in use"} {
		if !strings.Contains(text, want) {
			t.Fatalf("the page lacks %q:\n%s", want, text)
		}
	}
	if strings.HasPrefix(page.URL, "http") {
		t.Fatalf("the page came from the network: %s", page.URL)
	}
	area := image.Rect(window.X, window.Y, window.X+window.Width, window.Y+window.Height)
	x.waitFor(t, "drawn page", 10*time.Second, func() bool {
		return inked(x.screenshot(t, filepath.Join(buildDir(t), "shell-server-stopped.png")), area) > 2000
	})
	waitForText(t, app.out, "[norvik-server-app] 后端未就绪: norvik-server 在就绪之前退出了(退出码 1)\n", 5*time.Second)

	// The tray still works: the configuration opens, the hidden window comes back with the same
	// page, and quit ends the shell.
	x.chooseFromTrayMenu(t, 2)
	x.waitFor(t, "opened configuration", 10*time.Second, func() bool {
		got, _ := os.ReadFile(opened)
		return strings.Contains(string(got), h.Config)
	})
	x.closeWindow(t, window)
	x.waitFor(t, "hidden window", 10*time.Second, func() bool { _, ok := x.mainWindow(); return !ok })
	x.chooseFromTrayMenu(t, 1)
	if again := x.waitMainWindow(t, 10*time.Second); again.ID != window.ID {
		t.Fatal("a new window instead of the hidden one")
	}
	if text := evaluate(t, page.WebSocketDebuggerURL, "document.title"); text != "norvik-server 已停止" {
		t.Fatalf("the window shows %q", text)
	}
	x.chooseFromTrayMenu(t, 4)
	app.waitEnded(t, "quit from the tray", h.Config, "server processes left")
}

// Closing the window hides it only while a tray can bring it back.
func TestShellAppQuitsOnCloseWhenTheTrayIsGone(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	h := prepareShellHome(t)
	app := startShellApp(t, x, h.Env)
	window := x.waitMainWindow(t, 40*time.Second)
	child := app.waitServerChild(t, x)
	x.trayIcon(t)
	x.trayer.end()
	x.waitFor(t, "the tray host gone", 10*time.Second, func() bool {
		out, _ := x.output("xdotool", "search", "--class", "trayer")
		return strings.TrimSpace(out) == ""
	})
	x.closeWindow(t, window)
	app.waitEndedWithin(t, "closing the window without a tray", 15*time.Second, child)
}

// The X server going away ends the shell on the spot, but not before its server.
func TestShellAppStopsItsServerWhenTheXServerGoesAway(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	h := prepareShellHome(t)
	app := startShellApp(t, x, h.Env)
	x.waitMainWindow(t, 40*time.Second)
	child := app.waitServerChild(t, x)
	x.xvfb.end()
	select {
	case <-app.done:
	case <-time.After(shellStopGrace + time.Second):
		t.Fatal("the shell outlived its X server")
	}
	if serverAlive(child) {
		t.Fatalf("the server %d outlived the shell", child)
	}
}

// A link that asks for a new window opens in the desktop's browser.
func TestShellAppOpensNewWindowLinksInTheBrowser(t *testing.T) {
	shellAppBin(t)
	x := startXSession(t)
	// A stand-in dashboard the shell takes for a running server: one link over the whole page.
	home, config, _ := serveControlPort(t, func(w http.ResponseWriter, r *http.Request) {
		if r.URL.Path == "/api/instance" {
			io.WriteString(w, `{"app":"norvik-server"}`)
			return
		}
		io.WriteString(w, `<!doctype html><html><body style="margin:0">`+
			`<a href="http://127.0.0.1:9/elsewhere" target="_blank" `+
			`style="display:block;width:100vw;height:100vh;background:#0e7490">elsewhere</a>`+
			`</body></html>`)
	})
	bindir, opened := stubOpener(t)
	app := startShellApp(t, x, shellEnv(t, home, "NORVIK_SERVER_CONFIG="+config,
		"PATH="+bindir+":"+os.Getenv("PATH")))
	window := x.waitMainWindow(t, 40*time.Second)
	area := image.Rect(window.X, window.Y, window.X+window.Width, window.Y+window.Height)
	x.waitFor(t, "drawn link", 20*time.Second, func() bool {
		return isTeal(x.screenshot(t, filepath.Join(buildDir(t), "shell-new-window-link.png")), area)
	})
	// Twice: each request gets a page of its own, and the first is gone by then.
	for n := 1; n <= 2; n++ {
		x.click(t, window, "1")
		x.waitFor(t, "the link in the browser", 10*time.Second, func() bool {
			got, _ := os.ReadFile(opened)
			return strings.Count(string(got), "http://127.0.0.1:9/elsewhere\n") == n
		})
	}
	if strings.Contains(app.out.String(), "Can not adopt content") {
		t.Fatalf("the new window's page was refused:\n%s", app.out.String())
	}
	if _, ok := x.mainWindow(); !ok {
		t.Fatal("the dashboard window went away")
	}
	x.chooseFromTrayMenu(t, 4)
	app.waitEnded(t, "quit from the tray", config, "a server was started")
}

// isTeal tells whether most of r is the stand-in dashboard's link colour.
func isTeal(img image.Image, r image.Rectangle) bool {
	r = r.Intersect(img.Bounds())
	teal := 0
	for y := r.Min.Y; y < r.Max.Y; y += 4 {
		for x := r.Min.X; x < r.Max.X; x += 4 {
			cr, cg, cb, _ := img.At(x, y).RGBA()
			if cr>>8 == 0x0e && cg>>8 == 0x74 && cb>>8 == 0x90 {
				teal++
			}
		}
	}
	return teal*16*2 > r.Dx()*r.Dy()
}

// stubOpener puts a stand-in for the desktop's opener (xdg-open) into a folder for PATH; it
// notes each argument it gets in the returned file.
func stubOpener(t *testing.T) (bindir, opened string) {
	t.Helper()
	bindir = t.TempDir()
	opened = filepath.Join(bindir, "opened")
	script := fmt.Sprintf("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %q\n", opened)
	if err := os.WriteFile(filepath.Join(bindir, "xdg-open"), []byte(script), 0o755); err != nil {
		t.Fatal(err)
	}
	return bindir, opened
}

// devtoolsTarget is a page of the web engine as its remote debugging endpoint lists it.
type devtoolsTarget struct {
	Title                string `json:"title"`
	URL                  string `json:"url"`
	Type                 string `json:"type"`
	WebSocketDebuggerURL string `json:"webSocketDebuggerUrl"`
}

func devtoolsTargets(addr string) []devtoolsTarget {
	client := http.Client{Timeout: time.Second}
	resp, err := client.Get("http://" + addr + "/json/list")
	if err != nil {
		return nil
	}
	defer resp.Body.Close()
	var targets []devtoolsTarget
	json.NewDecoder(resp.Body).Decode(&targets)
	return targets
}

// evaluate runs expression in the page and returns its value as text.
func evaluate(t *testing.T, wsURL, expression string) string {
	t.Helper()
	c, _, err := websocket.DefaultDialer.Dial(wsURL, nil)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	c.SetReadDeadline(time.Now().Add(10 * time.Second))
	request := map[string]any{"id": 1, "method": "Runtime.evaluate",
		"params": map[string]any{"expression": expression, "returnByValue": true}}
	if err := c.WriteJSON(request); err != nil {
		t.Fatal(err)
	}
	for {
		var reply struct {
			ID     int `json:"id"`
			Result struct {
				Result struct {
					Value string `json:"value"`
				} `json:"result"`
			} `json:"result"`
		}
		if err := c.ReadJSON(&reply); err != nil {
			t.Fatal(err)
		}
		if reply.ID == 1 {
			return reply.Result.Result.Value
		}
	}
}

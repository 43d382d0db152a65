// norvik-server-app itself in an X session of its own: Xvfb, openbox as the window manager and
// trayer as the tray host, driven with xdotool the way a person uses the window and the tray.
package e2e

import (
	"bufio"
	"bytes"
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
	display string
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
	stopOnCleanup(t, xvfb)
	number := make(chan string, 1)
	go func() {
		line, _ := bufio.NewReader(r).ReadString('\n')
		number <- strings.TrimSpace(line)
		r.Close()
	}()
	x := &xSession{}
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
		stopOnCleanup(t, cmd)
	}
	x.waitFor(t, "the tray host", 10*time.Second, func() bool {
		out, _ := x.output("xdotool", "search", "--class", "trayer")
		return strings.TrimSpace(out) != ""
	})
	return x
}

// stopOnCleanup ends cmd (SIGTERM, then SIGKILL) when the test ends; cleanups run in reverse,
// so what started last stops first.
func stopOnCleanup(t *testing.T, cmd *exec.Cmd) {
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
	entries, _ := os.ReadDir("/proc")
	var pids []int
	for _, e := range entries {
		pid, err := strconv.Atoi(e.Name())
		if err != nil {
			continue
		}
		cmdline, _ := os.ReadFile(filepath.Join("/proc", e.Name(), "cmdline"))
		args := strings.Split(strings.TrimSuffix(string(cmdline), "\x00"), "\x00")
		if len(args) != 2 || args[1] != config {
			continue
		}
		stat, _ := os.ReadFile(filepath.Join("/proc", e.Name(), "stat"))
		if !strings.Contains(string(stat), ") Z ") {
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
	select {
	case <-a.done:
	case <-time.After(15 * time.Second):
		t.Fatal(how + " did not end the shell")
	}
	if a.status != nil {
		t.Fatalf("the shell ended with %v", a.status)
	}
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
	bindir := t.TempDir()
	opened := filepath.Join(bindir, "opened")
	script := fmt.Sprintf("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %q\n", opened)
	if err := os.WriteFile(filepath.Join(bindir, "xdg-open"), []byte(script), 0o755); err != nil {
		t.Fatal(err)
	}
	env := append(h.Env, "PATH="+bindir+":"+os.Getenv("PATH"))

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
	if strings.Contains(app.out.String(), "[norvik-server-app] ") {
		t.Fatalf("the shell reported a problem:\n%s", app.out.String())
	}
	// The dashboard's web storage lives in the shell's own folder, so it outlasts a restart.
	if _, err := os.Stat(filepath.Join(h.Dir, "webview")); err != nil {
		t.Fatalf("no web storage in the per-user folder: %v", err)
	}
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
	ln := listenLoopback(t)
	srv := &http.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Server", "other-web")
		io.WriteString(w, "<html>not ours</html>")
	})}
	go srv.Serve(ln)
	t.Cleanup(func() { srv.Close() })
	home := t.TempDir()
	config := filepath.Join(home, "named.toml")
	if err := os.WriteFile(config, []byte(fmt.Sprintf("control_addr = %q\n", ln.Addr().String())), 0o600); err != nil {
		t.Fatal(err)
	}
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

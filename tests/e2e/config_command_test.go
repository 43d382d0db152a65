package e2e

import (
	"fmt"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"regexp"
	"strings"
	"syscall"
	"testing"
	"time"
)

// runConfig runs "norvik-server -c path config args..." with HOME set to home and returns
// standard output, standard error and the exit status.
func runConfig(t *testing.T, home, path string, args ...string) (string, string, int) {
	t.Helper()
	return runCommand(t, configCommand(t, home, path, args...))
}

// configCommand is the command that runConfig runs.
func configCommand(t *testing.T, home, path string, args ...string) *exec.Cmd {
	t.Helper()
	cmd := exec.Command(serverBin(t), append([]string{"-c", path, "config"}, args...)...)
	cmd.Env = append(os.Environ(), "HOME="+home, "NO_COLOR=1", "NORVIK_SERVER_CONFIG=")
	cmd.Dir = home
	return cmd
}

// runCommand runs cmd and returns standard output, standard error and the exit status.
func runCommand(t *testing.T, cmd *exec.Cmd) (string, string, int) {
	t.Helper()
	var stdout, stderr strings.Builder
	cmd.Stdout = &stdout
	cmd.Stderr = &stderr
	err := cmd.Run()
	code := 0
	if exit, ok := err.(*exec.ExitError); ok {
		code = exit.ExitCode()
	} else if err != nil {
		t.Fatal(err)
	}
	return stdout.String(), stderr.String(), code
}

const commentedConfig = `# norvik-server
dataroot = "./data"   # the database lives here

# [relay] is left out on purpose
public_host = "tunnels.example.com"
`

const keysListing = `KEY                    TYPE         说明
dataroot               path         数据根目录(数据库、ACME 缓存等)
control_addr           addr         控制面 + dashboard 监听地址
ingress_addr           addr         公网 HTTP/TCP 入口监听地址
data_addr              addr         agent 数据面监听地址
public_host            host         拼隧道 URL 用的公网后缀
tcp_port_range         START-END    公网 TCP 端口范围
relay.serve            addr         内嵌中继监听地址(unset 后不启动中继)
relay.url              url          通告给 agent 的中继 URL
relay.tls_cert         path         中继 TLS 证书链(PEM)
relay.tls_key          path         中继 TLS 私钥(PEM)
relay.https_addr       addr         中继 HTTPS 监听地址
relay.quic_addr        addr         中继 QUIC 地址发现监听地址
relay.acme             domain,...   ACME 域名列表(逗号分隔)
relay.acme_email       email        ACME 账户联系邮箱
relay.acme_staging     bool         使用 Let's Encrypt staging
relay.acme_cache       path         ACME 证书缓存目录
`

// What stands at the configuration path of a case.
const (
	plainFile              = iota
	liveLink               // a link to ../store/server.toml, which holds `before`
	danglingLink           // a link to ../store/server.toml, which does not exist
	readOnlyFolder         // the file in a folder that the command may not write
	readOnlyFolderWithLock // the same, with the lock file of an earlier edit beside the file
)

// The reader's report of "a = [\n", the same for every action that reads the file.
const unclosedArray = "\n\nCaused by:\n    TOML parse error at line 1, column 7\n      |\n    1 | a = [\n" +
	"      |       ^\n    Error while parsing array: encountered end-of-file\n"

// The refusal to write in conf/, with the file that could not be made.
const notWritable = "Error: 无法在目录 {dir} 里写入;该目录必须可写\n\nCaused by:\n    0: "

// Every action, in text and JSON, on a small commented file. "{path}" stands for the file's
// path and "{dir}" for its folder; a nil `after` means that the file must keep its bytes.
func TestConfigActions(t *testing.T) {
	cases := []struct {
		name   string
		before *string // nil: no file
		args   []string
		stdout string
		stderr string // a prefix of standard error; empty: nothing
		after  *string
		layout int
	}{
		{"path", nil, []string{"path"}, "{path}\n", "", nil, plainFile},
		{"path json", nil, []string{"path", "--json"}, "{path}\n", "", nil, plainFile},
		{"keys", nil, []string{"keys"}, keysListing, "", nil, plainFile},
		{"keys json", nil, []string{"--json", "keys"}, keysListing, "", nil, plainFile},
		{"show", ptr(commentedConfig), []string{"show"}, "# 有效配置(含默认值):{path}\n" +
			"dataroot = \"./data\"\ncontrol_addr = \"0.0.0.0:9009\"\ningress_addr = \"0.0.0.0:8080\"\n" +
			"data_addr = \"0.0.0.0:9008\"\npublic_host = \"tunnels.example.com\"\n" +
			"tcp_port_range = \"18000-18100\"\n\n[relay]\nacme = []\nacme_staging = false\n", "", nil, plainFile},
		{"show json", ptr(commentedConfig), []string{"show", "--json"}, "{\n" +
			"  \"dataroot\": \"./data\",\n  \"control_addr\": \"0.0.0.0:9009\",\n" +
			"  \"ingress_addr\": \"0.0.0.0:8080\",\n  \"data_addr\": \"0.0.0.0:9008\",\n" +
			"  \"public_host\": \"tunnels.example.com\",\n  \"tcp_port_range\": \"18000-18100\",\n" +
			"  \"relay\": {\n    \"acme\": [],\n    \"acme_staging\": false\n  }\n}\n", "", nil, plainFile},
		{"get default", ptr(commentedConfig), []string{"get", "control_addr"}, "0.0.0.0:9009\n", "", nil, plainFile},
		{"get list", ptr(commentedConfig), []string{"get", "relay.acme"}, "[]\n", "", nil, plainFile},
		{"get json", ptr(commentedConfig), []string{"get", "public_host", "--json"},
			"{\n  \"key\": \"public_host\",\n  \"value\": \"tunnels.example.com\"\n}\n", "", nil, plainFile},
		{"get unset optional", ptr(commentedConfig), []string{"get", "relay.url"}, "",
			"Error: 配置项 `relay.url` 不存在;用 `norvik-server config keys` 查看可用的键\n", nil, plainFile},
		{"get without file", nil, []string{"get", "public_host"}, "", "Error: cannot read config {path}\n", nil, plainFile},
		{"validate", ptr(commentedConfig), []string{"validate"}, "配置有效:{path}\n", "", nil, plainFile},
		{"validate json", ptr(commentedConfig), []string{"validate", "--json"}, "{\n  \"config\": {\n" +
			"    \"control_addr\": \"0.0.0.0:9009\",\n    \"data_addr\": \"0.0.0.0:9008\",\n" +
			"    \"dataroot\": \"./data\",\n    \"ingress_addr\": \"0.0.0.0:8080\",\n" +
			"    \"public_host\": \"tunnels.example.com\",\n    \"relay\": {\n      \"acme\": [],\n" +
			"      \"acme_staging\": false\n    },\n    \"tcp_port_range\": \"18000-18100\"\n  },\n" +
			"  \"path\": \"{path}\",\n  \"valid\": true\n}\n", "", nil, plainFile},
		{"validate broken", ptr("bogus = 1\n"), []string{"validate"}, "", "Error: cannot parse config {path}\n", nil, plainFile},
		{"set", ptr(commentedConfig), []string{"set", "dataroot", " /srv/norvik "},
			"已更新 dataroot =  /srv/norvik \n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(strings.Replace(commentedConfig, `"./data"`, `"/srv/norvik"`, 1)), plainFile},
		{"set json new key", ptr(commentedConfig), []string{"--json", "set", "control_addr", "[::1]:9009"},
			"{\n  \"key\": \"control_addr\",\n  \"path\": \"{path}\",\n  \"restart_required\": true,\n" +
				"  \"value\": \"[::1]:9009\"\n}\n", "",
			ptr(commentedConfig + "control_addr = \"[::1]:9009\"\n"), plainFile},
		{"set relay key", ptr(commentedConfig), []string{"set", "relay.acme", "a.example, b.example"},
			"已更新 relay.acme = a.example, b.example\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(commentedConfig + "\n[relay]\nacme = [\"a.example\", \"b.example\"]\n"), plainFile},
		{"set creates the file", nil, []string{"set", "relay.acme_staging", "YES"},
			"已更新 relay.acme_staging = YES\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr("[relay]\nacme_staging = true\n"), plainFile},
		{"set unknown key", ptr(commentedConfig), []string{"set", "Public_Host", "x"}, "",
			"Error: 未知配置项 `Public_Host`;用 `norvik-server config keys` 查看可用的键\n", nil, plainFile},
		{"set bad address", ptr(commentedConfig), []string{"set", "data_addr", "localhost:9008"}, "",
			"Error: `localhost:9008` 不是合法的 `IP:端口` 地址\n\nCaused by:\n    invalid socket address syntax\n", nil, plainFile},
		{"set into inline table", ptr("relay = { acme = [] }\n"), []string{"set", "relay.url", "https://r"}, "",
			"Error: `relay` 不是 TOML table,无法写入 `relay.url`\n", nil, plainFile},
		{"set with a broken file", ptr(commentedConfig + "bogus = 1\n"), []string{"set", "public_host", "x"}, "",
			"Error: 写入 `public_host` 后配置校验失败,文件未修改\n\nCaused by:\n    TOML parse error", nil, plainFile},
		{"unset", ptr(commentedConfig), []string{"unset", "dataroot"},
			"已删除 dataroot,将回落到默认值\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(strings.Replace(commentedConfig, "dataroot = \"./data\"   # the database lives here\n", "", 1)), plainFile},
		{"unset json", ptr(commentedConfig), []string{"unset", "public_host", "--json"},
			"{\n  \"key\": \"public_host\",\n  \"path\": \"{path}\",\n  \"removed\": true,\n" +
				"  \"restart_required\": true\n}\n", "",
			ptr(strings.Replace(commentedConfig, "public_host = \"tunnels.example.com\"\n", "", 1)), plainFile},
		{"unset not set", ptr(commentedConfig), []string{"unset", "relay.url"},
			"relay.url 本来就没有显式设置\n", "", nil, plainFile},
		{"unset not set json", ptr(commentedConfig), []string{"unset", "relay.url", "--json"},
			"{\"key\":\"relay.url\",\"path\":\"{path}\",\"removed\":false}\n", "", nil, plainFile},
		{"unset empty key", ptr(commentedConfig), []string{"unset", ""}, "", "Error: 配置项不能为空\n", nil, plainFile},
		{"unset without file", nil, []string{"unset", "relay.url"}, "", "Error: 配置文件不存在:{path}\n", nil, plainFile},
		{"set through a link", ptr(commentedConfig), []string{"set", "public_host", "x"},
			"已更新 public_host = x\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(strings.Replace(commentedConfig, "tunnels.example.com", "x", 1)), liveLink},
		{"set through a dangling link", nil, []string{"set", "public_host", "x"},
			"已更新 public_host = x\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr("public_host = \"x\"\n"), danglingLink},
		{"unset through a dangling link", nil, []string{"unset", "public_host"}, "",
			"Error: 配置文件不存在:{path}\n", nil, danglingLink},
		{"set with a malformed file", ptr("a = [\n"), []string{"set", "public_host", "x"}, "",
			"Error: 无法解析 {path}" + unclosedArray, nil, plainFile},
		{"unset with a malformed file", ptr("a = [\n"), []string{"unset", "a"}, "",
			"Error: 无法解析 {path}" + unclosedArray, nil, plainFile},
		{"validate a malformed file", ptr("a = [\n"), []string{"validate"}, "",
			"Error: cannot parse config {path}" + unclosedArray, nil, plainFile},
		{"set in a read-only folder", ptr(commentedConfig), []string{"set", "public_host", "x"}, "",
			notWritable + "无法创建 {path}.lock\n    1: Permission denied (os error 13)\n", nil, readOnlyFolder},
		{"set in a read-only folder with its lock file", ptr(commentedConfig), []string{"set", "public_host", "x"}, "",
			notWritable + "无法写入 {dir}/server.tmp.", nil, readOnlyFolderWithLock},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			home := t.TempDir()
			dir := filepath.Join(home, "conf")
			path := filepath.Join(dir, "server.toml")
			file := path // where the text is
			if c.layout == liveLink || c.layout == danglingLink {
				file = filepath.Join(home, "store", "server.toml")
				if err := os.MkdirAll(dir, 0o755); err != nil {
					t.Fatal(err)
				}
				if err := os.Symlink("../store/server.toml", path); err != nil {
					t.Fatal(err)
				}
			}
			if c.before != nil {
				if err := os.MkdirAll(filepath.Dir(file), 0o755); err != nil {
					t.Fatal(err)
				}
				if err := os.WriteFile(file, []byte(*c.before), 0o644); err != nil {
					t.Fatal(err)
				}
			}
			cmd := configCommand(t, home, path, c.args...)
			if c.layout == readOnlyFolder || c.layout == readOnlyFolderWithLock {
				if c.layout == readOnlyFolderWithLock {
					if err := os.WriteFile(path+".lock", nil, 0o644); err != nil {
						t.Fatal(err)
					}
				}
				withoutWriteRights(t, home, cmd)
				if err := os.Chmod(dir, 0o555); err != nil {
					t.Fatal(err)
				}
				t.Cleanup(func() { os.Chmod(dir, 0o755) })
			}
			fill := strings.NewReplacer("{path}", path, "{dir}", dir).Replace
			stdout, stderr, code := runCommand(t, cmd)
			if want := fill(c.stdout); stdout != want {
				t.Errorf("stdout\n%s\nwant\n%s", stdout, want)
			}
			if c.stderr == "" && (stderr != "" || code != 0) {
				t.Errorf("status %d, stderr %q", code, stderr)
			}
			if c.stderr != "" && (code != 1 || !strings.HasPrefix(stderr, fill(c.stderr))) {
				t.Errorf("status %d, stderr\n%s\nwant status 1 and a start of\n%s", code, stderr, fill(c.stderr))
			}
			if blank := regexp.MustCompile(`(?m)[ \t]$`).FindStringIndex(stderr); blank != nil {
				t.Errorf("stderr has a line that ends in a blank at byte %d:\n%q", blank[0], stderr)
			}
			want := c.before
			if c.after != nil {
				want = c.after
			}
			got, err := os.ReadFile(file)
			switch {
			case want == nil && err == nil:
				t.Errorf("a file appeared: %q", got)
			case want != nil && err != nil:
				t.Errorf("file: %v", err)
			case want != nil && string(got) != *want:
				t.Errorf("file\n%s\nwant\n%s", got, *want)
			}
			if c.layout == liveLink || c.layout == danglingLink {
				if info, err := os.Lstat(path); err != nil || info.Mode()&os.ModeSymlink == 0 {
					t.Errorf("the link is no longer a link: %v, %v", info, err)
				}
			}
			// The file and the lock file that the edits share: nothing else is left.
			entries, _ := os.ReadDir(filepath.Dir(file))
			for _, entry := range entries {
				if name := entry.Name(); name != "server.toml" && name != "server.toml.lock" {
					t.Errorf("more than the configuration file is left: %v", entries)
					break
				}
			}
		})
	}
}

// withoutWriteRights makes cmd run as a user whom the folder's mode keeps out: root writes in
// any folder, so as root the command runs as nobody, from a link to the binary in home (the build
// tree may be closed to others) and with home open to it.
func withoutWriteRights(t *testing.T, home string, cmd *exec.Cmd) {
	t.Helper()
	if os.Geteuid() != 0 {
		return
	}
	bin := filepath.Join(home, "norvik-server")
	if err := os.Link(cmd.Path, bin); err != nil {
		copyFile(t, cmd.Path, bin) // another file system
	}
	for _, d := range []string{filepath.Dir(home), home, filepath.Join(home, "conf")} {
		if err := os.Chmod(d, 0o755); err != nil {
			t.Fatal(err)
		}
	}
	cmd.Path = bin
	cmd.SysProcAttr = &syscall.SysProcAttr{Credential: &syscall.Credential{Uid: 65534, Gid: 65534}}
}

func ptr(s string) *string { return &s }

// A file edited only by "config set" starts a server that listens where the edits say, and
// "config path" and the server read the same "~" file.
func TestConfigSetThenServe(t *testing.T) {
	home := t.TempDir()
	ports := freePorts(t, 3)
	low := freePortRange(t, 2)
	sets := [][]string{
		{"dataroot", "~/data"},
		{"control_addr", fmt.Sprintf("127.0.0.1:%d", ports[0])},
		{"ingress_addr", fmt.Sprintf("127.0.0.1:%d", ports[1])},
		{"data_addr", fmt.Sprintf("127.0.0.1:%d", ports[2])},
		{"tcp_port_range", fmt.Sprintf("%d - %d", low, low+1)},
		{"public_host", "tunnels.test"},
	}
	for _, set := range sets {
		if _, stderr, code := runConfig(t, home, "~/.norvik/server.toml", "set", set[0], set[1]); code != 0 {
			t.Fatalf("set %v: %s", set, stderr)
		}
	}
	path := filepath.Join(home, ".norvik", "server.toml")
	if stdout, _, _ := runConfig(t, home, "~/.norvik/server.toml", "path"); stdout != path+"\n" {
		t.Fatalf("config path printed %q, want %q", stdout, path)
	}
	text, err := os.ReadFile(path)
	if err != nil {
		t.Fatal(err)
	}
	if !strings.Contains(string(text), fmt.Sprintf("tcp_port_range = \"%d-%d\"\n", low, low+1)) {
		t.Fatalf("file:\n%s", text)
	}

	cmd := exec.Command(serverBin(t), "-c", "~/.norvik/server.toml")
	cmd.Env = append(os.Environ(), "HOME="+home, "NO_COLOR=1")
	cmd.Dir = home
	out := &lockedBuffer{}
	cmd.Stdout = out
	cmd.Stderr = out
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	defer func() {
		cmd.Process.Kill()
		cmd.Wait()
		if t.Failed() {
			t.Logf("norvik-server output:\n%s", out.String())
		}
	}()
	client := http.Client{Timeout: time.Second}
	deadline := time.Now().Add(10 * time.Second)
	for {
		resp, err := client.Get(fmt.Sprintf("http://127.0.0.1:%d/api/healthz", ports[0]))
		if err == nil {
			body, _ := io.ReadAll(resp.Body)
			resp.Body.Close()
			if string(body) == "ok" {
				break
			}
		}
		if time.Now().After(deadline) {
			t.Fatal("the server did not answer on the control address that config set wrote")
		}
		time.Sleep(50 * time.Millisecond)
	}
	if _, err := os.Stat(filepath.Join(home, "data", "server.sqlite")); err != nil {
		t.Errorf("dataroot \"~/data\" not used: %v", err)
	}
}

func copyFile(t *testing.T, from, to string) {
	t.Helper()
	in, err := os.Open(from)
	if err != nil {
		t.Fatal(err)
	}
	defer in.Close()
	out, err := os.OpenFile(to, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o755)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := io.Copy(out, in); err != nil {
		out.Close()
		t.Fatal(err)
	}
	if err := out.Close(); err != nil {
		t.Fatal(err)
	}
}

// lockTimeout is the report of an edit of path that waited out the bound for the lock.
func lockTimeout(path string) string {
	return "Error: 等了 10 秒仍没拿到配置文件锁 " + path + ".lock;另一个 `norvik-server config` " +
		"正在修改这个文件,等它结束后再试\n"
}

// Edits at the same moment come one after the other, so none is lost; a wait for the lock is
// bounded, and a holder that died keeps nobody waiting.
func TestConfigEditsTakeTurns(t *testing.T) {
	t.Parallel() // one case waits out the bound
	t.Run("many at once", func(t *testing.T) {
		t.Parallel()
		sets := []struct{ key, value, shown string }{
			{"dataroot", "/srv/n", "/srv/n"},
			{"control_addr", "127.0.0.1:1", "127.0.0.1:1"},
			{"ingress_addr", "127.0.0.1:2", "127.0.0.1:2"},
			{"data_addr", "127.0.0.1:3", "127.0.0.1:3"},
			{"public_host", "t.example", "t.example"},
			{"tcp_port_range", "100 - 200", "100-200"},
			{"relay.serve", "127.0.0.1:4", "127.0.0.1:4"},
			{"relay.url", "https://r.example", "https://r.example"},
			{"relay.tls_cert", "/c.pem", "/c.pem"},
			{"relay.tls_key", "/k.pem", "/k.pem"},
			{"relay.https_addr", "127.0.0.1:5", "127.0.0.1:5"},
			{"relay.quic_addr", "127.0.0.1:6", "127.0.0.1:6"},
			{"relay.acme", "a.example,b.example", "a.example, b.example"},
			{"relay.acme_email", "a@b.example", "a@b.example"},
			{"relay.acme_staging", "on", "true"},
			{"relay.acme_cache", "/acme", "/acme"},
		}
		// A large file makes each edit long enough for the edits to overlap.
		padding := strings.Repeat("# "+strings.Repeat("x", 60)+"\n", 20000)
		for round := 0; round < 3; round++ {
			home := t.TempDir()
			path := filepath.Join(home, "server.toml")
			if err := os.WriteFile(path, []byte(padding), 0o644); err != nil {
				t.Fatal(err)
			}
			cmds := make([]*exec.Cmd, len(sets))
			outs := make([]*strings.Builder, len(sets))
			for i, set := range sets {
				cmds[i] = configCommand(t, home, path, "set", set.key, set.value)
				outs[i] = &strings.Builder{}
				cmds[i].Stdout, cmds[i].Stderr = outs[i], outs[i]
			}
			for _, cmd := range cmds {
				if err := cmd.Start(); err != nil {
					t.Fatal(err)
				}
			}
			timeout := lockTimeout(path)
			done := make([]bool, len(sets))
			for i, cmd := range cmds {
				err := cmd.Wait()
				switch {
				case err == nil:
					done[i] = true
				case cmd.ProcessState.ExitCode() == 1 && outs[i].String() == timeout:
				default:
					t.Errorf("round %d, set %s: %v\n%s", round, sets[i].key, err, outs[i])
				}
			}
			for i, set := range sets {
				stdout, stderr, _ := runConfig(t, home, path, "get", set.key)
				if got := strings.TrimSuffix(stdout, "\n"); (got == set.shown) != done[i] {
					t.Errorf("round %d: %s is %q (%s), its edit succeeded: %v", round, set.key, got, stderr, done[i])
				}
			}
			if text, err := os.ReadFile(path); err != nil || !strings.HasPrefix(string(text), padding) {
				t.Errorf("round %d: the file lost its first lines: %v", round, err)
			}
		}
	})

	t.Run("a holder past the bound", func(t *testing.T) {
		t.Parallel()
		home := t.TempDir()
		path := filepath.Join(home, "server.toml")
		if err := os.WriteFile(path, []byte(commentedConfig), 0o644); err != nil {
			t.Fatal(err)
		}
		lock, err := os.OpenFile(path+".lock", os.O_RDONLY|os.O_CREATE, 0o644)
		if err != nil {
			t.Fatal(err)
		}
		defer lock.Close()
		if err := syscall.Flock(int(lock.Fd()), syscall.LOCK_EX); err != nil {
			t.Fatal(err)
		}
		start := time.Now()
		stdout, stderr, code := runConfig(t, home, path, "set", "public_host", "x")
		waited := time.Since(start)
		want := lockTimeout(path)
		if code != 1 || stdout != "" || stderr != want || waited < 10*time.Second || waited > 20*time.Second {
			t.Errorf("exit %d after %v, stdout %q, stderr\n%s\nwant\n%s", code, waited, stdout, stderr, want)
		}
		if text, _ := os.ReadFile(path); string(text) != commentedConfig {
			t.Errorf("the file changed:\n%s", text)
		}
	})

	t.Run("a holder that died", func(t *testing.T) {
		t.Parallel()
		home := t.TempDir()
		path := filepath.Join(home, "server.toml")
		holder := exec.Command("flock", "-o", path+".lock", "sleep", "30")
		holder.SysProcAttr = &syscall.SysProcAttr{Setpgid: true}
		if err := holder.Start(); err != nil {
			t.Fatal(err)
		}
		holding := false
		for deadline := time.Now().Add(10 * time.Second); !holding && time.Now().Before(deadline); {
			time.Sleep(20 * time.Millisecond)
			probe, err := os.Open(path + ".lock")
			if err != nil {
				continue
			}
			holding = syscall.Flock(int(probe.Fd()), syscall.LOCK_EX|syscall.LOCK_NB) == syscall.EWOULDBLOCK
			probe.Close()
		}
		syscall.Kill(-holder.Process.Pid, syscall.SIGKILL)
		holder.Wait()
		if !holding {
			t.Fatal("flock never took the lock")
		}
		start := time.Now()
		if _, stderr, code := runConfig(t, home, path, "set", "public_host", "x"); code != 0 || time.Since(start) > 5*time.Second {
			t.Errorf("exit %d after %v: %s", code, time.Since(start), stderr)
		}
	})
}

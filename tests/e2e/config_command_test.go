package e2e

import (
	"fmt"
	"io"
	"net/http"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
	"time"
)

// runConfig runs "norvik-server -c path config args..." with HOME set to home and returns
// standard output, standard error and the exit status.
func runConfig(t *testing.T, home, path string, args ...string) (string, string, int) {
	t.Helper()
	cmd := exec.Command(serverBin(t), append([]string{"-c", path, "config"}, args...)...)
	cmd.Env = append(os.Environ(), "HOME="+home, "NO_COLOR=1", "NORVIK_SERVER_CONFIG=")
	cmd.Dir = home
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

// Every action, in text and JSON, on a small commented file. "{path}" stands for the file's
// path; a nil `after` means that the file must keep its bytes.
func TestConfigActions(t *testing.T) {
	cases := []struct {
		name   string
		before *string // nil: no file
		args   []string
		stdout string
		stderr string // a prefix of standard error; empty: nothing
		after  *string
	}{
		{"path", nil, []string{"path"}, "{path}\n", "", nil},
		{"path json", nil, []string{"path", "--json"}, "{path}\n", "", nil},
		{"keys", nil, []string{"keys"}, keysListing, "", nil},
		{"keys json", nil, []string{"--json", "keys"}, keysListing, "", nil},
		{"show", ptr(commentedConfig), []string{"show"}, "# 有效配置(含默认值):{path}\n" +
			"dataroot = \"./data\"\ncontrol_addr = \"0.0.0.0:9009\"\ningress_addr = \"0.0.0.0:8080\"\n" +
			"data_addr = \"0.0.0.0:9008\"\npublic_host = \"tunnels.example.com\"\n" +
			"tcp_port_range = \"18000-18100\"\n\n[relay]\nacme = []\nacme_staging = false\n", "", nil},
		{"show json", ptr(commentedConfig), []string{"show", "--json"}, "{\n" +
			"  \"dataroot\": \"./data\",\n  \"control_addr\": \"0.0.0.0:9009\",\n" +
			"  \"ingress_addr\": \"0.0.0.0:8080\",\n  \"data_addr\": \"0.0.0.0:9008\",\n" +
			"  \"public_host\": \"tunnels.example.com\",\n  \"tcp_port_range\": \"18000-18100\",\n" +
			"  \"relay\": {\n    \"acme\": [],\n    \"acme_staging\": false\n  }\n}\n", "", nil},
		{"get default", ptr(commentedConfig), []string{"get", "control_addr"}, "0.0.0.0:9009\n", "", nil},
		{"get list", ptr(commentedConfig), []string{"get", "relay.acme"}, "[]\n", "", nil},
		{"get json", ptr(commentedConfig), []string{"get", "public_host", "--json"},
			"{\n  \"key\": \"public_host\",\n  \"value\": \"tunnels.example.com\"\n}\n", "", nil},
		{"get unset optional", ptr(commentedConfig), []string{"get", "relay.url"}, "",
			"Error: 配置项 `relay.url` 不存在;用 `norvik-server config keys` 查看可用的键\n", nil},
		{"get without file", nil, []string{"get", "public_host"}, "", "Error: cannot read config {path}\n", nil},
		{"validate", ptr(commentedConfig), []string{"validate"}, "配置有效:{path}\n", "", nil},
		{"validate json", ptr(commentedConfig), []string{"validate", "--json"}, "{\n  \"config\": {\n" +
			"    \"control_addr\": \"0.0.0.0:9009\",\n    \"data_addr\": \"0.0.0.0:9008\",\n" +
			"    \"dataroot\": \"./data\",\n    \"ingress_addr\": \"0.0.0.0:8080\",\n" +
			"    \"public_host\": \"tunnels.example.com\",\n    \"relay\": {\n      \"acme\": [],\n" +
			"      \"acme_staging\": false\n    },\n    \"tcp_port_range\": \"18000-18100\"\n  },\n" +
			"  \"path\": \"{path}\",\n  \"valid\": true\n}\n", "", nil},
		{"validate broken", ptr("bogus = 1\n"), []string{"validate"}, "", "Error: cannot parse config {path}\n", nil},
		{"set", ptr(commentedConfig), []string{"set", "dataroot", " /srv/norvik "},
			"已更新 dataroot =  /srv/norvik \n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(strings.Replace(commentedConfig, `"./data"`, `"/srv/norvik"`, 1))},
		{"set json new key", ptr(commentedConfig), []string{"--json", "set", "control_addr", "[::1]:9009"},
			"{\n  \"key\": \"control_addr\",\n  \"path\": \"{path}\",\n  \"restart_required\": true,\n" +
				"  \"value\": \"[::1]:9009\"\n}\n", "",
			ptr(commentedConfig + "control_addr = \"[::1]:9009\"\n")},
		{"set relay key", ptr(commentedConfig), []string{"set", "relay.acme", "a.example, b.example"},
			"已更新 relay.acme = a.example, b.example\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(commentedConfig + "\n[relay]\nacme = [\"a.example\", \"b.example\"]\n")},
		{"set creates the file", nil, []string{"set", "relay.acme_staging", "YES"},
			"已更新 relay.acme_staging = YES\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr("[relay]\nacme_staging = true\n")},
		{"set unknown key", ptr(commentedConfig), []string{"set", "Public_Host", "x"}, "",
			"Error: 未知配置项 `Public_Host`;用 `norvik-server config keys` 查看可用的键\n", nil},
		{"set bad address", ptr(commentedConfig), []string{"set", "data_addr", "localhost:9008"}, "",
			"Error: `localhost:9008` 不是合法的 `IP:端口` 地址\n\nCaused by:\n    invalid socket address syntax\n", nil},
		{"set into inline table", ptr("relay = { acme = [] }\n"), []string{"set", "relay.url", "https://r"}, "",
			"Error: `relay` 不是 TOML table,无法写入 `relay.url`\n", nil},
		{"set with a broken file", ptr(commentedConfig + "bogus = 1\n"), []string{"set", "public_host", "x"}, "",
			"Error: 写入 `public_host` 后配置校验失败,文件未修改\n\nCaused by:\n    TOML parse error", nil},
		{"unset", ptr(commentedConfig), []string{"unset", "dataroot"},
			"已删除 dataroot,将回落到默认值\n配置文件:{path}\n重启 norvik-server 后生效。\n", "",
			ptr(strings.Replace(commentedConfig, "dataroot = \"./data\"   # the database lives here\n", "", 1))},
		{"unset json", ptr(commentedConfig), []string{"unset", "public_host", "--json"},
			"{\n  \"key\": \"public_host\",\n  \"path\": \"{path}\",\n  \"removed\": true,\n" +
				"  \"restart_required\": true\n}\n", "",
			ptr(strings.Replace(commentedConfig, "public_host = \"tunnels.example.com\"\n", "", 1))},
		{"unset not set", ptr(commentedConfig), []string{"unset", "relay.url"},
			"relay.url 本来就没有显式设置\n", "", nil},
		{"unset not set json", ptr(commentedConfig), []string{"unset", "relay.url", "--json"},
			"{\"key\":\"relay.url\",\"path\":\"{path}\",\"removed\":false}\n", "", nil},
		{"unset empty key", ptr(commentedConfig), []string{"unset", ""}, "", "Error: 配置项不能为空\n", nil},
		{"unset without file", nil, []string{"unset", "relay.url"}, "", "Error: 配置文件不存在:{path}\n", nil},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			home := t.TempDir()
			path := filepath.Join(home, "conf", "server.toml")
			if c.before != nil {
				if err := os.MkdirAll(filepath.Dir(path), 0o755); err != nil {
					t.Fatal(err)
				}
				if err := os.WriteFile(path, []byte(*c.before), 0o640); err != nil {
					t.Fatal(err)
				}
			}
			fill := strings.NewReplacer("{path}", path).Replace
			stdout, stderr, code := runConfig(t, home, path, c.args...)
			if want := fill(c.stdout); stdout != want {
				t.Errorf("stdout\n%s\nwant\n%s", stdout, want)
			}
			if c.stderr == "" && (stderr != "" || code != 0) {
				t.Errorf("status %d, stderr %q", code, stderr)
			}
			if c.stderr != "" && (code != 1 || !strings.HasPrefix(stderr, fill(c.stderr))) {
				t.Errorf("status %d, stderr\n%s\nwant status 1 and a start of\n%s", code, stderr, fill(c.stderr))
			}
			want := c.before
			if c.after != nil {
				want = c.after
			}
			got, err := os.ReadFile(path)
			switch {
			case want == nil && err == nil:
				t.Errorf("a file appeared: %q", got)
			case want != nil && err != nil:
				t.Errorf("file: %v", err)
			case want != nil && string(got) != *want:
				t.Errorf("file\n%s\nwant\n%s", got, *want)
			}
			if entries, _ := os.ReadDir(filepath.Dir(path)); len(entries) > 1 {
				t.Errorf("more than the configuration file is left: %v", entries)
			}
		})
	}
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

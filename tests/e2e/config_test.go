package e2e

import (
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"testing"
)

// A configuration that cannot be read or parsed ends start-up with the error report on
// standard error and status 1.
func TestBrokenConfigurationEndsStartUp(t *testing.T) {
	dir := t.TempDir()
	broken := filepath.Join(dir, "broken.toml")
	if err := os.WriteFile(broken, []byte("control_addr = \"nowhere\"\n"), 0o600); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		path   string
		prefix string
		cause  string
	}{
		{broken, "Error: cannot parse config " + broken + "\n\nCaused by:\n    TOML parse error at line 1, column 16\n", "invalid socket address syntax"},
		{filepath.Join(dir, "missing.toml"), "Error: cannot read config " + filepath.Join(dir, "missing.toml") + "\n\nCaused by:\n", "No such file or directory"},
	}
	for _, c := range cases {
		cmd := exec.Command(serverBin(t), "-c", c.path)
		cmd.Env = append(os.Environ(), "NO_COLOR=1", "HOME="+dir)
		var stderr strings.Builder
		cmd.Stderr = &stderr
		err := cmd.Run()
		if exit, ok := err.(*exec.ExitError); !ok || exit.ExitCode() != 1 {
			t.Errorf("%s: exit %v, want status 1", c.path, err)
		}
		if got := stderr.String(); !strings.HasPrefix(got, c.prefix) || !strings.Contains(got, c.cause) {
			t.Errorf("%s: stderr\n%s\nwant it to start with\n%s\nand mention %q", c.path, got, c.prefix, c.cause)
		}
	}
}

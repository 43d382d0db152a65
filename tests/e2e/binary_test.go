package e2e

import (
	"os"
	"os/exec"
	"testing"
)

// serverBin is the norvik-server under test, from NORVIK_SERVER_BIN.
func serverBin(t *testing.T) string {
	t.Helper()
	bin := os.Getenv("NORVIK_SERVER_BIN")
	if bin == "" {
		t.Fatal("NORVIK_SERVER_BIN is not set; run the tests through scripts/test")
	}
	return bin
}

func TestVersion(t *testing.T) {
	out, err := exec.Command(serverBin(t), "--version").Output()
	if err != nil {
		t.Fatal(err)
	}
	if string(out) != "norvik-server 0.2.0\n" {
		t.Fatalf("got %q", out)
	}
}

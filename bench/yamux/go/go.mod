module norvik/bench/yamux

go 1.19

require github.com/hashicorp/yamux v0.0.0

replace github.com/hashicorp/yamux => /usr/share/gocode/src/github.com/hashicorp/yamux

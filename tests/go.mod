module norvik/tests

go 1.19

require (
	github.com/fxamacker/cbor/v2 v2.4.0
	github.com/gorilla/websocket v1.5.0
	github.com/hashicorp/yamux v0.0.0
)

require github.com/x448/float16 v0.8.4 // indirect

replace (
	github.com/fxamacker/cbor/v2 => /usr/share/gocode/src/github.com/fxamacker/cbor
	github.com/gorilla/websocket => /usr/share/gocode/src/github.com/gorilla/websocket
	github.com/hashicorp/yamux => /usr/share/gocode/src/github.com/hashicorp/yamux
	github.com/x448/float16 => /usr/share/gocode/src/github.com/x448/float16
)

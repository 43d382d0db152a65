#pragma once
// Control frames: the messages an agent and the server exchange on the control channel, one JSON
// text per WebSocket text message, {"type": <wire name>, "data": <body>}. The control channel
// calls `encode_frame` for every frame it sends and `decode_frame` for every text message it
// receives; `describe` gives the form its logs use (secrets redacted).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "norvik/protocol/json.hpp"
#include "norvik/protocol/peer.hpp"

namespace norvik::protocol {

// Bound on the JSON text of one frame, both ways; a text of exactly this size is allowed.
inline constexpr std::size_t MAX_FRAME_BYTES = 16'777'216;

using Bytes = std::vector<std::uint8_t>;
using Bytes32 = std::array<std::uint8_t, 32>;

enum class ClientKind : std::uint8_t { agent, lookup };
enum class AuthMethod : std::uint8_t { keypair };
enum class TunnelKind : std::uint8_t { http, tcp, p2p };

// ---- login ----

struct ClientHello {
    ClientKind client_kind = ClientKind::agent;
    AuthMethod method = AuthMethod::keypair;
    std::optional<Bytes32> public_key;  // nullable
    std::optional<Bytes> session;       // nullable; a secret
    std::optional<std::string> display_name;
    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

struct ServerHello {
    struct Success {
        std::string agent_id;
        std::optional<std::string> relay_url;
        std::optional<std::string> data_addr;
        friend bool operator==(const Success&, const Success&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<Success, Error> value;
    friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

struct AuthChallenge {
    Bytes32 nonce{};
    Bytes32 server_id{};
    std::uint64_t ts = 0;
    friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

struct AuthResponse {
    Bytes signature;  // a secret
    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct AuthOk {
    std::string account;
    Bytes session;  // a secret
    std::uint64_t expires_at = 0;
    std::string display_name;
    friend bool operator==(const AuthOk&, const AuthOk&) = default;
};

struct AuthError {
    struct BadSignature {
        friend bool operator==(const BadSignature&, const BadSignature&) = default;
    };
    struct BadSession {
        friend bool operator==(const BadSession&, const BadSession&) = default;
    };
    struct SessionExpired {
        friend bool operator==(const SessionExpired&, const SessionExpired&) = default;
    };
    struct UnsupportedMethod {
        friend bool operator==(const UnsupportedMethod&, const UnsupportedMethod&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<BadSignature, BadSession, SessionExpired, UnsupportedMethod, Error> value;
    friend bool operator==(const AuthError&, const AuthError&) = default;
};

// ---- tunnels ----

struct TunnelPublish {
    std::uint64_t id = 0;
    TunnelKind kind = TunnelKind::http;
    std::string target;
    std::optional<std::string> name;
    std::optional<std::uint16_t> remote_port;
    friend bool operator==(const TunnelPublish&, const TunnelPublish&) = default;
};

// Written inside the TunnelResp object: "kind" with the variant's wire name, then its fields.
struct TunnelResult {
    struct Http {
        std::string sub_domain;
        std::string hostname;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct Tcp {
        std::uint16_t port = 0;
        friend bool operator==(const Tcp&, const Tcp&) = default;
    };
    struct NameTaken {
        friend bool operator==(const NameTaken&, const NameTaken&) = default;
    };
    struct Invalid {
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    std::variant<Http, Tcp, NameTaken, Invalid, Error> value;
    friend bool operator==(const TunnelResult&, const TunnelResult&) = default;
};

struct TunnelResp {
    std::uint64_t id = 0;
    TunnelResult result;
    friend bool operator==(const TunnelResp&, const TunnelResp&) = default;
};

struct TunnelClose {
    TunnelKind kind = TunnelKind::http;
    std::string key;
    friend bool operator==(const TunnelClose&, const TunnelClose&) = default;
};

struct TokenCheck {
    std::uint64_t id = 0;
    std::string account;
    std::string name;
    Bytes token;  // a secret
    friend bool operator==(const TokenCheck&, const TokenCheck&) = default;
};

struct TokenCheckResp {
    std::uint64_t id = 0;
    bool ok = false;
    std::uint64_t expires_at = 0;
    friend bool operator==(const TokenCheckResp&, const TokenCheckResp&) = default;
};

struct TrafficReport {
    std::string name;
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    friend bool operator==(const TrafficReport&, const TrafficReport&) = default;
};

struct TcpMapped {
    std::string name;
    SocketAddress addr;
    std::uint16_t local_port = 0;
    friend bool operator==(const TcpMapped&, const TcpMapped&) = default;
};

// ---- peer to peer ----

struct P2PAnnounce {
    std::string name;
    PeerAddress addr;
    std::uint16_t local_port = 0;
    friend bool operator==(const P2PAnnounce&, const P2PAnnounce&) = default;
};

struct P2PAnnounceResp {
    struct Ok {
        std::string name;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct NameTaken {
        std::string name;
        friend bool operator==(const NameTaken&, const NameTaken&) = default;
    };
    struct InvalidName {
        std::string name;
        friend bool operator==(const InvalidName&, const InvalidName&) = default;
    };
    std::variant<Ok, NameTaken, InvalidName> value;
    friend bool operator==(const P2PAnnounceResp&, const P2PAnnounceResp&) = default;
};

struct P2PLookup {
    std::string account;
    std::string name;
    friend bool operator==(const P2PLookup&, const P2PLookup&) = default;
};

struct P2PAddrResp {
    struct Found {
        std::string account;
        std::string name;
        std::string owner_name;
        PeerAddress addr;
        std::optional<Bytes> token;  // nullable; a secret
        friend bool operator==(const Found&, const Found&) = default;
    };
    struct NotFound {
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    std::variant<Found, NotFound> value;
    friend bool operator==(const P2PAddrResp&, const P2PAddrResp&) = default;
};

struct P2PList {
    std::uint64_t id = 0;
    std::string account;
    friend bool operator==(const P2PList&, const P2PList&) = default;
};

struct P2PListResp {
    std::uint64_t id = 0;
    std::vector<std::string> names;
    friend bool operator==(const P2PListResp&, const P2PListResp&) = default;
};

// Bodiless frames.
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

// One alternative per frame type, in declaration order; each body type appears once, so the
// alternative is chosen by the body: `Frame frame = TunnelClose{TunnelKind::tcp, "20001"};`.
// Variant names (for logs) and wire names by index: Hello "hello", ServerHello "server_hello",
// Ping, Pong, P2PAnnounce "p2_p_announce", P2PAnnounceResp, P2PLookup, P2PAddr "p2_p_addr",
// P2PList, P2PListResp, Traffic "traffic", TcpMapped, AuthChallenge, AuthResponse, AuthOk,
// AuthError, TokenCheck, TokenCheckResp, TunnelPublish, TunnelResp, TunnelClose.
using Frame = std::variant<ClientHello, ServerHello, Ping, Pong, P2PAnnounce, P2PAnnounceResp,
                           P2PLookup, P2PAddrResp, P2PList, P2PListResp, TrafficReport, TcpMapped,
                           AuthChallenge, AuthResponse, AuthOk, AuthError, TokenCheck,
                           TokenCheckResp, TunnelPublish, TunnelResp, TunnelClose>;

inline constexpr std::size_t FRAME_TYPE_COUNT = std::variant_size_v<Frame>;

// "p2_p_announce" for the P2PAnnounce alternative, and so on.
std::string_view frame_wire_name(const Frame& frame);
// "P2PAnnounce", "Traffic", "P2PAddr": the variant name used in diagnostic forms.
std::string_view frame_variant_name(const Frame& frame);

struct FrameError {
    enum class Kind : std::uint8_t { json, too_large };
    Kind kind = Kind::json;
    json::Error json_error;  // json: the reader's error with its position
    std::size_t size = 0;    // too_large: the offending length in bytes

    static FrameError from_json(json::Error error) { return {Kind::json, std::move(error), 0}; }
    static FrameError too_large(std::size_t length) { return {Kind::too_large, {}, length}; }

    // "json: <message> at line L column C" or
    // "message of N bytes exceeds the 16777216 byte limit".
    std::string to_string() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The frame's compact JSON text, "type" first, every body field written (absent optional values
// as null); too_large when the text would exceed MAX_FRAME_BYTES.
std::expected<std::string, FrameError> encode_frame(const Frame& frame);

// Refuses a text longer than MAX_FRAME_BYTES before looking at it; otherwise exactly one frame,
// surrounded by whitespace at most.
std::expected<Frame, FrameError> decode_frame(std::string_view text);

// Diagnostic form for logs: "Ping", "TunnelClose(TunnelClose { kind: Tcp, key: \"20001\" })".
// Sessions, tokens and signatures are printed as "<redacted N bytes>".
std::string describe(const Frame& frame);

}  // namespace norvik::protocol

#pragma once
// The data connection's byte-stream formats: signalling frames (CBOR payloads behind a 4-byte
// big-endian length) with their incremental codec, and the stream target header that the
// server writes at the start of every stream it opens to an agent. The data plane uses both;
// the signalling bodies live in namespace `signalling`, apart from the control messages of the same
// names in message.hpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvik::protocol {

inline constexpr std::size_t MAX_SIGNAL_FRAME_BYTES = 65'536;
inline constexpr std::size_t SIGNAL_LENGTH_BYTES = 4;

namespace signalling {

struct AuthRequest {
    std::vector<std::uint8_t> session;  // the session token's bytes; a secret
    std::uint32_t agent_max_streams = 0;

    friend bool operator==(const AuthRequest&, const AuthRequest&) = default;
};

enum class AuthStatus : std::uint8_t { ok, bad_session, too_many_connections, internal };

struct AuthResponse {
    AuthStatus status = AuthStatus::ok;

    friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// The four frame variants, named as on the wire ("auth", "auth_resp", "ping", "pong").
struct Auth {
    AuthRequest data;
    friend bool operator==(const Auth&, const Auth&) = default;
};
struct AuthResp {
    AuthResponse data;
    friend bool operator==(const AuthResp&, const AuthResp&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};

std::string_view wire_name(AuthStatus status);     // "ok", "bad_session", ...
std::string_view variant_name(AuthStatus status);  // "Ok", "BadSession", ...

}  // namespace signalling

using SignalFrame =
    std::variant<signalling::Auth, signalling::AuthResp, signalling::Ping, signalling::Pong>;

// The result of decoding one payload: a known frame, or a well-formed CBOR payload that names
// none of the four types (`frame` empty), which the caller decides about.
struct Decoded {
    std::optional<SignalFrame> frame;

    bool known() const { return frame.has_value(); }
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

class SignalError {
  public:
    enum class Kind : std::uint8_t { framing, encode, decode };

    static SignalError framing(std::string text) { return {Kind::framing, std::move(text)}; }
    static SignalError encode(std::string text) { return {Kind::encode, std::move(text)}; }
    static SignalError decode(std::string text) { return {Kind::decode, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // "framing: ...", "cbor encode: ...", "cbor decode: ...".
    std::string message() const;
    // "Framing(...)", "Encode(...)", "Decode(...)".
    std::string debug() const;

    friend bool operator==(const SignalError&, const SignalError&) = default;

  private:
    SignalError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

inline constexpr std::string_view FRAME_TOO_BIG = "frame size too big";
inline constexpr std::string_view BYTES_REMAINING = "bytes remaining on stream";

// Diagnostic forms for logs: "Known(Ping)", "Known(AuthResp(AuthResponse { status: Ok }))",
// "Unknown". The session of an Auth frame is printed as "<redacted N bytes>".
std::string to_string(const SignalFrame& frame);
std::string to_string(const Decoded& decoded);

// The CBOR payload of a frame, without the length prefix.
std::vector<std::uint8_t> encode_signal_payload(const SignalFrame& frame);

// Decodes one payload; bytes after its first CBOR item are ignored.
std::expected<Decoded, SignalError> decode_signal_frame(std::span<const std::uint8_t> payload);

// Reads and writes length-prefixed frames. Feed it the bytes read from the stream, then take
// frames until it reports that it needs more. One codec serves one stream; after an error the
// stream is out of step and should be closed.
class SignalCodec {
  public:
    // Appends bytes that arrived on the stream.
    void feed(std::span<const std::uint8_t> bytes);

    // The next frame, or no value while its bytes have not all arrived. A length field above
    // MAX_SIGNAL_FRAME_BYTES fails with Framing("frame size too big") as soon as it is read.
    std::expected<std::optional<Decoded>, SignalError> decode();

    // As decode, once the stream has ended: no value means a clean end between frames; a
    // partial frame fails with Framing("bytes remaining on stream").
    std::expected<std::optional<Decoded>, SignalError> decode_eof();

    // Bytes fed but not yet taken as frames.
    std::size_t buffered() const { return buffer_.size() - start_; }

    // Appends the length field and the payload of `frame` to `out`; nothing is appended when
    // the payload is larger than MAX_SIGNAL_FRAME_BYTES.
    static std::expected<void, SignalError> encode(const SignalFrame& frame,
                                                   std::vector<std::uint8_t>& out);

  private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
    std::optional<std::uint32_t> pending_length_;
};

// ---------------------------------------------------------------------------------------------
// Stream target header: a 2-byte big-endian length, then that many bytes of service name.

inline constexpr std::size_t MAX_SERVICE_NAME_BYTES = 256;
inline constexpr std::size_t STREAM_TARGET_LENGTH_BYTES = 2;

// The header for `service`; fails with "service name too long (N bytes)" above 256 bytes.
std::expected<std::vector<std::uint8_t>, std::string> encode_stream_target_header(
    std::string_view service);

// Reads the header incrementally from the start of a stream. `feed` returns how many of the
// given bytes belong to the header (the rest are the stream's data), or the error for a
// declared length above 256 bytes.
class StreamTargetHeaderReader {
  public:
    std::expected<std::size_t, std::string> feed(std::span<const std::uint8_t> bytes);

    bool done() const { return length_.has_value() && name_.size() == *length_; }
    const std::string& service() const { return name_; }

  private:
    std::uint8_t length_bytes_[STREAM_TARGET_LENGTH_BYTES] = {};
    std::size_t length_read_ = 0;
    std::optional<std::size_t> length_;
    std::string name_;
};

}  // namespace norvik::protocol

#include "norvik/protocol/stream.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "norvik/protocol/cbor.hpp"

namespace norvik::protocol {
namespace signalling {
namespace {

struct StatusName {
    AuthStatus status;
    std::string_view wire;
    std::string_view variant;
};

constexpr std::array<StatusName, 4> STATUS_NAMES{{
    {AuthStatus::ok, "ok", "Ok"},
    {AuthStatus::bad_session, "bad_session", "BadSession"},
    {AuthStatus::too_many_connections, "too_many_connections", "TooManyConnections"},
    {AuthStatus::internal, "internal", "Internal"},
}};

const StatusName& status_name(AuthStatus status) {
    return STATUS_NAMES[static_cast<std::size_t>(status)];
}

}  // namespace

std::string_view wire_name(AuthStatus status) {
    return status_name(status).wire;
}
std::string_view variant_name(AuthStatus status) {
    return status_name(status).variant;
}

}  // namespace signalling

namespace {

using cbor::Value;
using Kind = Value::Kind;

constexpr std::string_view TYPE_KEY = "type";
constexpr std::string_view DATA_KEY = "data";
constexpr std::string_view SESSION_KEY = "session";
constexpr std::string_view MAX_STREAMS_KEY = "agent_max_streams";
constexpr std::string_view STATUS_KEY = "status";

enum class FrameType { auth, auth_resp, ping, pong };

struct FrameTypeName {
    FrameType type;
    std::string_view wire;
};

constexpr std::array<FrameTypeName, 4> FRAME_TYPES{{
    {FrameType::auth, "auth"},
    {FrameType::auth_resp, "auth_resp"},
    {FrameType::ping, "ping"},
    {FrameType::pong, "pong"},
}};

std::optional<FrameType> frame_type_named(std::string_view name) {
    for (const auto& t : FRAME_TYPES) {
        if (t.wire == name) {
            return t.type;
        }
    }
    return std::nullopt;
}

template <typename... Ts>
std::unexpected<std::string> failure(fmt::format_string<Ts...> format, Ts&&... args) {
    return std::unexpected(fmt::format(format, std::forward<Ts>(args)...));
}

std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) {
    return failure("invalid type: {}, expected {}", v.kind_name(), expected);
}

std::string describe_integer(const Value& v) {
    if (v.kind == Kind::negative_int) {
        // -1 - n, written without overflowing for n = 2^64 - 1
        return v.number == UINT64_MAX ? "-18446744073709551616" : fmt::format("-{}", v.number + 1);
    }
    return fmt::format("{}", v.number);
}

// A non-negative integer no larger than `max`; `name` is the expected type's name.
std::expected<std::uint64_t, std::string> read_unsigned(const Value& v, std::uint64_t max,
                                                        std::string_view name) {
    if (v.kind != Kind::unsigned_int && v.kind != Kind::negative_int) {
        return invalid_type(v, name);
    }
    if (v.kind == Kind::negative_int || v.number > max) {
        return failure("invalid value: integer `{}`, expected {}", describe_integer(v), name);
    }
    return v.number;
}

// The session is a byte string; a text string gives its UTF-8 bytes, an array its numbers.
std::expected<std::vector<std::uint8_t>, std::string> read_session(const Value& v) {
    switch (v.kind) {
        case Kind::bytes:
            return v.bytes;
        case Kind::text:
            return std::vector<std::uint8_t>(v.text.begin(), v.text.end());
        case Kind::array: {
            std::vector<std::uint8_t> out;
            out.reserve(v.items.size());
            for (const auto& item : v.items) {
                auto b = read_unsigned(item, 0xff, "u8");
                if (!b) {
                    return std::unexpected(b.error());
                }
                out.push_back(static_cast<std::uint8_t>(*b));
            }
            return out;
        }
        default:
            return invalid_type(v, "byte string");
    }
}

// Walks the text-keyed entries of a struct map: every known key at most once, others skipped.
template <std::size_t N>
std::expected<std::array<const Value*, N>, std::string> struct_fields(
    const Value& map, const std::array<std::string_view, N>& keys, std::string_view type_name) {
    if (map.kind != Kind::map) {
        return invalid_type(map, type_name);
    }
    std::array<const Value*, N> found{};
    for (std::size_t i = 0; i < map.map_size(); ++i) {
        const Value& key = map.map_key(i);
        if (key.kind != Kind::text) {
            continue;
        }
        for (std::size_t k = 0; k < N; ++k) {
            if (key.text == keys[k]) {
                if (found[k] != nullptr) {
                    return failure("duplicate field `{}`", keys[k]);
                }
                found[k] = &map.map_value(i);
            }
        }
    }
    return found;
}

std::expected<signalling::AuthRequest, std::string> read_auth_request(const Value& v) {
    auto fields = struct_fields<2>(v, {SESSION_KEY, MAX_STREAMS_KEY}, "struct AuthRequest");
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const auto [session, max_streams] = *fields;
    if (session == nullptr) {
        return failure("missing field `{}`", SESSION_KEY);
    }
    if (max_streams == nullptr) {
        return failure("missing field `{}`", MAX_STREAMS_KEY);
    }
    auto bytes = read_session(*session);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto streams = read_unsigned(*max_streams, UINT32_MAX, "u32");
    if (!streams) {
        return std::unexpected(streams.error());
    }
    return signalling::AuthRequest{std::move(*bytes), static_cast<std::uint32_t>(*streams)};
}

std::expected<signalling::AuthResponse, std::string> read_auth_response(const Value& v) {
    auto fields = struct_fields<1>(v, {STATUS_KEY}, "struct AuthResponse");
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const Value* status = (*fields)[0];
    if (status == nullptr) {
        return failure("missing field `{}`", STATUS_KEY);
    }
    if (status->kind != Kind::text) {
        return invalid_type(*status, "enum AuthStatus");
    }
    for (const auto& s : signalling::STATUS_NAMES) {
        if (status->text == s.wire) {
            return signalling::AuthResponse{s.status};
        }
    }
    return failure(
        "unknown variant `{}`, expected one of `ok`, `bad_session`, `too_many_connections`, "
        "`internal`",
        status->text);
}

std::expected<SignalFrame, std::string> read_frame(const Value& root) {
    auto fields = struct_fields<2>(root, {TYPE_KEY, DATA_KEY}, "enum SignalFrame");
    if (!fields) {
        return std::unexpected(fields.error());
    }
    const auto [type, data] = *fields;
    if (type == nullptr) {
        return failure("missing field `{}`", TYPE_KEY);
    }
    if (type->kind != Kind::text) {
        return invalid_type(*type, "variant identifier");
    }
    const auto frame_type = frame_type_named(type->text);
    if (!frame_type) {
        return failure("unknown variant `{}`, expected one of `auth`, `auth_resp`, `ping`, `pong`",
                       type->text);
    }
    const bool has_body = *frame_type == FrameType::auth || *frame_type == FrameType::auth_resp;
    if (has_body && data == nullptr) {
        return failure("missing field `{}`", DATA_KEY);
    }
    if (!has_body && data != nullptr && !data->is_null()) {
        return invalid_type(*data, "unit");
    }
    switch (*frame_type) {
        case FrameType::auth: {
            auto body = read_auth_request(*data);
            if (!body) {
                return std::unexpected(body.error());
            }
            return signalling::Auth{std::move(*body)};
        }
        case FrameType::auth_resp: {
            auto body = read_auth_response(*data);
            if (!body) {
                return std::unexpected(body.error());
            }
            return signalling::AuthResp{*body};
        }
        case FrameType::ping:
            return signalling::Ping{};
        case FrameType::pong:
            return signalling::Pong{};
    }
    return failure("unreachable frame type");
}

// The first entry keyed "type" with a text value decides; other "type" entries are passed over.
bool names_known_type(const Value& root) {
    if (root.kind != Kind::map) {
        return false;
    }
    for (std::size_t i = 0; i < root.map_size(); ++i) {
        if (root.map_key(i).is_text(TYPE_KEY) && root.map_value(i).kind == Kind::text) {
            return frame_type_named(root.map_value(i).text).has_value();
        }
    }
    return false;
}

std::string redacted(std::size_t n) {
    return fmt::format("<redacted {} bytes>", n);
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::string SignalError::message() const {
    switch (kind_) {
        case Kind::framing:
            return "framing: " + text_;
        case Kind::encode:
            return "cbor encode: " + text_;
        case Kind::decode:
            return "cbor decode: " + text_;
    }
    return text_;
}

std::string SignalError::debug() const {
    switch (kind_) {
        case Kind::framing:
            return "Framing(" + text_ + ")";
        case Kind::encode:
            return "Encode(" + text_ + ")";
        case Kind::decode:
            return "Decode(" + text_ + ")";
    }
    return text_;
}

std::string to_string(const SignalFrame& frame) {
    struct Visitor {
        std::string operator()(const signalling::Auth& a) const {
            return fmt::format("Auth(AuthRequest {{ session: {}, agent_max_streams: {} }})",
                               redacted(a.data.session.size()), a.data.agent_max_streams);
        }
        std::string operator()(const signalling::AuthResp& a) const {
            return fmt::format("AuthResp(AuthResponse {{ status: {} }})",
                               signalling::variant_name(a.data.status));
        }
        std::string operator()(const signalling::Ping&) const { return "Ping"; }
        std::string operator()(const signalling::Pong&) const { return "Pong"; }
    };
    return std::visit(Visitor{}, frame);
}

std::string to_string(const Decoded& decoded) {
    return decoded.frame ? "Known(" + to_string(*decoded.frame) + ")" : "Unknown";
}

std::vector<std::uint8_t> encode_signal_payload(const SignalFrame& frame) {
    std::vector<std::uint8_t> out;
    cbor::Writer w(out);
    struct Visitor {
        cbor::Writer& w;
        void operator()(const signalling::Auth& a) const {
            w.map(2);
            w.text(TYPE_KEY);
            w.text("auth");
            w.text(DATA_KEY);
            w.map(2);
            w.text(SESSION_KEY);
            w.bytes(a.data.session);
            w.text(MAX_STREAMS_KEY);
            w.unsigned_int(a.data.agent_max_streams);
        }
        void operator()(const signalling::AuthResp& a) const {
            w.map(2);
            w.text(TYPE_KEY);
            w.text("auth_resp");
            w.text(DATA_KEY);
            w.map(1);
            w.text(STATUS_KEY);
            w.text(signalling::wire_name(a.data.status));
        }
        void operator()(const signalling::Ping&) const {
            w.map(1);
            w.text(TYPE_KEY);
            w.text("ping");
        }
        void operator()(const signalling::Pong&) const {
            w.map(1);
            w.text(TYPE_KEY);
            w.text("pong");
        }
    };
    std::visit(Visitor{w}, frame);
    return out;
}

std::expected<Decoded, SignalError> decode_signal_frame(std::span<const std::uint8_t> payload) {
    auto read = cbor::read(payload);
    if (!read) {
        return std::unexpected(SignalError::decode(std::move(read.error())));
    }
    if (!names_known_type(read->value)) {
        return Decoded{};
    }
    auto frame = read_frame(read->value);
    if (!frame) {
        return std::unexpected(SignalError::decode(std::move(frame.error())));
    }
    return Decoded{std::move(*frame)};
}

void SignalCodec::feed(std::span<const std::uint8_t> bytes) {
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Decoded>, SignalError> SignalCodec::decode() {
    if (!pending_length_) {
        if (buffered() < SIGNAL_LENGTH_BYTES) {
            return std::nullopt;
        }
        const std::uint32_t length = read_be32(buffer_.data() + start_);
        start_ += SIGNAL_LENGTH_BYTES;
        if (length > MAX_SIGNAL_FRAME_BYTES) {
            return std::unexpected(SignalError::framing(std::string(FRAME_TOO_BIG)));
        }
        pending_length_ = length;
    }
    if (buffered() < *pending_length_) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> payload(buffer_.data() + start_, *pending_length_);
    start_ += *pending_length_;
    pending_length_.reset();
    auto decoded = decode_signal_frame(payload);
    if (!decoded) {
        return std::unexpected(std::move(decoded.error()));
    }
    return std::move(*decoded);
}

std::expected<std::optional<Decoded>, SignalError> SignalCodec::decode_eof() {
    auto next = decode();
    if (!next || next->has_value()) {
        return next;
    }
    if (buffered() == 0 && !pending_length_) {
        return std::nullopt;
    }
    return std::unexpected(SignalError::framing(std::string(BYTES_REMAINING)));
}

std::expected<void, SignalError> SignalCodec::encode(const SignalFrame& frame,
                                                     std::vector<std::uint8_t>& out) {
    const auto payload = encode_signal_payload(frame);
    if (payload.size() > MAX_SIGNAL_FRAME_BYTES) {
        return std::unexpected(SignalError::framing(std::string(FRAME_TOO_BIG)));
    }
    const auto n = static_cast<std::uint32_t>(payload.size());
    const std::array<std::uint8_t, SIGNAL_LENGTH_BYTES> length{
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_stream_target_header(
    std::string_view service) {
    if (service.size() > MAX_SERVICE_NAME_BYTES) {
        return failure("service name too long ({} bytes)", service.size());
    }
    std::vector<std::uint8_t> out;
    out.reserve(STREAM_TARGET_LENGTH_BYTES + service.size());
    out.push_back(static_cast<std::uint8_t>(service.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(service.size()));
    out.insert(out.end(), service.begin(), service.end());
    return out;
}

std::expected<std::size_t, std::string> StreamTargetHeaderReader::feed(
    std::span<const std::uint8_t> bytes) {
    std::size_t used = 0;
    while (!length_ && used < bytes.size()) {
        length_bytes_[length_read_++] = bytes[used++];
        if (length_read_ == STREAM_TARGET_LENGTH_BYTES) {
            const std::size_t n =
                static_cast<std::size_t>(length_bytes_[0]) << 8 | length_bytes_[1];
            if (n > MAX_SERVICE_NAME_BYTES) {
                return failure("service name too long ({} bytes)", n);
            }
            length_ = n;
            name_.reserve(n);
        }
    }
    if (length_) {
        const std::size_t take = std::min(*length_ - name_.size(), bytes.size() - used);
        name_.append(reinterpret_cast<const char*>(bytes.data() + used), take);
        used += take;
    }
    return used;
}

}  // namespace norvik::protocol

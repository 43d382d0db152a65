#include "norvik/protocol/peer.hpp"

#include "norvik/protocol/hex.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "url.hpp"

namespace norvik::protocol {
namespace {

constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::size_t ENDPOINT_ID_HEX_CHARS = 64;
constexpr std::size_t ENDPOINT_ID_BASE32_CHARS = 52;

std::optional<std::vector<std::uint8_t>> decode_lower_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = lower_hex_digit_value(text[i]);
        const int lo = lower_hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// RFC 4648 base32 without padding, most significant bits first; unused trailing bits must be 0.
std::optional<std::array<std::uint8_t, ENDPOINT_ID_BYTES>> decode_base32_id(std::string_view text) {
    std::array<std::uint8_t, ENDPOINT_ID_BYTES> out{};
    std::size_t written = 0;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        const auto index = BASE32_ALPHABET.find(c);
        if (index == std::string_view::npos) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(index);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (written == out.size()) {
                return std::nullopt;
            }
            out[written++] = static_cast<std::uint8_t>(buffer >> bits);
        }
        buffer &= (1u << bits) - 1;
    }
    if (written != out.size() || buffer != 0) {
        return std::nullopt;
    }
    return out;
}

struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnDeleter {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

BnPtr new_bn() {
    BnPtr bn(BN_new());
    if (!bn) {
        throw std::bad_alloc();
    }
    return bn;
}

}  // namespace

std::string EndpointId::to_hex() const {
    return hex_lower(bytes);
}

// The point decompresses when x^2 = (y^2 - 1) / (d y^2 + 1) has a solution modulo
// p = 2^255 - 19, that is when the ratio is zero or a quadratic residue (Euler's criterion).
bool is_ed25519_point(std::span<const std::uint8_t, ENDPOINT_ID_BYTES> bytes) {
    std::array<std::uint8_t, ENDPOINT_ID_BYTES> y_bytes{};
    std::ranges::copy(bytes, y_bytes.begin());
    y_bytes[31] &= 0x7f;  // the sign of x

    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    auto p = new_bn(), d = new_bn(), y = new_bn(), y2 = new_bn(), u = new_bn(), v = new_bn(),
         ratio = new_bn(), exponent = new_bn(), tmp = new_bn();
    bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19);
    // d = -121665 / 121666 mod p
    ok = ok && BN_set_word(tmp.get(), 121666) &&
         BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get()) != nullptr &&
         BN_set_word(tmp.get(), 121665) && BN_sub(tmp.get(), p.get(), tmp.get()) &&
         BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get());
    ok = ok && BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) &&
         BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    ok = ok && BN_one(tmp.get()) && BN_mod_sub(u.get(), y2.get(), tmp.get(), p.get(), ctx.get()) &&
         BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
         BN_mod_add(v.get(), v.get(), tmp.get(), p.get(), ctx.get());
    if (!ok) {
        throw std::runtime_error("big number arithmetic failed");
    }
    if (BN_is_zero(u.get())) {
        return true;
    }
    if (BN_is_zero(v.get()) ||
        BN_mod_inverse(ratio.get(), v.get(), p.get(), ctx.get()) == nullptr) {
        return false;
    }
    ok = BN_mod_mul(ratio.get(), ratio.get(), u.get(), p.get(), ctx.get()) &&
         BN_copy(exponent.get(), p.get()) != nullptr && BN_sub_word(exponent.get(), 1) &&
         BN_rshift1(exponent.get(), exponent.get()) &&
         BN_mod_exp(tmp.get(), ratio.get(), exponent.get(), p.get(), ctx.get());
    if (!ok) {
        throw std::runtime_error("big number arithmetic failed");
    }
    return BN_is_one(tmp.get());
}

std::expected<EndpointId, std::string> parse_endpoint_id(std::string_view text) {
    EndpointId id;
    if (text.size() == ENDPOINT_ID_HEX_CHARS) {
        auto bytes = decode_lower_hex(text);
        if (!bytes) {
            return std::unexpected("failed to decode hex string");
        }
        std::ranges::copy(*bytes, id.bytes.begin());
    } else if (text.size() == ENDPOINT_ID_BASE32_CHARS) {
        auto bytes = decode_base32_id(text);
        if (!bytes) {
            return std::unexpected("failed to decode base32 string");
        }
        id.bytes = *bytes;
    } else {
        return std::unexpected("invalid length");
    }
    if (!is_ed25519_point(id.bytes)) {
        return std::unexpected("data is not a valid public key");
    }
    return id;
}

// ---------------------------------------------------------------------------------------------
// Socket addresses

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
    SocketAddress s;
    s.family = Family::v4;
    std::ranges::copy(a, s.addr.begin());
    s.port = port;
    return s;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> a, std::uint16_t port,
                                std::uint32_t scope_id) {
    SocketAddress s;
    s.family = Family::v6;
    s.addr = a;
    s.port = port;
    s.scope_id = scope_id;
    return s;
}

namespace {

std::string format_ipv4(std::span<const std::uint8_t> a) {
    return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

template <typename T>
std::optional<T> parse_decimal(std::string_view digits) {
    if (digits.empty() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
            return std::nullopt;
        }
        std::string_view host = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            auto parsed = parse_decimal<std::uint32_t>(host.substr(percent + 1));
            if (!parsed) {
                return std::nullopt;
            }
            scope = *parsed;
            host = host.substr(0, percent);
        }
        const auto port = parse_decimal<std::uint16_t>(text.substr(close + 2));
        std::array<std::uint8_t, 16> addr{};
        if (!port || inet_pton(AF_INET6, std::string(host).c_str(), addr.data()) != 1) {
            return std::nullopt;
        }
        return SocketAddress::v6(addr, *port, scope);
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
    std::array<std::uint8_t, 4> addr{};
    if (!port || inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), addr.data()) != 1) {
        return std::nullopt;
    }
    return SocketAddress::v4(addr, *port);
}

std::optional<std::uint64_t> parse_custom_transport_id(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() ||
        !std::ranges::all_of(text, [](char c) { return hex_digit_value(c) >= 0; })) {
        return std::nullopt;
    }
    const auto first_significant = text.find_first_not_of('0');
    if (first_significant == std::string_view::npos) {
        return 0;
    }
    text.remove_prefix(first_significant);
    if (text.size() > 16) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        value = value << 4 | static_cast<std::uint64_t>(hex_digit_value(c));
    }
    return value;
}

std::expected<TransportAddress, std::string> parse_custom_address(std::string_view value) {
    const auto underscore = value.find('_');
    if (underscore == std::string_view::npos) {
        return std::unexpected("custom address is missing the `_` separator");
    }
    const auto id = parse_custom_transport_id(value.substr(0, underscore));
    if (!id) {
        return std::unexpected("invalid custom transport id");
    }
    auto data = decode_lower_hex(value.substr(underscore + 1));
    if (!data) {
        return std::unexpected("invalid custom address bytes");
    }
    return CustomAddress{*id, std::move(*data)};
}

}  // namespace

std::string SocketAddress::to_string() const {
    if (family == Family::v4) {
        return fmt::format("{}:{}", format_ipv4(addr), port);
    }
    if (scope_id != 0) {
        return fmt::format("[{}%{}]:{}", detail::format_ipv6(addr, true), scope_id, port);
    }
    return fmt::format("[{}]:{}", detail::format_ipv6(addr, true), port);
}

std::string transport_address_to_string(const TransportAddress& address) {
    struct Visitor {
        std::string operator()(const RelayAddress& a) const { return "relay:" + a.url; }
        std::string operator()(const SocketAddress& a) const { return "ip:" + a.to_string(); }
        std::string operator()(const CustomAddress& a) const {
            return fmt::format("custom:{:x}_{}", a.transport_id, hex_lower(a.data));
        }
    };
    return std::visit(Visitor{}, address);
}

std::expected<std::string, std::string> normalize_relay_url(std::string_view text) {
    auto url = detail::normalize_url(text);
    if (!url) {
        return std::unexpected("Failed to parse relay URL");
    }
    return std::move(*url);
}

std::expected<TransportAddress, std::string> parse_transport_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(fmt::format("address is missing a kind prefix: {}", text));
    }
    const std::string_view kind = text.substr(0, colon);
    const std::string_view value = text.substr(colon + 1);
    if (kind == "ip") {
        auto socket = parse_socket_address(value);
        if (!socket) {
            return std::unexpected("invalid socket address syntax");
        }
        return *socket;
    }
    if (kind == "relay") {
        auto url = normalize_relay_url(value);
        if (!url) {
            return std::unexpected(url.error());
        }
        return RelayAddress{std::move(*url)};
    }
    if (kind == "custom") {
        return parse_custom_address(value);
    }
    return std::unexpected(fmt::format("unknown address kind {}", kind));
}

Repr peer_address_to_repr(const PeerAddress& address) {
    Repr repr{address.id.to_hex(), {}};
    repr.addrs.reserve(address.addrs.size());
    for (const auto& a : address.addrs) {
        repr.addrs.push_back(transport_address_to_string(a));
    }
    return repr;
}

std::expected<PeerAddress, std::string> peer_address_from_repr(std::string_view id,
                                                               std::span<const std::string> addrs) {
    auto endpoint = parse_endpoint_id(id);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    PeerAddress out{*endpoint, {}};
    for (const auto& text : addrs) {
        auto address = parse_transport_address(text);
        if (!address) {
            return std::unexpected(std::move(address.error()));
        }
        out.addrs.insert(std::move(*address));
    }
    return out;
}

std::expected<PeerAddress, std::string> peer_address_from_repr(const Repr& repr) {
    return peer_address_from_repr(repr.id, repr.addrs);
}

std::string random_identifier(std::size_t length) {
    static const bool sodium_ready = sodium_init() >= 0;
    if (!sodium_ready) {
        throw std::runtime_error("libsodium failed to initialise");
    }
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(IDENTIFIER_ALPHABET[randombytes_uniform(
            static_cast<std::uint32_t>(IDENTIFIER_ALPHABET.size()))]);
    }
    return out;
}

}  // namespace norvik::protocol

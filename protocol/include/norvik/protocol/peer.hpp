#pragma once
// Peer-to-peer endpoint addresses: the endpoint identifier (an Ed25519 public key), the three
// kinds of transport address (relay URL, socket address, custom transport), their text forms and
// the conversions to and from `Repr`, the JSON form carried by P2PAnnounce and P2PAddrResp. The
// control message codecs (message.hpp) and the control channel call these; `random_identifier`
// also feeds the sub-domain generator of login.hpp.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvik::protocol {

inline constexpr std::size_t ENDPOINT_ID_BYTES = 32;

// 32 bytes that decode to a point of the Ed25519 curve.
struct EndpointId {
    std::array<std::uint8_t, ENDPOINT_ID_BYTES> bytes{};

    // 64 lower-case hexadecimal digits.
    std::string to_hex() const;

    friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};

// Reads 64 lower-case hex digits or 52 base32 characters (either case). Error texts:
// "failed to decode hex string", "invalid length", "failed to decode base32 string",
// "data is not a valid public key".
std::expected<EndpointId, std::string> parse_endpoint_id(std::string_view text);

// True when the 32 bytes decompress to a point of the Ed25519 curve.
bool is_ed25519_point(std::span<const std::uint8_t, ENDPOINT_ID_BYTES> bytes);

// The URL of a relay server, held in its normalised text form.
struct RelayAddress {
    std::string url;

    friend auto operator<=>(const RelayAddress&, const RelayAddress&) = default;
};

// An IPv4 or IPv6 address and a port. IPv4 addresses use the first 4 bytes of `addr`, the rest
// stay zero. Members are ordered so that the defaulted comparison gives the set order: IPv4
// before IPv6, then the address as a big-endian number, then the port, flow label and scope.
struct SocketAddress {
    enum class Family : std::uint8_t { v4 = 0, v6 = 1 };
    Family family = Family::v4;
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
    static SocketAddress v6(std::array<std::uint8_t, 16> a, std::uint16_t port,
                            std::uint32_t scope_id = 0);

    // "192.0.2.10:7842", "[::1]:7842", "[fe80::1%2]:80" (RFC 5952 form for IPv6).
    std::string to_string() const;

    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

// An address of a custom transport: the transport's identifier and opaque bytes.
struct CustomAddress {
    std::uint64_t transport_id = 0;
    std::vector<std::uint8_t> data;

    friend auto operator<=>(const CustomAddress&, const CustomAddress&) = default;
};

// Alternative order matches the set order: relay, then socket, then custom addresses.
using TransportAddress = std::variant<RelayAddress, SocketAddress, CustomAddress>;

// "relay:<url>", "ip:<socket address>", "custom:<hex id>_<hex bytes>".
std::string transport_address_to_string(const TransportAddress& address);

// Parses one text of the "addrs" list. Error texts: "address is missing a kind prefix: <text>",
// "unknown address kind <kind>", "invalid socket address syntax", "Failed to parse relay URL",
// and for custom values "custom address is missing the `_` separator", "invalid custom
// transport id", "invalid custom address bytes".
std::expected<TransportAddress, std::string> parse_transport_address(std::string_view text);

// Normalises an absolute URL (scheme and host in lower case, default port dropped, an empty path
// of a special scheme written as "/", dot segments removed). Fails with "Failed to parse relay
// URL".
std::expected<std::string, std::string> normalize_relay_url(std::string_view text);

struct PeerAddress {
    EndpointId id;
    std::set<TransportAddress> addrs;

    friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// The JSON form of a peer address before conversion: the identifier text and the address texts.
// The JSON reader and writer of message.hpp read and write it as {"id":...,"addrs":[...]}.
struct Repr {
    std::string id;
    std::vector<std::string> addrs;

    friend bool operator==(const Repr&, const Repr&) = default;
};

Repr peer_address_to_repr(const PeerAddress& address);

// Parses the identifier first (its failure wins), then every address in list order, stopping at
// the first failure; duplicates collapse into one.
std::expected<PeerAddress, std::string> peer_address_from_repr(std::string_view id,
                                                               std::span<const std::string> addrs);
std::expected<PeerAddress, std::string> peer_address_from_repr(const Repr& repr);

inline constexpr std::string_view IDENTIFIER_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";

// `length` characters drawn uniformly and independently from IDENTIFIER_ALPHABET with the
// operating system's cryptographically secure generator.
std::string random_identifier(std::size_t length);

}  // namespace norvik::protocol

/*
 * Answers a STUN Binding request with the address and port it came from, keeping no state between
 * datagrams. The header is checked first, then the attributes are walked to their end, and a
 * datagram that fails a check gets no answer at all. A well-formed request gets either a success
 * with the sender's address or a 420 error naming attributes it does not know. Both answers take
 * the cookie and transaction id from the request, and the helpers index into it unchecked, so they
 * may run only after the header checks.
 */
#include "norvik/server/relay/stun.hpp"

#include <string_view>

namespace norvik::server::relay {
namespace {

constexpr std::size_t header_size = 20;
constexpr std::uint16_t binding_request = 0x0001;
constexpr std::uint16_t binding_success = 0x0101;
constexpr std::uint16_t binding_error = 0x0111;
constexpr std::uint16_t attr_xor_mapped_address = 0x0020;
constexpr std::uint16_t attr_error_code = 0x0009;
constexpr std::uint16_t attr_unknown_attributes = 0x000A;
// At most this many unknown attributes are named in a 420 answer.
constexpr std::size_t max_unknown_listed = 16;

// Reads big-endian, so the bytes 0x01 0x11 give 0x0111. The caller must make sure that at + 1 is
// inside the span.
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts the value without its padding. The 21-byte error value below is written
// with length 21, then 25 bytes in all are padded to 28. Padding by the size of `out` works
// because `out` holds whole, padded attributes before the call.
void put_attribute(std::vector<std::uint8_t>& out, std::uint16_t type,
                   const std::vector<std::uint8_t>& value) {
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0)
        out.push_back(0);
}

std::vector<std::uint8_t> message(std::uint16_t type, std::span<const std::uint8_t> request,
                                  const std::vector<std::uint8_t>& attributes) {
    std::vector<std::uint8_t> out;
    out.reserve(header_size + attributes.size());
    put16(out, type);
    // The length field leaves out the 20 header bytes and counts the padding inside `attributes`.
    put16(out, static_cast<std::uint16_t>(attributes.size()));
    out.insert(out.end(), request.begin() + 4, request.begin() + header_size);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

std::vector<std::uint8_t> xor_mapped_address(std::span<const std::uint8_t> request,
                                             const boost::asio::ip::udp::endpoint& from) {
    std::vector<std::uint8_t> value{0};
    auto address = from.address();
    // A dual-stack socket reports an IPv4 sender as ::ffff:a.b.c.d. It is unwrapped so that the
    // client sees family 1 and four address bytes, not an IPv6 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    value.push_back(address.is_v4() ? 0x01 : 0x02);
    // The port is masked with the upper half of the cookie, 0x2112: port 3478 (0x0D96) goes out as
    // 0x2C84.
    put16(value, static_cast<std::uint16_t>(from.port() ^ (stun_magic_cookie >> 16)));
    // The key is the magic cookie, then the transaction id: bytes 4 to 19 of the header.
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i)
            value.push_back(bytes[i] ^ request[4 + i]);
    } else {
        auto bytes = address.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i)
            value.push_back(bytes[i] ^ request[4 + i]);
    }
    return value;
}

std::vector<std::uint8_t> unknown_attributes_error(std::span<const std::uint8_t> request,
                                                   const std::vector<std::uint16_t>& unknown) {
    constexpr std::string_view reason = "Unknown Attribute";
    // Two reserved bytes, then the code split into its hundreds and the rest: 4 and 20 make 420.
    std::vector<std::uint8_t> code{0, 0, 4, 20};
    code.insert(code.end(), reason.begin(), reason.end());
    std::vector<std::uint8_t> listed;
    for (auto type : unknown)
        put16(listed, type);
    std::vector<std::uint8_t> attributes;
    put_attribute(attributes, attr_error_code, code);
    put_attribute(attributes, attr_unknown_attributes, listed);
    return message(binding_error, request, attributes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> stun_answer(std::span<const std::uint8_t> datagram,
                                                     const boost::asio::ip::udp::endpoint& from) {
    if (datagram.size() < header_size || datagram.size() % 4 != 0) return std::nullopt;
    if (get16(datagram, 0) != binding_request) return std::nullopt;
    // The declared length must match the datagram exactly, so trailing bytes are refused as well
    // as a cut-off message.
    if (get16(datagram, 2) != datagram.size() - header_size) return std::nullopt;
    std::uint32_t cookie = std::uint32_t(get16(datagram, 4)) << 16 | get16(datagram, 6);
    if (cookie != stun_magic_cookie) return std::nullopt;

    std::vector<std::uint16_t> unknown;
    for (std::size_t at = header_size; at < datagram.size();) {
        if (at + 4 > datagram.size()) return std::nullopt;
        std::uint16_t type = get16(datagram, at);
        std::size_t length = get16(datagram, at + 2);
        // Values are padded to four bytes: a length of 5 takes 8, and the next attribute starts 12
        // bytes after this one.
        std::size_t padded = (length + 3) / 4 * 4;
        if (at + 4 + padded > datagram.size()) return std::nullopt;
        // A Binding request needs no attribute, so every comprehension-required one is unknown.
        bool required = type < 0x8000;
        // Once the list is full the walk still goes on, so a malformed attribute further back
        // still drops the datagram.
        if (required && unknown.size() < max_unknown_listed) unknown.push_back(type);
        at += 4 + padded;
    }
    if (!unknown.empty()) return unknown_attributes_error(datagram, unknown);

    std::vector<std::uint8_t> attributes;
    put_attribute(attributes, attr_xor_mapped_address, xor_mapped_address(datagram, from));
    return message(binding_success, datagram, attributes);
}

}  // namespace norvik::server::relay

/*
 * Feeds hand-built STUN datagrams to stun_answer and decodes the replies byte by byte. request()
 * makes the input, and get16 and mapped read the answer at fixed offsets, so the tests do not
 * depend on a second STUN parser. They cover the three outcomes: a mapped address, an error
 * response and silence.
 */
#include "norvik/server/relay/stun.hpp"

#include <gtest/gtest.h>

namespace norvik::server::relay {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Builds the 20-byte header (type, attribute length, cookie, transaction id) followed by the
// attributes. The length field counts the attributes only, so a bare request carries 0.
Bytes request(std::uint16_t type = 0x0001, Bytes attributes = {},
              std::uint32_t cookie = stun_magic_cookie) {
    Bytes out{static_cast<std::uint8_t>(type >> 8),
              static_cast<std::uint8_t>(type),
              static_cast<std::uint8_t>(attributes.size() >> 8),
              static_cast<std::uint8_t>(attributes.size()),
              static_cast<std::uint8_t>(cookie >> 24),
              static_cast<std::uint8_t>(cookie >> 16),
              static_cast<std::uint8_t>(cookie >> 8),
              static_cast<std::uint8_t>(cookie)};
    // The twelve id bytes all differ (0xA0 to 0xAB), so a shifted or swapped copy shows up.
    for (int i = 0; i < 12; ++i)
        out.push_back(static_cast<std::uint8_t>(0xA0 + i));
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

// Reads big-endian and checks no bounds: b must hold at least at + 2 bytes.
std::uint16_t get16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// The address and port of the answer's XOR-MAPPED-ADDRESS.
udp::endpoint mapped(const Bytes& answer) {
    EXPECT_EQ(get16(answer, 0), 0x0101);
    EXPECT_EQ(get16(answer, 20), 0x0020);
    // The port is masked with the upper half of the cookie: 40000 is 0x9C40 and travels as 0xBD52.
    std::uint16_t port = get16(answer, 26) ^ 0x2112;
    if (answer[25] == 0x01) {
        boost::asio::ip::address_v4::bytes_type ip;
        for (std::size_t i = 0; i < 4; ++i)
            ip[i] = answer[28 + i] ^ answer[4 + i];
        return {boost::asio::ip::address_v4(ip), port};
    }
    // An IPv6 address is masked with the cookie and then the transaction id. They lie next to each
    // other from byte 4 on, so one index runs through both.
    boost::asio::ip::address_v6::bytes_type ip;
    for (std::size_t i = 0; i < 16; ++i)
        ip[i] = answer[28 + i] ^ answer[4 + i];
    return {boost::asio::ip::address_v6(ip), port};
}

TEST(Stun, BindingAnswersTheObservedAddress) {
    // The set top bit of the type marks an attribute the server may ignore. Its length says 3, and
    // the fourth value byte is padding.
    Bytes software{0x80, 0x22, 0x00, 0x03, 'n', 'v', 'k', 0x00};  // optional: ignored
    for (const auto& from : {udp::endpoint(make_address("192.0.2.7"), 40000),
                             udp::endpoint(make_address("2001:db8::1"), 3478)}) {
        for (const auto& datagram : {request(), request(0x0001, software)}) {
            auto answer = stun_answer(datagram, from);
            ASSERT_TRUE(answer);
            EXPECT_TRUE(
                std::equal(answer->begin() + 4, answer->begin() + 20, datagram.begin() + 4));
            EXPECT_EQ(get16(*answer, 2), answer->size() - 20);
            EXPECT_EQ(mapped(*answer), from);
        }
    }
    // A v4-mapped IPv6 source (a dual-stack socket) is answered as IPv4.
    auto answer = stun_answer(request(), {make_address("::ffff:192.0.2.9"), 5000});
    ASSERT_TRUE(answer);
    EXPECT_EQ(mapped(*answer), udp::endpoint(make_address("192.0.2.9"), 5000));
}

TEST(Stun, UnknownRequiredAttributeGets420) {
    // A type below 0x8000 must be understood by the receiver, so this one cannot be skipped like
    // the 0x8022 attribute above.
    Bytes integrity{0x00, 0x08, 0x00, 0x04, 1, 2, 3, 4};
    auto answer = stun_answer(request(0x0001, integrity), {make_address("192.0.2.7"), 1});
    ASSERT_TRUE(answer);
    EXPECT_EQ(get16(*answer, 0), 0x0111);
    EXPECT_EQ(get16(*answer, 20), 0x0009);  // ERROR-CODE, class 4 number 20
    EXPECT_EQ((*answer)[26], 4);
    EXPECT_EQ((*answer)[27], 20);
}

TEST(Stun, AnythingElseGetsNoAnswer) {
    auto wrong_length = request();
    // The header now promises 4 attribute bytes although none follow.
    wrong_length[3] = 4;
    auto odd_size = request();
    odd_size.push_back(0);
    // The header length of 8 is correct here; only the attribute's own length, 8 with 4 bytes
    // left, is wrong.
    Bytes truncated_attribute{0x80, 0x22, 0x00, 0x08, 'x', 'y', 'z', 0};
    struct Case {
        const char* name;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"header only in part", Bytes(19, 0)},
        {"a success response", request(0x0101)},
        {"another method", request(0x0003)},
        {"wrong magic cookie", request(0x0001, {}, 0x12345678)},
        {"length disagrees", wrong_length},
        {"not a multiple of four", odd_size},
        {"attribute runs past the end", request(0x0001, truncated_attribute)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(stun_answer(c.datagram, {make_address("192.0.2.7"), 1})) << c.name;
}

}  // namespace
}  // namespace norvik::server::relay

// The relay's address discovery: a STUN Binding responder (RFC 8489) that tells each client the
// address its request came from, in an XOR-MAPPED-ADDRESS. The relay server feeds it the
// datagrams of its address-discovery socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace norvik::server::relay {

inline constexpr std::uint32_t stun_magic_cookie = 0x2112A442;

// The answer to one datagram from `from`: a Binding success response with the observed address,
// a 420 error naming the comprehension-required attributes it does not know, or nullopt for
// anything that is not a well-formed STUN Binding request (which gets no answer at all).
std::optional<std::vector<std::uint8_t>> stun_answer(std::span<const std::uint8_t> datagram,
                                                     const boost::asio::ip::udp::endpoint& from);

}  // namespace norvik::server::relay

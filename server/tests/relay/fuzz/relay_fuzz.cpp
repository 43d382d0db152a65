// Fuzz target: what a peer sends to the relay, as a relay frame and as a STUN datagram. A
// decoded packet must encode back to the same bytes; a STUN answer keeps the request's
// transaction and states its own length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "norvik/server/relay/frames.hpp"
#include "norvik/server/relay/stun.hpp"

using namespace norvik::server::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (auto packet = decode_packet(FrameType::send, input)) {
        auto again = encode_packet(FrameType::send, packet->peer, packet->payload);
        if (!std::ranges::equal(again, input)) std::abort();
    }
    if (auto hello = decode_hello(input)) verify_hello(*hello, Nonce{});

    boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("192.0.2.1"), 3478);
    if (auto answer = stun_answer(input, from)) {
        if (answer->size() < 20 || answer->size() % 4 != 0) std::abort();
        if (((*answer)[2] << 8 | (*answer)[3]) != static_cast<int>(answer->size() - 20))
            std::abort();
        if (!std::equal(answer->begin() + 4, answer->begin() + 20, input.begin() + 4)) std::abort();
    }
    return 0;
}

/*
 * Builds and parses the relay's binary frames: a type byte, then fixed-size fields and, in
 * packets, a payload that runs to the end of the frame. The decoders check length and type before
 * copying and return nullopt on a mismatch. A decoded hello proves nothing until verify_hello has
 * tested its signature against the nonce.
 */
#include "norvik/server/relay/frames.hpp"

#include <algorithm>

#include <sodium.h>

namespace norvik::server::relay {

std::vector<std::uint8_t> encode_challenge(const Nonce& nonce) {
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(FrameType::challenge)};
    frame.insert(frame.end(), nonce.begin(), nonce.end());
    return frame;
}

std::vector<std::uint8_t> encode_accepted() {
    return {static_cast<std::uint8_t>(FrameType::accepted)};
}

std::vector<std::uint8_t> encode_packet(FrameType type, const EndpointId& peer,
                                        std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(1 + peer.size() + payload.size());
    frame.push_back(static_cast<std::uint8_t>(type));
    frame.insert(frame.end(), peer.begin(), peer.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<Hello> decode_hello(std::span<const std::uint8_t> frame) {
    Hello hello;
    // Ties the constant to the field sizes, so that the exact length check below covers both
    // copies.
    static_assert(hello_frame_size == 1 + sizeof hello.endpoint + sizeof hello.signature);
    if (frame.size() != hello_frame_size || frame[0] != static_cast<std::uint8_t>(FrameType::hello))
        return std::nullopt;
    std::copy_n(frame.begin() + 1, hello.endpoint.size(), hello.endpoint.begin());
    std::copy_n(frame.begin() + 1 + hello.endpoint.size(), hello.signature.size(),
                hello.signature.begin());
    return hello;
}

std::optional<Packet> decode_packet(FrameType type, std::span<const std::uint8_t> frame) {
    Packet packet;
    // The length is tested first, so an empty frame never reaches `frame[0]`. A frame that ends
    // right after the peer passes, with an empty payload.
    if (frame.size() < 1 + packet.peer.size() || frame.size() > max_frame_size ||
        frame[0] != static_cast<std::uint8_t>(type))
        return std::nullopt;
    std::copy_n(frame.begin() + 1, packet.peer.size(), packet.peer.begin());
    // A view into `frame`, not a copy: the packet must not outlive that buffer.
    packet.payload = frame.subspan(1 + packet.peer.size());
    return packet;
}

bool verify_hello(const Hello& hello, const Nonce& nonce) {
    // The signed message is the context followed by the nonce, in that order; the endpoint id
    // itself serves as the public key.
    std::vector<std::uint8_t> message(relay_signing_context.begin(), relay_signing_context.end());
    message.insert(message.end(), nonce.begin(), nonce.end());
    return crypto_sign_verify_detached(hello.signature.data(), message.data(), message.size(),
                                       hello.endpoint.data()) == 0;
}

}  // namespace norvik::server::relay

// The relay's own wire format: binary WebSocket messages on /relay. The relay server opens with
// a challenge; the client answers with its endpoint id (an Ed25519 public key) and its signature
// of the challenge; once accepted it sends packets addressed to other endpoint ids and receives
// the packets addressed to its own, tagged with their sender. Read and written by the relay
// server; the end-to-end tests speak it as a client.
//
//     challenge  0x01 nonce[32]                       relay -> client
//     hello      0x02 endpoint[32] signature[64]      client -> relay
//     accepted   0x03                                 relay -> client
//     send       0x04 destination[32] payload         client -> relay
//     receive    0x05 source[32] payload              relay -> client
//
// The signature covers relay_signing_context followed by the nonce.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace norvik::server::relay {

inline constexpr std::string_view relay_path = "/relay";
inline constexpr std::string_view relay_signing_context = "norvik-relay-v1";
inline constexpr std::size_t max_packet_payload = 64 * 1024;
inline constexpr std::size_t max_frame_size = 1 + 32 + max_packet_payload;
inline constexpr std::size_t hello_frame_size = 1 + 32 + 64;

using EndpointId = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

enum class FrameType : std::uint8_t {
    challenge = 0x01,
    hello = 0x02,
    accepted = 0x03,
    send = 0x04,
    receive = 0x05,
};

struct Hello {
    EndpointId endpoint;
    Signature signature;
};

// A packet frame's peer (the destination of a send, the source of a receive) and payload, which
// views the frame's bytes.
struct Packet {
    EndpointId peer;
    std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_challenge(const Nonce& nonce);
std::vector<std::uint8_t> encode_accepted();
std::vector<std::uint8_t> encode_packet(FrameType type, const EndpointId& peer,
                                        std::span<const std::uint8_t> payload);

// nullopt for anything but a hello of the exact size.
std::optional<Hello> decode_hello(std::span<const std::uint8_t> frame);
// nullopt for anything but a frame of `type` with a payload of at most max_packet_payload.
std::optional<Packet> decode_packet(FrameType type, std::span<const std::uint8_t> frame);

// True when `signature` is the endpoint key's signature of the challenge `nonce`.
bool verify_hello(const Hello& hello, const Nonce& nonce);

}  // namespace norvik::server::relay

/*
 * Checks the relay's frame codec without a server: that a hello is accepted only with a signature
 * by the claimed id's key over the nonce being checked, and that malformed frames are refused.
 * Throwaway key pairs sign nonces, and the hello bytes are assembled by hand, so the decoder is
 * tested against a layout written out here and not against an encoder.
 */
#include "norvik/server/relay/frames.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace norvik::server::relay {
namespace {

struct Keys {
    EndpointId id;
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret;
    Keys() {
        // sodium_init returns 1 when already initialised, so a second Keys in one test passes;
        // only a negative result is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(id.data(), secret.data());
    }
    Signature sign(const Nonce& nonce) const {
        // Context first, then nonce: verification fails if the order or the prefix differs from
        // what verify_hello expects.
        std::vector<std::uint8_t> message(relay_signing_context.begin(),
                                          relay_signing_context.end());
        message.insert(message.end(), nonce.begin(), nonce.end());
        Signature signature;
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                             secret.data());
        return signature;
    }
};

std::vector<std::uint8_t> hello_frame(const EndpointId& id, const Signature& signature) {
    std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(FrameType::hello)};
    frame.insert(frame.end(), id.begin(), id.end());
    frame.insert(frame.end(), signature.begin(), signature.end());
    return frame;
}

TEST(RelayFrames, HelloProvesOnlyTheSignersOwnKey) {
    Keys alice, mallory;
    Nonce nonce{}, other{};
    nonce[0] = 1;
    other[0] = 2;
    struct Case {
        const char* name;
        EndpointId claimed;
        Signature signature;
        Nonce checked;
        bool accepted;
    } cases[] = {
        {"own key, own nonce", alice.id, alice.sign(nonce), nonce, true},
        {"another nonce", alice.id, alice.sign(other), nonce, false},
        {"someone else's key", alice.id, mallory.sign(nonce), nonce, false},
    };
    for (const auto& c : cases) {
        auto hello = decode_hello(hello_frame(c.claimed, c.signature));
        // Forged hellos must decode too: decoding gets no nonce to check against, so the refusal
        // has to come from verify_hello.
        ASSERT_TRUE(hello) << c.name;
        EXPECT_EQ(verify_hello(*hello, c.checked), c.accepted) << c.name;
    }
}

TEST(RelayFrames, DecodingRefusesWrongSizesAndTypes) {
    Keys alice;
    auto hello = hello_frame(alice.id, alice.sign({}));
    EXPECT_TRUE(decode_hello(hello));
    std::span<const std::uint8_t> whole(hello);
    EXPECT_FALSE(decode_hello(whole.first(whole.size() - 1)));
    EXPECT_FALSE(decode_hello({}));
    hello.push_back(0);
    EXPECT_FALSE(decode_hello(hello));
    // Only the length kept in the span is used; its pointer may dangle since push_back can
    // reallocate.
    hello.resize(whole.size());
    hello[0] = static_cast<std::uint8_t>(FrameType::send);
    EXPECT_FALSE(decode_hello(hello));

    std::vector<std::uint8_t> payload(max_packet_payload, 7);
    auto largest = encode_packet(FrameType::send, alice.id, payload);
    auto packet = decode_packet(FrameType::send, largest);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->peer, alice.id);
    EXPECT_EQ(packet->payload.size(), max_packet_payload);
    EXPECT_TRUE(decode_packet(FrameType::send, encode_packet(FrameType::send, alice.id, {})));

    // Together with the accepted payload above, this fixes the limit as inclusive.
    payload.push_back(7);
    EXPECT_FALSE(decode_packet(FrameType::send, encode_packet(FrameType::send, alice.id, payload)));
    EXPECT_FALSE(decode_packet(FrameType::send, encode_packet(FrameType::receive, alice.id, {})));
    // One byte short of the type byte plus the 32-byte id.
    EXPECT_FALSE(decode_packet(FrameType::send, std::vector<std::uint8_t>(32, 4)));
}

}  // namespace
}  // namespace norvik::server::relay

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frame_guard.hpp"

namespace norvik::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A masked client frame with `n` payload bytes.
Bytes frame(bool fin, std::uint8_t opcode, std::size_t n) {
    Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
    if (n < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else {
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    out.insert(out.end(), {1, 2, 3, 4});
    out.insert(out.end(), n, 'x');
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr std::uint8_t text = 0x1, cont = 0x0, ping = 0x9;

// Whether the tracker knows the layer above to hold nothing unread, after the bytes (fed in
// pieces of `piece` bytes) and `taken` frames reported as handled.
TEST(FrameHeaderTracker, KnowsWhenEveryByteFedHasBeenHandled) {
    const Bytes one = frame(true, text, 20), next = frame(true, text, 9);
    struct Case {
        std::string name;
        Bytes bytes;
        int taken;
        bool all_taken;
    };
    const std::vector<Case> cases{
        {"nothing yet", {}, 0, true},
        {"a message not yet handled", one, 0, false},
        {"a handled message", one, 1, true},
        {"an empty handled message", frame(true, text, 0), 1, true},
        {"two messages, one handled", one + one, 1, false},
        {"two messages, both handled", one + one, 2, true},
        {"a handled message and a byte of the next", one + Bytes{0x81}, 1, false},
        {"a handled message and the header of the next",
         one + Bytes(next.begin(), next.begin() + 6), 1, false},
        {"the first fragment of a message", frame(false, text, 5), 0, false},
        {"a fragmented message with a ping inside",
         frame(false, text, 5) + frame(true, ping, 0) + frame(true, cont, 300), 2, true},
        {"the same with only the ping handled",
         frame(false, text, 5) + frame(true, ping, 0) + frame(true, cont, 300), 1, false},
        {"a long message", frame(true, text, 1000), 1, true},
    };
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        for (const auto& c : cases) {
            FrameHeaderTracker tracker(1 << 20);
            for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                ASSERT_TRUE(
                    tracker.feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at)));
            for (int i = 0; i < c.taken; ++i)
                tracker.frame_taken();
            EXPECT_EQ(tracker.all_taken(), c.all_taken) << c.name << ", pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace norvik::server

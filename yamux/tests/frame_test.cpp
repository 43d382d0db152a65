// The frame codec and the incremental parser.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "norvik/yamux/frame.hpp"

namespace norvik::yamux {
namespace {

TEST(FrameCodec, EncodesBigEndianAndDecodesBack) {
    const frame_header h{frame_type::window_update, flag::syn | flag::ack, 0x01020304, 0xA0B0C0D0};
    const auto b = encode_header(h);
    // Each byte of the id and length differs, so a swapped order would show; flags syn | ack give
    // the 3 in the fourth byte.
    const header_bytes want{0, 1, 0, 3, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(b, want);
    EXPECT_EQ(decode_header(b), h);
}

TEST(FrameCodec, ChecksEveryHeaderRule) {
    struct row {
        const char* name;
        header_bytes bytes;
        std::expected<frame_header, header_error> want;
    };
    // Each failing row is wrong in a single field, so the expected error does not depend on the
    // order of the checks: data and window_update need a non-zero stream id, ping and go_away need
    // zero.
    const row rows[] = {
        {"data",
         {0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 9},
         frame_header{frame_type::data, flag::fin, 7, 9}},
        {"ping",
         {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5},
         frame_header{frame_type::ping, flag::syn, 0, 5}},
        {"go away",
         {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         frame_header{frame_type::go_away, 0, 0, 1}},
        {"version 1",
         {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         std::unexpected(header_error::bad_version)},
        {"type 4", {0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, std::unexpected(header_error::bad_type)},
        {"data on 0",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         std::unexpected(header_error::bad_stream_id)},
        {"update on 0",
         {0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
         std::unexpected(header_error::bad_stream_id)},
        {"ping on 3",
         {0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0},
         std::unexpected(header_error::bad_stream_id)},
        {"go away on 1",
         {0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
         std::unexpected(header_error::bad_stream_id)},
    };
    for (const auto& r : rows)
        EXPECT_EQ(decode_header(r.bytes), r.want) << r.name;
}

// Random frames, serialised and fed in random slices, come out as they went in; random bytes
// either parse or fail with an error, never more.
TEST(FrameParser, RandomFramesInRandomSlices) {
    // The fixed seed repeats the same frames and slices on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        std::vector<frame_header> frames;
        std::vector<std::vector<std::uint8_t>> payloads;
        std::vector<std::uint8_t> wire;
        const int count = 1 + static_cast<int>(rng() % 20);
        for (int i = 0; i < count; ++i) {
            frame_header h;
            h.type = static_cast<frame_type>(rng() % 4);
            h.flags = static_cast<std::uint16_t>(rng() % 16);
            const bool session_frame = h.type == frame_type::ping || h.type == frame_type::go_away;
            // Ids must fit the type, or decoding would refuse the frame with bad_stream_id.
            h.stream_id = session_frame ? 0 : 1 + rng() % 1000;
            std::vector<std::uint8_t> p;
            if (h.type == frame_type::data) {
                // The size runs from 0 to 2999, so empty data frames occur too.
                p.resize(rng() % 3000);
                for (auto& b : p)
                    b = static_cast<std::uint8_t>(rng());
                h.length = static_cast<std::uint32_t>(p.size());
            } else {
                // Outside data frames the length is a plain value with no bytes after it, so any
                // 32-bit number will do.
                h.length = static_cast<std::uint32_t>(rng());
            }
            const auto hb = encode_header(h);
            wire.insert(wire.end(), hb.begin(), hb.end());
            wire.insert(wire.end(), p.begin(), p.end());
            frames.push_back(h);
            payloads.push_back(std::move(p));
        }
        frame_parser parser;
        std::vector<frame_header> got;
        std::vector<std::vector<std::uint8_t>> got_payloads;
        std::size_t pos = 0;
        while (pos < wire.size()) {
            // With 1 to 40 bytes a slice may end inside the 12-byte header or hold several whole
            // frames.
            const auto n = std::min<std::size_t>(wire.size() - pos, 1 + rng() % 40);
            std::span<const std::uint8_t> in(wire.data() + pos, n);
            pos += n;
            // An empty optional means the slice is used up. The parser lives outside the outer
            // loop because it must carry a half-read frame into the next slice.
            while (auto ev = parser.next(in)) {
                ASSERT_TRUE(ev->has_value());
                if ((*ev)->what == frame_parser::event::kind::header) {
                    got.push_back((*ev)->hdr);
                    // Opens an empty payload for every header, so later pieces append to the right
                    // frame and frames without payload still match their empty entry.
                    got_payloads.emplace_back();
                } else {
                    got_payloads.back().insert(got_payloads.back().end(), (*ev)->payload.begin(),
                                               (*ev)->payload.end());
                }
            }
        }
        EXPECT_EQ(got, frames);
        EXPECT_EQ(got_payloads, payloads);
    }
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> junk(rng() % 200);
        for (auto& b : junk)
            b = static_cast<std::uint8_t>(rng() % 5);  // small values parse more often
        frame_parser parser;
        std::span<const std::uint8_t> in(junk);
        // Starting one above the size lets the first event pass whatever it took; each later one
        // must shrink the input, which also bounds the loop.
        std::size_t consumed_before = in.size() + 1;
        while (auto ev = parser.next(in)) {
            ASSERT_LT(in.size(), consumed_before);  // always progresses
            consumed_before = in.size();
            // An error ends the round; the parser is not called again after it.
            if (!ev->has_value())
                break;
        }
    }
}

}  // namespace
}  // namespace norvik::yamux

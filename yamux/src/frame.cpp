/*
 * Converts frame headers to and from big-endian bytes and cuts received input into header and
 * payload events. The parser keeps a partial header and the count of payload bytes due between
 * calls, so frames may be split anywhere. Callers repeat next() on the same span, which it
 * advances, until it returns nullopt.
 */
#include "norvik/yamux/frame.hpp"

#include <algorithm>

namespace norvik::yamux {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
    // Widened before shifting: a byte of 0x80 or more shifted by 24 as int would reach the sign
    // bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

header_bytes encode_header(const frame_header& h) {
    header_bytes b{};
    b[0] = protocol_version;
    b[1] = static_cast<std::uint8_t>(h.type);
    put16(&b[2], h.flags);
    put32(&b[4], h.stream_id);
    put32(&b[8], h.length);
    return b;
}

std::expected<frame_header, header_error> decode_header(
    std::span<const std::uint8_t, header_size> b) {
    if (b[0] != protocol_version)
        return std::unexpected(header_error::bad_version);
    if (b[1] > static_cast<std::uint8_t>(frame_type::go_away))
        return std::unexpected(header_error::bad_type);
    frame_header h{static_cast<frame_type>(b[1]), static_cast<std::uint16_t>((b[2] << 8) | b[3]),
                   get32(&b[4]), get32(&b[8])};
    const bool session_frame = h.type == frame_type::ping || h.type == frame_type::go_away;
    // Rejects both mismatches: a ping on stream 5 and a data frame on stream 0.
    if (session_frame != (h.stream_id == 0))
        return std::unexpected(header_error::bad_stream_id);
    return h;
}

std::optional<std::expected<frame_parser::event, header_error>> frame_parser::next(
    std::span<const std::uint8_t>& input) {
    if (payload_left_ > 0) {
        if (input.empty())
            return std::nullopt;
        const auto n = std::min<std::size_t>(payload_left_, input.size());
        // Points into the caller's input without copying. With 10 bytes due and 4 present, last is
        // false and 6 remain.
        event e{event::kind::payload, current_, input.first(n), n == payload_left_};
        payload_left_ -= static_cast<std::uint32_t>(n);
        input = input.subspan(n);
        return e;
    }
    const auto n = std::min(header_size - have_, input.size());
    std::copy_n(input.begin(), n, partial_.begin() + static_cast<std::ptrdiff_t>(have_));
    have_ += n;
    input = input.subspan(n);
    if (have_ < header_size)
        return std::nullopt;
    have_ = 0;
    auto h = decode_header(partial_);
    if (!h)
        return std::unexpected(h.error());
    current_ = *h;
    // Only data frames carry payload; a window update's length is credit, and counting it would
    // swallow the frames after it.
    if (h->type == frame_type::data)
        payload_left_ = h->length;
    return event{event::kind::header, *h, {}, false};
}

}  // namespace norvik::yamux

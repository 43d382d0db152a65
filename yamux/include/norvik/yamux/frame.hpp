// The yamux wire format: the 12-byte frame header, its constants, and an incremental parser that
// turns received bytes into headers and payload chunks. Used by the session (and its tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

namespace norvik::yamux {

inline constexpr std::size_t header_size = 12;
inline constexpr std::uint8_t protocol_version = 0;
// Every stream starts with this window in each direction.
inline constexpr std::uint32_t initial_stream_window = 256 * 1024;

enum class frame_type : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 0x1;
inline constexpr std::uint16_t ack = 0x2;
inline constexpr std::uint16_t fin = 0x4;
inline constexpr std::uint16_t rst = 0x8;
}  // namespace flag

// Codes carried by Go Away.
enum class go_away_code : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct frame_header {
    frame_type type = frame_type::data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    // payload size (data), window delta (window update), opaque value (ping), code (go away)
    std::uint32_t length = 0;

    bool has(std::uint16_t f) const { return (flags & f) != 0; }
    bool operator==(const frame_header&) const = default;
};

using header_bytes = std::array<std::uint8_t, header_size>;

header_bytes encode_header(const frame_header& h);

enum class header_error { bad_version, bad_type, bad_stream_id };

// Decodes and checks one header: version 0, a known type, stream id 0 exactly for ping and go away.
std::expected<frame_header, header_error> decode_header(
    std::span<const std::uint8_t, header_size> b);

// Incremental parser: feed it whatever the socket delivered; it yields each header as soon as its
// 12 bytes are in, then the payload of a data frame in chunks as they arrive.
class frame_parser {
  public:
    struct event {
        enum class kind { header, payload } what;
        frame_header hdr;                       // the frame this event belongs to
        std::span<const std::uint8_t> payload;  // for payload events
        bool last = false;                      // payload: this chunk ends the frame
    };

    // Takes bytes from the front of `input` and returns the next event, or nothing when `input`
    // is used up. A bad header is returned as its error; the parser must not be used after it.
    std::optional<std::expected<event, header_error>> next(std::span<const std::uint8_t>& input);

  private:
    header_bytes partial_{};
    std::size_t have_ = 0;
    frame_header current_{};
    std::uint32_t payload_left_ = 0;
};

}  // namespace norvik::yamux

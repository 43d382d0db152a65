// A read-side layer under the control connection's WebSocket that follows the frame headers the
// client sends and fails the read as soon as one announces a payload above the frame limit,
// before any of that payload is buffered. The WebSocket layer itself only bounds whole messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace norvik::server {

// Follows a client's frame headers (RFC 6455 section 5.2) over the bytes as they are read.
class FrameHeaderTracker {
  public:
    explicit FrameHeaderTracker(std::uint64_t limit) : limit_(limit) {}

    // False once a frame header announces more than the limit.
    bool feed(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            if (payload_left_ > 0) {
                const auto k = static_cast<std::size_t>(
                    std::min<std::uint64_t>(payload_left_, static_cast<std::uint64_t>(n)));
                payload_left_ -= k;
                p += k;
                n -= k;
                unsettled_ += k;
                if (payload_left_ == 0) end_frame();
                continue;
            }
            header_[have_++] = *p++;
            --n;
            ++unsettled_;
            if (have_ == 2) {
                const std::uint8_t len7 = header_[1] & 0x7F;
                need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
            }
            if (have_ >= 2 && have_ == need_) {
                std::uint64_t length = header_[1] & 0x7F;
                if (length >= 126) {
                    const std::size_t bytes = length == 126 ? 2 : 8;
                    length = 0;
                    for (std::size_t i = 0; i < bytes; ++i)
                        length = (length << 8) | header_[2 + i];
                }
                if (length > limit_) return false;
                // A control frame, or the last frame of a message: the WebSocket layer reports
                // each one (see frame_taken).
                reported_ = (header_[0] & 0x08) != 0 || (header_[0] & 0x80) != 0;
                payload_left_ = length;
                have_ = 0;
                need_ = 2;
                if (length == 0) end_frame();
            }
        }
        return true;
    }

    // The layer above has handled one more control frame or whole message.
    void frame_taken() { ++taken_; }
    // True when every byte fed so far belongs to a control frame or a message that the layer
    // above has handled: then it holds none of them unread, and the next byte comes from the
    // socket.
    bool all_taken() const { return unsettled_ == 0 && taken_ == reported_frames_; }

  private:
    std::uint64_t limit_;
    std::uint64_t payload_left_ = 0;
    std::array<std::uint8_t, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 2;
    bool reported_ = false;              // the frame being read is one that is reported
    std::uint64_t reported_frames_ = 0;  // such frames fed whole
    std::uint64_t taken_ = 0;            // such frames the layer above has handled
    std::uint64_t unsettled_ = 0;        // bytes fed since the end of the last such frame

    void end_frame() {
        if (!reported_) return;
        ++reported_frames_;
        unsettled_ = 0;
    }
};

template <class Next>
class FrameGuardStream {
  public:
    using executor_type = typename Next::executor_type;

    FrameGuardStream(Next next, std::uint64_t frame_limit)
        : next_(std::move(next)), tracker_(frame_limit) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    FrameHeaderTracker& tracker() noexcept { return tracker_; }
    const FrameHeaderTracker& tracker() const noexcept { return tracker_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::beast::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!ec && !scan(buffers, n)) ec = boost::beast::websocket::error::message_too_big;
                self.complete(ec, n);
            },
            token, next_);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    template <class Buffers>
    bool scan(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && n > 0; ++it) {
            boost::asio::const_buffer b(*it);
            const std::size_t k = std::min(n, b.size());
            if (!tracker_.feed(static_cast<const std::uint8_t*>(b.data()), k)) return false;
            n -= k;
        }
        return true;
    }

    Next next_;
    FrameHeaderTracker tracker_;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameGuardStream<Next>& s,
              boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameGuardStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace norvik::server

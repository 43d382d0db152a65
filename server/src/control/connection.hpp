// The WebSocket connection of one control session, as the session, its frame writer and the
// login see it: receiving the next message within a time limit, sending a frame or a frame text.
// Apart from control.cpp so that Beast's WebSocket code is compiled in one place.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "frame_guard.hpp"
#include "norvik/protocol/message.hpp"
#include "norvik/server/control/control.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {

// The largest frame a peer may send; a longer one ends the connection before it is read.
inline constexpr std::uint64_t max_frame_bytes = 16 * 1024 * 1024;

using WsStream = beast::websocket::stream<FrameGuardStream<beast::tcp_stream>>;

// The token of every read and write on the WebSocket: without the task's cancellation. A reader
// and a writer share the stream; at shutdown its socket is closed instead (ShutdownCloser), which
// ends both the way every other failure here does (overflow, write deadline, peer gone).
inline auto ws_token() {
    return asio::bind_cancellation_slot(asio::cancellation_slot(),
                                        asio::as_tuple(asio::use_awaitable));
}

// The largest message after the login, and before it (a hello or a login answer is far
// smaller).
inline constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
inline constexpr std::size_t login_message_bytes = 64 * 1024;

// Bytes of control message payload held at once, across every control connection, while the
// messages are read and handled. Four peers each sending a 16 MiB message would otherwise make the
// process hold 64 MiB of input at once; with this budget, two of them wait for the first two
// (a message past its free bytes takes room for the largest frame at once).
inline constexpr std::size_t receive_budget_bytes = 32 * 1024 * 1024;
// The first bytes of every message are the connection's own and need no share of the budget, so
// the small messages of a well-behaved peer never wait (before the login, no message is larger).
inline constexpr std::size_t receive_free_bytes = 64 * 1024;
// How long a message may wait for room in the budget before its connection is closed.
inline constexpr std::chrono::seconds receive_budget_wait{5};

// A share of the receive budget, given back when it is destroyed.
class BudgetShare {
  public:
    BudgetShare() = default;
    BudgetShare(BudgetShare&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    BudgetShare& operator=(BudgetShare&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~BudgetShare() { release(); }

    // Takes `n` more bytes if the budget has room for them.
    bool try_grow(std::size_t n);
    std::size_t bytes() const { return bytes_; }

  private:
    void release();
    std::size_t bytes_ = 0;
};

// One received WebSocket message, or why there was none.
struct Received {
    // over_budget: the message found no room in the receive budget in time.
    enum class Kind { text, binary, close, end, error, timeout, over_budget } kind;
    std::string payload;  // text or binary payload; the error text for `error`
    // The message's length. Above the largest frame only that much is kept: no frame that long
    // can be decoded, and its error needs only the length.
    std::size_t size = 0;
    BudgetShare share;  // the payload's share of the receive budget
};

// The upgraded connection, shared by the session (reads) and its frame writer (writes).
struct Connection {
    explicit Connection(WsStream s) : ws(std::move(s)) {}
    WsStream ws;
    std::chrono::milliseconds wait_limit{};
    // While set, no wait outlasts it, however many WebSocket pings arrive (the login's end).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool first_message = true;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Takes an upgrade request's connection over as a WebSocket with our message and buffer limits;
// nullopt when the handshake fails.
asio::awaitable<std::optional<WsStream>> accept_websocket(beast::tcp_stream stream,
                                                          const HttpRequest& request);

// Waits at most `limit` for the next message. Every message of any kind, WebSocket pings and
// pongs included, ends an idle wait; as the first message of a connection they end the wait
// like a non-text message.
asio::awaitable<Received> receive(Connection& c, std::chrono::milliseconds limit);

// The first read of every message waits, often long, with its buffer already made: it is kept
// small, and what follows of the message is read at once with the full room.
inline constexpr std::size_t first_read_bytes = 64;

// receive() in two parts, for a session that waits between messages without a task: the first
// read (at most first_read_bytes into `into`, which must outlive it), whose `done` runs on the
// connection's executor; then the rest of the message that began with `message` (the bytes of
// the first read, its size counted) and the first read's error.
void read_first(Connection& c, std::chrono::milliseconds limit, std::span<char> into,
                std::function<void(boost::system::error_code, std::size_t)> done);
asio::awaitable<Received> receive_rest(Connection& c, std::chrono::milliseconds limit,
                                       Received message, boost::system::error_code ec);

// Lets WebSocket pings and pongs restart the wait of `receive`.
void watch_control_frames(const ConnectionPtr& c);

// A received message as a frame; anything but a text message is an error.
std::expected<protocol::Frame, std::string> frame_from_message(const Received& message);

// Sends one text message; the error is the socket's.
asio::awaitable<boost::system::error_code> send_text(Connection& c, std::string_view text);
asio::awaitable<Result<>> send_frame(Connection& c, const protocol::Frame& frame);

// Closes the socket under the WebSocket at once.
void close_socket(Connection& c);

// The login (login.cpp): session resumption, else the key-pair challenge. The account number, or
// nullopt after the refusal has been sent.
asio::awaitable<std::optional<AccountId>> control_auth(Connection& c,
                                                       const protocol::ClientHello& hello,
                                                       const ControlOptions& opts);

}  // namespace norvik::server

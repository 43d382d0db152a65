// Receiving on a control connection: the next message within a time limit, and what it says.
#include <fmt/format.h>
#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "connection.hpp"

namespace norvik::server {
namespace {

namespace websocket = beast::websocket;
using protocol::Frame;

// The share of a message longer than its free bytes; how much of a message too long to decode is
// read at a time, to be dropped; how often a message waiting for room looks again.
constexpr std::size_t large_message_share = protocol::MAX_FRAME_BYTES - receive_free_bytes;
constexpr std::uint64_t read_piece_bytes = 256 * 1024;
constexpr std::chrono::milliseconds budget_poll{10};

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::error::connection_reset;
}

std::string bytes_debug(std::string_view payload, std::size_t size) {
    constexpr std::size_t shown = 64;
    std::string out = "[";
    for (std::size_t i = 0; i < payload.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(payload[i]));
    }
    if (size > shown) out += fmt::format(", ... {} bytes in all", size);
    return out + "]";
}

using time_point = std::chrono::steady_clock::time_point;
using FirstDone = std::function<void(boost::system::error_code, std::size_t)>;

// The end of a wait of `limit` from now, cut short by the connection's deadline.
time_point wait_end(const Connection& c, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    if (c.deadline && *c.deadline < until) until = *c.deadline;
    return until;
}

// Arms the socket's timer for a wait of `limit`, cut short by the connection's deadline.
void arm_wait(Connection& c, std::chrono::milliseconds limit) {
    beast::get_lowest_layer(c.ws).expires_at(wait_end(c, limit));
}

// The first read of a message on the WebSocket, which fails with a timeout at `until`.
void read_first_bytes(Connection& c, time_point until, std::span<char> into, FirstDone done) {
    beast::get_lowest_layer(c.ws).expires_at(until);
    // A plain handler carries no cancellation slot (see ws_token).
    c.ws.async_read_some(
        asio::buffer(into.data(), std::min<std::size_t>(into.size(), first_read_bytes)),
        [done = std::move(done)](boost::system::error_code ec, std::size_t n) { done(ec, n); });
}

// A wait for the next message while the WebSocket holds nothing unread: for the socket to become
// readable, or the time to pass, without a WebSocket read. A pending read of the WebSocket holds
// far more, and an idle agent waits so for most of its life. Once the socket is readable, the
// WebSocket read starts with what is left of the time.
struct InputWait {
    InputWait(Connection& conn, time_point end, std::span<char> buffer, FirstDone d)
        : c(conn), until(end), into(buffer), done(std::move(d)), timer(c.ws.get_executor()) {}
    Connection& c;
    time_point until;
    std::span<char> into;
    FirstDone done;
    asio::steady_timer timer;
    bool over = false;  // one of the two waits has ended it
};

void wait_for_input(Connection& c, time_point until, std::span<char> into, FirstDone done) {
    auto w = std::make_shared<InputWait>(c, until, into, std::move(done));
    w->timer.expires_at(until);
    w->timer.async_wait([w](boost::system::error_code) {
        if (w->over) return;
        w->over = true;
        // As the socket's own timer ends a read that waits too long; this also ends the wait for
        // input, whose handler then finds the wait over.
        close_socket(w->c);
        auto finish = std::move(w->done);
        finish(beast::error::timeout, 0);
    });
    auto& socket = beast::get_lowest_layer(c.ws).socket();
    socket.async_wait(tcp::socket::wait_read,
                      asio::bind_executor(c.ws.get_executor(), [w](boost::system::error_code ec) {
                          if (w->over) return;
                          w->over = true;
                          w->timer.cancel();
                          if (ec) {
                              auto finish = std::move(w->done);
                              finish(ec, 0);
                              return;
                          }
                          read_first_bytes(w->c, w->until, w->into, std::move(w->done));
                      }));
}

// The process's receive budget: bytes of control message payload held now.
std::mutex budget_mutex;
std::size_t budget_used = 0;

// Waits until `share` could take `n` more bytes, at most `receive_budget_wait`, and no longer
// than the connection's socket stays open.
asio::awaitable<bool> wait_for_budget(Connection& c, BudgetShare& share, std::size_t n) {
    if (share.try_grow(n)) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + receive_budget_wait;
    while (std::chrono::steady_clock::now() < until) {
        timer.expires_after(budget_poll);
        co_await timer.async_wait(ws_token());
        if (!beast::get_lowest_layer(c.ws).socket().is_open()) co_return false;
        if (share.try_grow(n)) co_return true;
    }
    co_return false;
}

}  // namespace

bool BudgetShare::try_grow(std::size_t n) {
    std::lock_guard lock(budget_mutex);
    if (budget_used + n > receive_budget_bytes) return false;
    budget_used += n;
    bytes_ += n;
    return true;
}

void BudgetShare::release() {
    if (bytes_ == 0) return;
    std::lock_guard lock(budget_mutex);
    budget_used -= std::exchange(bytes_, 0);
}

asio::awaitable<Received> receive(Connection& c, std::chrono::milliseconds limit) {
    c.wait_limit = limit;
    // Read straight into the payload's own text: a message is held once, not copied.
    Received message{Received::Kind::text, {}};
    arm_wait(c, limit);
    auto buffer = asio::dynamic_buffer(message.payload);
    auto [ec, n] = co_await c.ws.async_read_some(buffer, first_read_bytes, ws_token());
    message.size += n;
    co_return co_await receive_rest(c, limit, std::move(message), ec);
}

void read_first(Connection& c, std::chrono::milliseconds limit, std::span<char> into,
                std::function<void(boost::system::error_code, std::size_t)> done) {
    c.wait_limit = limit;
    const auto until = wait_end(c, limit);
    if (c.ws.next_layer().tracker().all_taken())
        wait_for_input(c, until, into, std::move(done));
    else
        read_first_bytes(c, until, into, std::move(done));
}

asio::awaitable<Received> receive_rest(Connection& c, std::chrono::milliseconds limit,
                                       Received message, boost::system::error_code ec) {
    // Past the connection's free bytes, the rest is read only once the budget has room for it.
    std::string& payload = message.payload;
    std::string discarded;
    while (!ec && !c.ws.is_message_done()) {
        if (payload.size() < protocol::MAX_FRAME_BYTES) {
            std::uint64_t room = protocol::MAX_FRAME_BYTES - payload.size();
            if (payload.size() >= receive_free_bytes) {
                // A message past its free bytes takes, at once, room for the most it may keep:
                // a reader that holds a share never waits for more, so readers cannot block each
                // other half-way.
                if (message.share.bytes() == 0) {
                    if (!co_await wait_for_budget(c, message.share, large_message_share)) {
                        auto& socket = beast::get_lowest_layer(c.ws);
                        socket.expires_never();
                        if (!socket.socket().is_open()) co_return Received{Received::Kind::end, {}};
                        co_return Received{Received::Kind::over_budget, {}};
                    }
                    // The wait for room is not the peer's idleness.
                    arm_wait(c, limit);
                }
            } else {
                room = std::min<std::uint64_t>(room, receive_free_bytes - payload.size());
            }
            if (message.size == 0) room = std::min<std::uint64_t>(room, first_read_bytes);
            auto buffer = asio::dynamic_buffer(payload);
            auto [e, n] = co_await c.ws.async_read_some(buffer, room, ws_token());
            ec = e;
            message.size += n;
        } else {
            // Too long to be decoded: the rest is counted, not kept.
            discarded.clear();
            auto buffer = asio::dynamic_buffer(discarded);
            auto [e, n] = co_await c.ws.async_read_some(buffer, read_piece_bytes, ws_token());
            ec = e;
            message.size += n;
        }
    }
    c.first_message = false;
    beast::get_lowest_layer(c.ws).expires_never();
    if (!ec) c.ws.next_layer().tracker().frame_taken();
    if (ec) {
        if (ec == websocket::error::closed) co_return Received{Received::Kind::close, {}};
        if (ec == beast::error::timeout) co_return Received{Received::Kind::timeout, {}};
        if (is_end_of_stream(ec)) co_return Received{Received::Kind::end, {}};
        co_return Received{Received::Kind::error, ec.message()};
    }
    if (!c.ws.got_text()) message.kind = Received::Kind::binary;
    co_return message;
}

void watch_control_frames(const ConnectionPtr& c) {
    std::weak_ptr<Connection> weak = c;
    c->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto conn = weak.lock();
        if (!conn) return;
        conn->ws.next_layer().tracker().frame_taken();
        if (kind == websocket::frame_type::close) return;
        // A ping or pong: the first message must be a text frame; later ones restart the wait.
        arm_wait(*conn, conn->first_message ? std::chrono::milliseconds(0) : conn->wait_limit);
    });
}

std::expected<Frame, std::string> frame_from_message(const Received& message) {
    switch (message.kind) {
        case Received::Kind::text: {
            if (message.size > message.payload.size())
                return std::unexpected(protocol::FrameError::too_large(message.size).to_string());
            auto frame = protocol::decode_frame(message.payload);
            if (!frame) return std::unexpected(frame.error().to_string());
            return std::move(*frame);
        }
        case Received::Kind::binary:
            return std::unexpected("unexpected websocket message: Binary(" +
                                   bytes_debug(message.payload, message.size) + ")");
        case Received::Kind::close:
            return std::unexpected("unexpected websocket message: Close(None)");
        default:
            return std::unexpected("no message");
    }
}

}  // namespace norvik::server

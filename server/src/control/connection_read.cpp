// Receiving on a control connection: the next message within a time limit, and what it says.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "connection.hpp"

namespace norvik::server {
namespace {

namespace websocket = beast::websocket;
using protocol::Frame;

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::error::connection_reset;
}

std::string bytes_debug(std::string_view payload) {
    constexpr std::size_t shown = 64;
    std::string out = "[";
    for (std::size_t i = 0; i < payload.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(payload[i]));
    }
    if (payload.size() > shown) out += fmt::format(", ... {} bytes in all", payload.size());
    return out + "]";
}

// Arms the socket's timer for a wait of `limit`, cut short by the connection's deadline.
void arm_wait(Connection& c, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    if (c.deadline && *c.deadline < until) until = *c.deadline;
    beast::get_lowest_layer(c.ws).expires_at(until);
}

}  // namespace

asio::awaitable<Received> receive(Connection& c, std::chrono::milliseconds limit) {
    c.wait_limit = limit;
    // Read straight into the payload's own text: a message is held once, not copied.
    std::string payload;
    auto buffer = asio::dynamic_buffer(payload);
    arm_wait(c, limit);
    auto [ec, n] = co_await c.ws.async_read(buffer, ws_token());
    c.first_message = false;
    if (ec) {
        beast::get_lowest_layer(c.ws).expires_never();
        if (ec == websocket::error::closed) co_return Received{Received::Kind::close, {}};
        if (ec == beast::error::timeout) co_return Received{Received::Kind::timeout, {}};
        if (is_end_of_stream(ec)) co_return Received{Received::Kind::end, {}};
        co_return Received{Received::Kind::error, ec.message()};
    }
    beast::get_lowest_layer(c.ws).expires_never();
    auto kind = c.ws.got_text() ? Received::Kind::text : Received::Kind::binary;
    co_return Received{kind, std::move(payload)};
}

void watch_control_frames(const ConnectionPtr& c) {
    std::weak_ptr<Connection> weak = c;
    c->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto conn = weak.lock();
        if (!conn || kind == websocket::frame_type::close) return;
        // A ping or pong: the first message must be a text frame; later ones restart the wait.
        arm_wait(*conn, conn->first_message ? std::chrono::milliseconds(0) : conn->wait_limit);
    });
}

std::expected<Frame, std::string> frame_from_message(const Received& message) {
    switch (message.kind) {
        case Received::Kind::text: {
            auto frame = protocol::decode_frame(message.payload);
            if (!frame) return std::unexpected(frame.error().to_string());
            return std::move(*frame);
        }
        case Received::Kind::binary:
            return std::unexpected("unexpected websocket message: Binary(" +
                                   bytes_debug(message.payload) + ")");
        case Received::Kind::close:
            return std::unexpected("unexpected websocket message: Close(None)");
        default:
            return std::unexpected("no message");
    }
}

}  // namespace norvik::server

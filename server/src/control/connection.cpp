// Sending on a control connection, its opening handshake and its end.
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace norvik::server {
namespace {

namespace websocket = beast::websocket;
using protocol::Frame;

constexpr std::size_t socket_buffer_bytes = 128 * 1024;

}  // namespace

asio::awaitable<std::optional<WsStream>> accept_websocket(beast::tcp_stream stream,
                                                          const HttpRequest& request) {
    WsStream ws(FrameGuardStream<beast::tcp_stream>(std::move(stream), max_frame_bytes));
    ws.read_message_max(max_message_bytes);
    ws.write_buffer_bytes(socket_buffer_bytes);
    auto [ec] = co_await ws.async_accept(request.message, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(ws);
}

asio::awaitable<boost::system::error_code> send_text(Connection& c, std::string_view text) {
    c.ws.text(true);
    auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), ws_token());
    co_return ec;
}

asio::awaitable<Result<>> send_frame(Connection& c, const Frame& frame) {
    auto text = protocol::encode_frame(frame);
    if (!text) co_return fail(text.error().to_string());
    auto ec = co_await send_text(c, *text);
    if (ec) co_return std::unexpected(Error(ec.message()).context("websocket send failed"));
    co_return Result<>{};
}

void close_socket(Connection& c) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

}  // namespace norvik::server

// The relay session on the HTTPS listener.
#include "relay_session_tls.hpp"

namespace norvik::server::relay {
namespace {

// True once `socket` has bytes to read, false when `deadline` comes first.
asio::awaitable<bool> readable(tcp::socket& socket, Clock::time_point deadline) {
    asio::steady_timer timer(socket.get_executor(), deadline);
    using namespace asio::experimental::awaitable_operators;
    auto first =
        co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(use_awaitable)));
    co_return first.index() == 0 && !std::get<0>(std::get<0>(first));
}

}  // namespace

asio::awaitable<void> tls_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto login = begin_login(state, socket);
    if (!login) co_return;
    auto peer = socket.remote_endpoint();
    const auto deadline = Clock::now() + state.limits.login_timeout;
    // A connection has TLS state only once it has begun its handshake: a silent one holds its
    // socket alone, and those in handshake are bounded apart.
    if (!co_await readable(socket, deadline)) co_return;
    auto handshake = state.handshakes.admit(socket);
    if (!handshake) co_return;
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                *state.tls->context);
    beast::get_lowest_layer(stream).expires_at(deadline);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    handshake->release();
    if (is_acme_challenge_handshake(stream.native_handle())) {
        // The certificate was the answer; the validation connection carries nothing else.
        co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
        co_return;
    }
    co_await serve_request<beast::ssl_stream<beast::tcp_stream>>(state, std::move(stream), peer,
                                                                 *login, deadline);
}

}  // namespace norvik::server::relay

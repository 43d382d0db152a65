// The relay session on the HTTPS listener.
#include "relay_session_tls.hpp"

namespace norvik::server::relay {

asio::awaitable<void> tls_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto peer = socket.remote_endpoint();
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                *state.tls->context);
    beast::get_lowest_layer(stream).expires_after(state.limits.login_timeout);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    if (is_acme_challenge_handshake(stream.native_handle())) {
        // The certificate was the answer; the validation connection carries nothing else.
        co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
        co_return;
    }
    co_await serve_request(state, std::move(stream), peer);
}

}  // namespace norvik::server::relay

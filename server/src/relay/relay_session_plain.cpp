// The relay session on the plain HTTP listener.
#include <boost/beast/core/tcp_stream.hpp>

#include "relay_session.hpp"

namespace norvik::server::relay {

asio::awaitable<void> plain_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto login = begin_login(state, socket);
    if (!login) co_return;
    // The address is read before the next statement moves the socket away. This overload throws
    // when the peer has already disconnected, which ends the coroutine before any WebSocket stream
    // is made.
    auto peer = socket.remote_endpoint();
    co_await serve_request<beast::tcp_stream>(state, std::move(socket), peer, *login,
                                              Clock::now() + state.limits.login_timeout);
}

}  // namespace norvik::server::relay

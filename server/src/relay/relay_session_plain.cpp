// The relay session on the plain HTTP listener.
#include <boost/beast/core/tcp_stream.hpp>

#include "relay_session.hpp"

namespace norvik::server::relay {

asio::awaitable<void> plain_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto login = begin_login(state, socket);
    if (!login) co_return;
    auto peer = socket.remote_endpoint();
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(state.limits.login_timeout);
    co_await serve_request(state, std::move(stream), peer, *login);
}

}  // namespace norvik::server::relay

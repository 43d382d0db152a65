// The packet loops of the relay session over TLS.
#include "relay_session_tls.hpp"

namespace norvik::server::relay {

template asio::awaitable<void> read_packets(State&, TlsWebSocket&, Client&, SessionEnd&);
template asio::awaitable<void> write_packets(TlsWebSocket&, Client&, SessionEnd&);

}  // namespace norvik::server::relay

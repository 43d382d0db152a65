// The endpoint's login on the relay session over TLS.
#include "relay_session_tls.hpp"

namespace norvik::server::relay {

template asio::awaitable<void> run_client(State&, TlsWebSocket&, const tcp::endpoint&, BudgetSlot&);

}  // namespace norvik::server::relay

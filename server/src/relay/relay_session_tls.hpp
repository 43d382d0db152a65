// The relay session over TLS, compiled in three parts that build side by side: the request
// (relay_session_tls.cpp), the endpoint's login (relay_client_tls.cpp) and the packet loops
// (relay_packets_tls.cpp). Together they are the heaviest code of the relay to compile.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "relay_session.hpp"

namespace norvik::server::relay {

using TlsWebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

extern template asio::awaitable<void> run_client(State&, TlsWebSocket&, const tcp::endpoint&,
                                                 BudgetSlot&);
extern template asio::awaitable<void> read_packets(State&, TlsWebSocket&, Client&, SessionEnd&);
extern template asio::awaitable<void> write_packets(TlsWebSocket&, Client&, SessionEnd&);

}  // namespace norvik::server::relay

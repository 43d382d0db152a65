// The relay server: the /relay WebSocket endpoint on a plain HTTP listener and, with TLS
// settings, on an HTTPS listener, where endpoints prove their key and exchange packets; and the
// STUN responder on the address-discovery socket. It runs on threads of its own, so that it can
// be started before the server's runtime exists and stopped whatever the rest is doing. The
// relay start creates it; destroying it stops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "norvik/server/core/error.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/socket_addr.hpp"
#include "norvik/server/relay/tls.hpp"

namespace norvik::server::relay {

// The relay server's own bounds; every peer may be hostile.
struct RelayLimits {
    // Connections at once, whether logged in or not; more are closed at once.
    std::size_t max_connections = 10'000;
    // Packets and bytes waiting for one receiver; a packet beyond either is dropped.
    std::size_t queue_packets = 256;
    std::size_t queue_bytes = 1 << 20;
    // Bytes waiting for all receivers together, so that many slow receivers cannot add up to
    // max_connections full queues; a packet beyond it is dropped like one beyond a queue.
    std::size_t total_queue_bytes = 64 << 20;
    // What one endpoint may send: a token bucket of bytes; packets beyond it are dropped.
    std::uint64_t send_bytes_per_second = 4 << 20;
    std::uint64_t send_burst_bytes = 1 << 20;
    // From accepting a connection to its accepted login (TLS, HTTP request, WebSocket, hello).
    std::chrono::milliseconds login_timeout{10'000};
    // A logged-in connection that answers no ping for this long is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    // STUN answers per second over all clients.
    std::uint32_t stun_answers_per_second = 20'000;
    unsigned threads = 2;
};

struct RelayServerConfig {
    SocketAddr http_addr;
    std::optional<SocketAddr> https_addr;
    std::optional<SocketAddr> quic_addr;
    // Required with `https_addr`.
    std::optional<TlsSettings> tls;
    RelayLimits limits;
};

class RelayServer {
  public:
    // Binds every listener and starts serving; the error names the listener that failed.
    static Result<std::unique_ptr<RelayServer>> start(RelayServerConfig config);
    // Closes every listener and connection and waits for the relay's threads.
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // The bound addresses (a port 0 in the configuration is resolved here).
    tcp::endpoint http_endpoint() const;
    std::optional<tcp::endpoint> https_endpoint() const;
    std::optional<asio::ip::udp::endpoint> quic_endpoint() const;

    // Runs a task of the relay's own (the ACME client) until it ends or the relay stops; the
    // stop cancels it.
    void spawn(asio::awaitable<void> task, std::string_view what);

    struct State;

  private:
    RelayServer();
    std::unique_ptr<State> state_;
};

}  // namespace norvik::server::relay

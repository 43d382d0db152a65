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

// The relay server's own bounds; every peer may be hostile. A source is an IPv4 address or an
// IPv6 /64 (see source_key).
struct RelayLimits {
    // Connections at once, whether logged in or not; more are closed at once.
    std::size_t max_connections = 10'000;
    // Connections between accept and their accepted login, at once; more are closed at once.
    // Each holds at most a request head, a hello and, over HTTPS, its TLS state, so that 512
    // stay within a few tens of MiB; a login takes a few round trips, so that 512 at once still
    // let hundreds of endpoints in each second, as after a restart of the server.
    std::size_t login_connections = 512;
    // TLS handshakes under way at once. A connection has TLS state only once it has sent its
    // first bytes, and a handshake is one round trip, so that few are under way at a time.
    std::size_t handshakes = 128;
    // One source holds at most this fraction of the connections in login, of the handshakes,
    // and of max_connections as logged-in endpoints. A sixteenth lets the endpoints behind one
    // NAT log in 32 at a time and stay 625 at once, and takes sixteen sources to fill a bound.
    std::size_t source_divisor = 16;
    // Packets and bytes waiting for one receiver; a packet beyond either is dropped.
    std::size_t queue_packets = 256;
    std::size_t queue_bytes = 1 << 20;
    // Bytes waiting for all receivers together, so that many slow receivers cannot add up to
    // max_connections full queues; a packet beyond it is dropped like one beyond a queue. The
    // receivers of one source hold at most 1/source_queue_divisor of it.
    std::size_t total_queue_bytes = 64 << 20;
    std::size_t source_queue_divisor = 8;
    // A receiver is closed when a frame to it waits this long in its socket's write, or its
    // queue stays at its bound this long: it holds its queue, and the budget above, only that
    // long. Five seconds are far beyond a round trip of any live path, and packets that old have
    // long been given up by the peer-to-peer transports above the relay.
    std::chrono::milliseconds drain_timeout{5'000};
    // What one endpoint may send, and all endpoints of one source together: token buckets of
    // bytes. An endpoint whose bucket is empty is not read until it refills, so that its packets
    // wait in its socket and TCP slows it down. Each packet counts as at least min_packet_cost
    // bytes, so that the rates bound the relay's work per packet as well as per byte.
    std::uint64_t send_bytes_per_second = 4 << 20;
    std::uint64_t send_burst_bytes = 1 << 20;
    std::uint64_t source_send_bytes_per_second = 16 << 20;
    std::uint64_t source_send_burst_bytes = 4 << 20;
    std::size_t min_packet_cost = 1024;
    // What all endpoints together may send: a hard cap on the sum, so that the relay's work
    // stays well below what its threads carry and a packet finds one of them free. Two threads
    // carry about 90 MiB/s of 1,200-byte packets when saturated (75,000 a second, on a loaded
    // machine that also runs the senders): a third of that leaves them idle most of the time, is
    // twice one source's rate (one busy source alone is never slowed by it) and 256 Mbit/s, more
    // than a self-hosted relay's uplink commonly carries; three sources at their full rate share
    // it. While the relay-wide bucket is spent, each source is read at its share of it: the rate
    // divided among the sources that sent in the last second or two, so that a source sending
    // less than its share (a pair's packets among many busy sources) is never held back, and the
    // busy ones share what is left; the bucket refills to its burst as soon as they send less
    // than the rate.
    std::uint64_t relay_send_bytes_per_second = 32 << 20;
    std::uint64_t relay_send_burst_bytes = 8 << 20;
    // From accepting a connection to its accepted login (TLS, HTTP request, WebSocket, hello).
    std::chrono::milliseconds login_timeout{10'000};
    // A logged-in connection that answers no ping for this long is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    // STUN answers per second over all clients, and to one source, which is served from its own
    // share before the relay-wide one; each a token bucket holding one second's answers. A
    // client's address discovery takes a few requests, so that 50 a second serve many clients
    // behind one NAT, while one flooding source takes a 400th of the relay-wide rate.
    std::uint32_t stun_answers_per_second = 20'000;
    std::uint32_t stun_answers_per_source = 50;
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

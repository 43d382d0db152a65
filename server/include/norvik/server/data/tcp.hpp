// Raw TCP tunnels: one public listener per tunnel, on "0.0.0.0" and a port of the configured
// range, whose connections go to relay_to_agent under the key "tcp:" + port. The control
// channel chooses the port, binds it with bind_tunnel_port, opens the tunnel with
// open_tcp_tunnel, and releases tunnels on a close message and at session teardown; the
// dashboard lists them. The table is process-wide and created on first use; releasing a tunnel
// stops its listener only, connections accepted before go on until they end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/server/core/error.hpp"

namespace norvik::server {

struct TcpTunnelRow {
    std::uint16_t port = 0;
    std::string agent_id;
    std::string target;       // the agent-side service, as named when the tunnel was mapped
    std::uint64_t owner = 0;  // the control session (conn_id) that opened it
};

// A listener on 0.0.0.0:port (0: any free port; read it back with local_endpoint()). The error is
// the operating system's text, e.g. for a port in use. Bind on the runtime's executor, not on a
// strand: the tunnel gets a strand of its own when it opens.
Result<boost::asio::ip::tcp::acceptor> bind_tunnel_port(
    const boost::asio::any_io_executor& executor, std::uint16_t port);

// Starts the accept loop of a bound listener and enters the tunnel in the table under the
// listener's port, raising tcp_tunnels by one. Fails, closing the listener, when that port
// already has an entry ("port P already has a tcp tunnel") or the listener is not usable.
// Result: the port.
Result<std::uint16_t> open_tcp_tunnel(boost::asio::ip::tcp::acceptor listener, std::string agent_id,
                                      std::string target, std::uint64_t owner);

// Whether the table has an entry for the port (the control channel skips such ports when it
// picks one at random).
bool has_tcp_tunnel(std::uint16_t port);
// Entries of the agent, whatever control session opened them.
std::size_t count_agent_tcp_tunnels(std::string_view agent_id);
// Every entry, in no defined order.
std::vector<TcpTunnelRow> list_tcp_tunnels();

// The port of a tunnel close key: an optional "+", then decimal digits, at most 65535.
std::optional<std::uint16_t> parse_tcp_key(std::string_view key);

// Releases the tunnel named by a close message's key when `owner` opened it: its entry goes, its
// listener closes and tcp_tunnels falls by one. A key that is not a port is logged and ignored;
// a port without an entry or of another owner is ignored silently.
void release_tcp_tunnel(std::string_view key, std::uint64_t owner);
// Releases every tunnel of the agent opened by the control session `owner` (at its teardown).
void release_session_tcp_tunnels(std::string_view agent_id, std::uint64_t owner);
// Empties the table and closes every listener (on its strand), while the runtime still runs: the
// table outlives it. Counters are left as they are; the serve path calls it as it ends.
void release_all_tcp_tunnels();

}  // namespace norvik::server

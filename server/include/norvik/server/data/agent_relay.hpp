// The relay that carries one public connection to the agent owning its tunnel: the quota check,
// the stream to the agent over its data connection, the copy loop both ways within the bounds of
// relay_bounds.hpp (memory, and time without progress), the traffic accounting, and the
// plain-text refusals of HTTP tunnels. The HTTP ingress calls relay_to_agent after host routing,
// the TCP tunnel listeners for every accepted connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/server/data/data.hpp"
#include "norvik/server/data/relay_bounds.hpp"
#include "norvik/yamux/session.hpp"

namespace norvik::server {

// Bytes each copy direction buffers: one buffer per direction per relay, of relay_buffer_size
// while the connection is quiet or its destination slow. A direction whose reads fill the buffer
// doubles it, up to max_relay_buffer_size, and takes a second one, so that a bulk transfer moves
// large chunks per turn and reads the next one while the last is written; both only as far as
// the destination can take soon and the memory bound allows. A read that comes back far smaller
// brings it back to one buffer of relay_buffer_size.
inline constexpr std::size_t relay_buffer_size = 16 * 1024;
inline constexpr std::size_t max_relay_buffer_size = 1024 * 1024;

// The reply an HTTP client gets when the agent ended its stream without sending a byte. Lines
// end in a bare LF, as agents' own fallback replies do.
inline constexpr std::string_view fallback_502_reply =
    "HTTP/1.1 502\nContent-Length: 39\n\nTunnel refused: local connection failed";

// True for tunnel keys that name a host-routed HTTP tunnel ("http:" + sub-domain).
bool is_http_key(std::string_view key);

// "HTTP/1.1 <status>", Content-Type text/plain, Content-Length, Connection: close, then the body
// "Error: <message>"; lines end in CR LF.
std::string error_reply(std::string_view status, std::string_view message);

// Writes error_reply(status, message) in one write-all. Does not close the socket.
boost::asio::awaitable<boost::system::error_code> write_error_reply(
    boost::asio::ip::tcp::socket& socket, std::string_view status, std::string_view message);

// Ends a refused connection: discards what the client has already sent (so that closing does not
// reset the connection under the reply), shuts down sending and closes the socket.
void finish_refusal(boost::asio::ip::tcp::socket& socket);

struct RelayTotals {
    std::uint64_t in_bytes = 0;      // written to the agent
    std::uint64_t out_bytes = 0;     // written to the client
    bool replied = false;            // the agent sent at least one byte
    bool client_spoke_last = false;  // the last bytes carried were the client's
    // The agent's side failed with this (yamux::error::open_timeout: the agent never
    // acknowledged the stream).
    boost::system::error_code agent_error;
    // The relay was closed by a time bound: "half-closed" or "idle"; empty otherwise.
    std::string_view bound;
};

// What relay_streams runs within, and the relay's place among its agent's (none in tests).
struct RelayLimits {
    RelayTimes times = relay_times();
    RelayMemory* memory = &relay_memory();
    RelayRoster::Place* place = nullptr;
};

// Copies between the client and an opened agent stream until the agent's side ends: the client's
// end of input is passed on as a half-close of the stream, and the agent's end (or any error on
// the agent-to-client side) ends the relay. Then the stream is half-closed, in HTTP mode an agent
// that sent nothing makes the client get fallback_502_reply (or the 503 of an unavailable tunnel
// when the agent never acknowledged the stream), and the client's sending side is shut down.
// Totals count the bytes actually written, also when a direction failed.
//
// Time bounds (limits.times): after the client's end of input the agent may stay silent for
// half_closed at most; an HTTP relay with no byte either way for http_idle is closed (with no
// reply: the fallback is for an agent that refused). During a shutdown an HTTP relay ends as
// soon as it is quiet with no request waiting for its answer.
boost::asio::awaitable<RelayTotals> relay_streams(boost::asio::ip::tcp::socket& client,
                                                  yamux::stream& stream, bool http_mode,
                                                  const RelayLimits& limits = {});

// Keep-alive probes on a public socket such that a client whose host has gone (no FIN, no
// reset) is found within `bound` (see RelayTimes::keepalive).
void keep_alive(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds bound);

// The whole relay of one public connection for the tunnel `key` of `agent_id`: asks the tunnel
// policy, takes a place among the agent's relays, opens a stream to the agent naming `target`
// (within relay_times().open), runs relay_streams, and accounts the traffic under `key` and with
// the policy. Refusals (402 quota, 503 no data path, no place or no stream in time) are answered
// in HTTP mode and are a bare close otherwise. A TCP tunnel's socket gets keep-alive probes.
// During a shutdown an HTTP relay is not cut at once: it ends by itself (see relay_streams) or
// with the process. Every failure is logged here; it never throws for I/O errors.
boost::asio::awaitable<void> relay_to_agent(boost::asio::ip::tcp::socket client,
                                            std::string agent_id, std::string target,
                                            std::string key);

}  // namespace norvik::server

// The relay that carries one public connection to the agent owning its tunnel: the quota check,
// the stream to the agent over its data connection, the copy loop both ways, the traffic
// accounting, and the plain-text refusals of HTTP tunnels. The HTTP ingress calls
// relay_to_agent after host routing, the TCP tunnel listeners for every accepted connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/yamux/session.hpp"

namespace norvik::server {

// Bytes each copy direction buffers: one buffer per direction per relay, of relay_buffer_size
// while the connection is quiet. A direction whose reads fill the buffer doubles it, up to
// max_relay_buffer_size, and takes a second one of that size, so that a bulk transfer moves
// large chunks per turn and reads the next one while the last is written; reads that come back
// far smaller bring it down to one buffer and a smaller size again.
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
    std::uint64_t in_bytes = 0;   // written to the agent
    std::uint64_t out_bytes = 0;  // written to the client
    bool replied = false;         // the agent sent at least one byte
};

// Copies between the client and an opened agent stream until the agent's side ends: the client's
// end of input is passed on as a half-close of the stream, and the agent's end (or any error on
// the agent-to-client side) ends the relay. Then the stream is half-closed, in HTTP mode an agent
// that sent nothing makes the client get fallback_502_reply, and the client's sending side is
// shut down. Totals count the bytes actually written, also when a direction failed.
boost::asio::awaitable<RelayTotals> relay_streams(boost::asio::ip::tcp::socket& client,
                                                  yamux::stream& stream, bool http_mode);

// The whole relay of one public connection for the tunnel `key` of `agent_id`: asks the tunnel
// policy, opens a stream to the agent naming `target`, runs relay_streams, and accounts the
// traffic under `key` and with the policy. Refusals (402 quota, 503 no data path) are answered
// in HTTP mode and are a bare close otherwise. Every failure is logged here; it never throws for
// I/O errors.
boost::asio::awaitable<void> relay_to_agent(boost::asio::ip::tcp::socket client,
                                            std::string agent_id, std::string target,
                                            std::string key);

}  // namespace norvik::server

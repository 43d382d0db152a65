// What the control session shares with the agent frame handling and the peer-to-peer answers:
// the connection's outbound queue and the identity of the session.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "norvik/protocol/login.hpp"
#include "norvik/protocol/message.hpp"
#include "norvik/server/control/outbound.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/state.hpp"

namespace norvik::server {

inline constexpr std::string_view control_target = "norvik_server::control";

// The outbound queue holds frame texts: a frame is encoded when it is queued, so that the queue's
// byte limit counts what it really holds (watch notices come encoded by their sender).
using ControlOutbound = OutboundQueue<std::string>;

// What one connection's queue may hold before the connection counts as a peer that stopped
// reading (a single frame of any size still fits an empty queue).
inline constexpr std::size_t outbound_byte_limit = 8 * 1024 * 1024;

// Bounds of a lookup-only peer's watches: the names it may watch (a service name is a label,
// protocol::MAX_LABEL_BYTES), and how many.
inline constexpr std::size_t max_watch_account_bytes = 32;
inline constexpr std::size_t max_watches_per_peer = 256;

// Encodes `frame` and queues it. A frame that cannot be encoded is logged ("frame encode
// failed") and dropped; false when the queue is closed or has just overflowed.
bool queue_frame(const ControlOutbound::Sender& out, const protocol::Frame& frame);

// The ControlQueue the process-wide watch lists hold for a lookup-only peer's queue.
class ControlQueueSender final : public ControlQueue {
  public:
    explicit ControlQueueSender(ControlOutbound::Sender sender) : sender_(std::move(sender)) {}
    bool is_closed() const override { return sender_.is_closed(); }
    bool try_send(std::string frame_text) override { return sender_.push(std::move(frame_text)); }

  private:
    ControlOutbound::Sender sender_;
};

// One logged-in agent's session, lent to the frame handling.
struct AgentSession {
    std::string agent_id;  // nine digits
    std::uint32_t account = 0;
    std::uint64_t conn_id = 0;
    ControlOutbound::Sender out;
};

// What the control channel keeps for each announced service (P2PAnnouncement::details).
struct AnnouncedService {
    protocol::PeerAddress addr;
    std::uint16_t local_port = 0;
};

// Traffic reported by agents for their peer-to-peer services is counted under this prefix and
// the service name.
inline constexpr std::string_view p2p_traffic_prefix = "p2p:";

// The host name of an HTTP tunnel: "<sub-domain>.<public host>", or "<sub-domain>:<ingress
// port>" when no public host is configured.
std::string tunnel_hostname(std::string_view sub_domain, std::string_view public_host,
                            std::uint16_t ingress_port);

// Whether the session may check the access tokens of `account`: only of its own account,
// however the number is written.
bool may_check_tokens_of(const AgentSession& session, std::string_view account);

// The answer to a lookup of account/name: the announced address, the owner's display name and
// a fresh access token, or NotFound.
asio::awaitable<protocol::P2PAddrResp> p2p_lookup_answer(std::string account, std::string name);

// Handles one frame of a logged-in agent; answers go through session.out. No handler ends the
// connection: a refusal is answered, anything else is logged and forgotten.
asio::awaitable<void> handle_agent_frame(AgentSession& session, protocol::Frame frame);

// The handlers it dispatches to.
asio::awaitable<void> publish_tunnel(AgentSession& session, protocol::TunnelPublish request);
void close_tunnel(AgentSession& session, const protocol::TunnelClose& request);
asio::awaitable<void> check_token(AgentSession& session, protocol::TokenCheck request);
void count_traffic(AgentSession& session, const protocol::TrafficReport& report);
asio::awaitable<void> announce_service(AgentSession& session, protocol::P2PAnnounce request);
asio::awaitable<void> lookup_service(AgentSession& session, protocol::P2PLookup request);
void list_services(AgentSession& session, const protocol::P2PList& request);
void log_tcp_mapped(const protocol::TcpMapped& mapped);

}  // namespace norvik::server

// Frame handlers that the tunnel and peer-to-peer work replaces; until then each request is
// answered as refused.
#include "control_internal.hpp"
#include "norvik/server/log.hpp"

namespace norvik::server {

using namespace protocol;

// The request is taken by value because an awaitable starts suspended: a reference to the caller's
// object could dangle before the body runs. The session is only referenced, so it must outlive the
// awaitable.
asio::awaitable<void> publish_tunnel(AgentSession& session, TunnelPublish request) {
    // The reply repeats the request's id, which ties the refusal to its request.
    session.out.push(
        Frame{TunnelResp{request.id, TunnelResult{TunnelResult::Error{"not available yet"}}}});
    // Makes the function a coroutine, so the awaitable exists.
    co_return;
}
void close_tunnel(AgentSession&, const TunnelClose&) {}
asio::awaitable<void> check_token(AgentSession& session, TokenCheck request) {
    session.out.push(Frame{TokenCheckResp{request.id, false, 0}});
    co_return;
}
void count_traffic(AgentSession&, const TrafficReport&) {}
asio::awaitable<void> announce_service(AgentSession&, P2PAnnounce) {
    co_return;
}
asio::awaitable<void> lookup_service(AgentSession&, P2PLookup) {
    co_return;
}
void list_services(AgentSession&, const P2PList&) {}
void log_tcp_mapped(const TcpMapped&) {}
asio::awaitable<P2PAddrResp> p2p_lookup_answer(std::string, std::string) {
    co_return P2PAddrResp{P2PAddrResp::NotFound{}};
}

}  // namespace norvik::server

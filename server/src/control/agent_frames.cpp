// Dispatch of a logged-in agent's frames to their handlers.
#include "control_internal.hpp"
#include "norvik/server/core/log.hpp"

namespace norvik::server {
namespace {

template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

asio::awaitable<void> done() {
    co_return;
}

// The frames whose handling never waits.
template <class T>
void handle_without_wait(AgentSession& session, T& f) {
    using namespace protocol;
    constexpr auto target = control_target;
    if constexpr (std::is_same_v<T, TunnelClose>) {
        close_tunnel(session, f);
    } else if constexpr (std::is_same_v<T, TrafficReport>) {
        count_traffic(session, f);
    } else if constexpr (std::is_same_v<T, P2PList>) {
        list_services(session, f);
    } else if constexpr (std::is_same_v<T, TcpMapped>) {
        log_tcp_mapped(f);
    } else if constexpr (std::is_same_v<T, Pong>) {
        // the answer to our keep-alive ping
    } else if constexpr (std::is_same_v<T, TunnelResp>) {
        log::debug(target, "unexpected TunnelResp from agent");
    } else if constexpr (std::is_same_v<T, P2PAddrResp>) {
        log::debug(target, "unexpected P2PAddr from agent");
    } else if constexpr (std::is_same_v<T, P2PListResp>) {
        log::debug(target, "unexpected P2PListResp from agent");
    } else {
        log::debug(target, "unexpected frame from agent, ignoring");
    }
}

}  // namespace

asio::awaitable<void> handle_agent_frame(AgentSession& session, protocol::Frame frame) {
    using namespace protocol;
    co_await std::visit(overloaded{
                            [&](TunnelPublish& f) { return publish_tunnel(session, std::move(f)); },
                            [&](TokenCheck& f) { return check_token(session, std::move(f)); },
                            [&](P2PAnnounce& f) { return announce_service(session, std::move(f)); },
                            [&](P2PLookup& f) { return lookup_service(session, std::move(f)); },
                            [&](auto& f) {
                                handle_without_wait(session, f);
                                return done();
                            },
                        },
                        frame);
}

}  // namespace norvik::server

// Publishing and closing an agent's HTTP and TCP tunnels.
#include <sodium.h>

#include <algorithm>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_internal.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/data/tcp.hpp"

namespace norvik::server {

using namespace protocol;

namespace {

constexpr auto target = control_target;
constexpr std::string_view tcp_target = "norvik_server::tcp";
// Random ports drawn before a publish without a port gives up.
constexpr int random_port_attempts = 150;

TunnelResult error_result(std::string message) {
    return TunnelResult{TunnelResult::Error{std::move(message)}};
}

TunnelResult limit_reached(std::string_view what, const AgentSession& session, std::uint32_t max) {
    log::warn(target, std::string(what) + " tunnel limit reached", "agent_id", session.agent_id,
              "max", max);
    return error_result(fmt::format("{} tunnel limit reached ({})", what, max));
}

TunnelResult publish_http(const AgentSession& session, const TunnelPublish& request) {
    auto& policy = global_tunnel_policy();
    const auto limits = policy.account_policy(session.agent_id);
    std::optional<std::string_view> requested;
    if (request.name) requested = *request.name;
    auto sub_domain = policy.choose_sub_domain(session.agent_id, requested);
    if (!sub_domain) return TunnelResult{TunnelResult::Invalid{}};

    auto& registry = global_registry();
    if (limits.max_http_tunnels) {
        auto held = http_routes_of(registry, session.agent_id);
        const bool own = std::find(held.begin(), held.end(), *sub_domain) != held.end();
        if (!own && held.size() >= *limits.max_http_tunnels)
            return limit_reached("http", session, *limits.max_http_tunnels);
    }
    if (!register_http_tunnel(registry, *sub_domain,
                              HttpRoute{session.agent_id, request.target, session.conn_id}))
        return TunnelResult{TunnelResult::NameTaken{}};

    const auto& config = global_config();
    auto hostname = tunnel_hostname(*sub_domain, config.public_host, config.ingress_addr.port());
    log::info(target, "http tunnel registered", "agent_id", session.agent_id, "sub_domain",
              *sub_domain, "target", request.target);
    return TunnelResult{TunnelResult::Http{std::move(*sub_domain), std::move(hostname)}};
}

bool agent_holds_port(std::string_view agent_id, std::uint16_t port) {
    auto rows = list_tcp_tunnels();
    return std::any_of(rows.begin(), rows.end(), [&](const TcpTunnelRow& row) {
        return row.port == port && row.agent_id == agent_id;
    });
}

bool is_address_in_use(const Error& error) {
    static const std::string in_use =
        boost::system::error_code(asio::error::address_in_use).message();
    return error.message() == in_use;
}

// TCP listeners are bound on the runtime itself; each tunnel gets a strand of its own.
asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return executor;
}

std::uint16_t draw_port(const PortRange& range) {
    const std::uint32_t span = std::uint32_t{range.end} - range.start + 1;
    return static_cast<std::uint16_t>(range.start + randombytes_uniform(span));
}

TunnelResult tcp_opened(const AgentSession& session, const TunnelPublish& request,
                        std::uint16_t port) {
    log::info(tcp_target, "tcp tunnel opened", "port", port);
    log::info(target, "tcp tunnel registered", "agent_id", session.agent_id, "port", port, "target",
              request.target);
    return TunnelResult{TunnelResult::Tcp{port}};
}

// The requested port, when it is in the range and free. A port that another tunnel holds is
// refused as taken; the tunnel there is never replaced.
TunnelResult publish_tcp_port(const AgentSession& session, const TunnelPublish& request,
                              std::uint16_t port, const asio::any_io_executor& executor) {
    if (!global_config().tcp_port_range.contains(port))
        return TunnelResult{TunnelResult::Invalid{}};
    if (has_tcp_tunnel(port)) return TunnelResult{TunnelResult::NameTaken{}};
    auto bound = bind_tunnel_port(executor, port);
    if (!bound) {
        if (is_address_in_use(bound.error())) return TunnelResult{TunnelResult::NameTaken{}};
        return error_result("bind failed: " + bound.error().message());
    }
    auto opened =
        open_tcp_tunnel(std::move(*bound), session.agent_id, request.target, session.conn_id);
    if (!opened) {
        // Another publish entered the port between our check and the bind.
        if (has_tcp_tunnel(port)) return TunnelResult{TunnelResult::NameTaken{}};
        return error_result("bind failed: " + opened.error().message());
    }
    return tcp_opened(session, request, *opened);
}

// A random free port of the range; ports with a tunnel are skipped without a bind.
TunnelResult publish_tcp_random(const AgentSession& session, const TunnelPublish& request,
                                const asio::any_io_executor& executor) {
    const auto range = global_config().tcp_port_range;
    std::optional<std::string> last_error;
    for (int attempt = 0; attempt < random_port_attempts && range.start <= range.end; ++attempt) {
        const auto port = draw_port(range);
        if (has_tcp_tunnel(port)) continue;
        auto bound = bind_tunnel_port(executor, port);
        if (!bound) {
            last_error = bound.error().message();
            continue;
        }
        auto opened =
            open_tcp_tunnel(std::move(*bound), session.agent_id, request.target, session.conn_id);
        if (opened) return tcp_opened(session, request, *opened);
        last_error = opened.error().message();
    }
    return error_result("bind failed: " + last_error.value_or("no free port"));
}

asio::awaitable<TunnelResult> publish_tcp(const AgentSession& session,
                                          const TunnelPublish& request) {
    const auto limits = global_tunnel_policy().account_policy(session.agent_id);
    if (limits.max_tcp_tunnels) {
        const bool own =
            request.remote_port && agent_holds_port(session.agent_id, *request.remote_port);
        if (!own && count_agent_tcp_tunnels(session.agent_id) >= *limits.max_tcp_tunnels)
            co_return limit_reached("tcp", session, *limits.max_tcp_tunnels);
    }
    auto executor = runtime_executor(co_await asio::this_coro::executor);
    if (request.remote_port)
        co_return publish_tcp_port(session, request, *request.remote_port, executor);
    co_return publish_tcp_random(session, request, executor);
}

}  // namespace

std::string tunnel_hostname(std::string_view sub_domain, std::string_view public_host,
                            std::uint16_t ingress_port) {
    if (public_host.empty()) return fmt::format("{}:{}", sub_domain, ingress_port);
    return fmt::format("{}.{}", sub_domain, public_host);
}

asio::awaitable<void> publish_tunnel(AgentSession& session, TunnelPublish request) {
    TunnelResult result;
    switch (request.kind) {
        case TunnelKind::http:
            result = publish_http(session, request);
            break;
        case TunnelKind::tcp:
            result = co_await publish_tcp(session, request);
            break;
        case TunnelKind::p2p:
            result = error_result("p2p tunnels use p2p_announce");
            break;
    }
    queue_frame(session.out, Frame{TunnelResp{request.id, std::move(result)}});
}

void close_tunnel(AgentSession& session, const TunnelClose& request) {
    switch (request.kind) {
        case TunnelKind::http:
            unregister_http_tunnel(global_registry(), request.key, session.conn_id);
            log::info(target, "http tunnel closed", "agent_id", session.agent_id, "sub_domain",
                      request.key);
            break;
        case TunnelKind::tcp:
            release_tcp_tunnel(request.key, session.conn_id);
            log::info(target, "tcp tunnel closed", "agent_id", session.agent_id, "port",
                      request.key);
            break;
        case TunnelKind::p2p:
            withdraw_p2p_service(session.agent_id, request.key, session.conn_id);
            log::info(target, "p2p service closed", "agent_id", session.agent_id, "name",
                      request.key);
            break;
    }
}

}  // namespace norvik::server

#include "norvik/server/data/tcp.hpp"

#include <atomic>
#include <charconv>
#include <memory>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/sharded_map.hpp"
#include "norvik/server/data/agent_relay.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::tcp";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// A tunnel's listener. It lives on a strand of its own, where its accept loop runs and where a
// release closes it.
struct TunnelListener {
    explicit TunnelListener(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    std::atomic<bool> released{false};

    void stop(const std::shared_ptr<TunnelListener>& self) {
        released = true;
        asio::post(acceptor.get_executor(), [self] {
            boost::system::error_code ignored;
            self->acceptor.close(ignored);
        });
    }
};

struct TcpTunnelEntry {
    std::string agent_id;
    std::string target;
    std::uint64_t owner = 0;
    std::shared_ptr<TunnelListener> listener;
};

ShardedMap<TcpTunnelEntry>& tunnel_table() {
    static ShardedMap<TcpTunnelEntry> table;
    return table;
}

std::string port_key(std::uint16_t port) {
    return std::to_string(port);
}

// `slot` is the connection's share of the descriptor budget, held until the relay ends.
asio::awaitable<void> relay_public(tcp::socket socket, [[maybe_unused]] BudgetSlot slot,
                                   std::string agent_id, std::string service, std::string key) {
    co_await relay_to_agent(std::move(socket), std::move(agent_id), std::move(service),
                            std::move(key));
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<TunnelListener> listener,
                                      asio::any_io_executor io, std::string agent_id,
                                      std::string service, std::uint16_t port) {
    const std::string key = "tcp:" + std::to_string(port);
    for (;;) {
        auto [ec, socket] =
            co_await listener->acceptor.async_accept(connection_executor(io), no_throw);
        if (!ec) {
            auto slot = public_budget().admit(socket);
            if (!slot) continue;
            boost::system::error_code peer_ec;
            const auto peer = socket.remote_endpoint(peer_ec);
            log::debug(target, "tcp tunnel connection", "peer",
                       peer_ec ? std::string("unknown") : endpoint_text(peer), "port", port);
            auto executor = socket.get_executor();
            spawn_task(executor,
                       relay_public(std::move(socket), std::move(*slot), agent_id, service, key),
                       target, "tcp tunnel connection");
            continue;
        }
        if (listener->released) co_return;
        if (ec == asio::error::operation_aborted) {  // the server is shutting down
            boost::system::error_code ignored;
            listener->acceptor.close(ignored);
            co_return;
        }
        const auto failure = accept_failure(ec);
        if (failure == AcceptFailure::connection) continue;  // that connection only
        if (failure == AcceptFailure::resources) {
            log::error(target, "accept error: " + ec.message(), "port", port);
            asio::steady_timer pause(listener->acceptor.get_executor(), std::chrono::seconds(1));
            co_await pause.async_wait(no_throw);
            continue;
        }
        log::warn(target, "tcp tunnel accept error: " + ec.message(), "port", port);
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        co_return;
    }
}

// Removes the port's entry when `owns` accepts it, and stops its listener.
template <class Owns>
void release_port(std::uint16_t port, Owns&& owns) {
    std::shared_ptr<TunnelListener> listener;
    const std::string key = port_key(port);
    tunnel_table().write(key, [&](auto& map) {
        auto it = map.find(key);
        if (it == map.end() || !owns(it->second)) return;
        listener = std::move(it->second.listener);
        map.erase(it);
    });
    if (!listener) return;
    listener->stop(listener);
    metrics_global().tcp_tunnels.fetch_sub(1);
    log::debug(target, "tcp tunnel released", "port", port);
}

}  // namespace

Result<tcp::acceptor> bind_tunnel_port(const asio::any_io_executor& executor, std::uint16_t port) {
    return bind_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
}

Result<std::uint16_t> open_tcp_tunnel(tcp::acceptor listener, std::string agent_id,
                                      std::string service, std::uint64_t owner) {
    boost::system::error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) return fail(ec.message());
    const std::uint16_t port = local.port();
    auto io = listener.get_executor();
    auto strand = asio::make_strand(io);
    auto handle = listener.release(ec);
    if (ec) return fail(ec.message());
    tcp::acceptor homed(strand);
    homed.assign(local.protocol(), handle, ec);
    if (ec) {
        ::close(handle);
        return fail(ec.message());
    }
    auto shared = std::make_shared<TunnelListener>(std::move(homed));

    const std::string key = port_key(port);
    const bool inserted = tunnel_table().write(key, [&](auto& map) {
        return map.try_emplace(key, TcpTunnelEntry{agent_id, service, owner, shared}).second;
    });
    if (!inserted) {
        shared->acceptor.close(ec);
        return fail("port " + key + " already has a tcp tunnel");
    }
    metrics_global().tcp_tunnels.fetch_add(1);
    spawn_task(strand, tcp_accept_loop(shared, io, std::move(agent_id), std::move(service), port),
               target, "tcp tunnel accept loop");
    return port;
}

bool has_tcp_tunnel(std::uint16_t port) {
    const std::string key = port_key(port);
    return tunnel_table().read(key, [&](const auto& map) { return map.contains(key); });
}

std::size_t count_agent_tcp_tunnels(std::string_view agent_id) {
    std::size_t count = 0;
    tunnel_table().read_each_shard([&](const auto& map) {
        for (const auto& [port, entry] : map)
            count += entry.agent_id == agent_id;
    });
    return count;
}

std::vector<TcpTunnelRow> list_tcp_tunnels() {
    std::vector<TcpTunnelRow> rows;
    tunnel_table().read_each_shard([&](const auto& map) {
        for (const auto& [port, entry] : map)
            rows.push_back({*parse_tcp_key(port), entry.agent_id, entry.target, entry.owner});
    });
    return rows;
}

std::optional<std::uint16_t> parse_tcp_key(std::string_view key) {
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
    if (ec != std::errc() || end != key.data() + key.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

void release_tcp_tunnel(std::string_view key, std::uint64_t owner) {
    auto port = parse_tcp_key(key);
    if (!port) {
        log::warn(target, "tunnel_close with a non-numeric tcp key", "key", key);
        return;
    }
    release_port(*port, [&](const TcpTunnelEntry& entry) { return entry.owner == owner; });
}

void release_session_tcp_tunnels(std::string_view agent_id, std::uint64_t owner) {
    std::vector<std::uint16_t> ports;
    tunnel_table().read_each_shard([&](const auto& map) {
        for (const auto& [port, entry] : map)
            if (entry.agent_id == agent_id && entry.owner == owner)
                ports.push_back(*parse_tcp_key(port));
    });
    for (auto port : ports)
        release_port(port, [&](const TcpTunnelEntry& entry) {
            return entry.agent_id == agent_id && entry.owner == owner;
        });
}

void release_all_tcp_tunnels() {
    std::vector<std::shared_ptr<TunnelListener>> listeners;
    tunnel_table().write_each_shard([&](auto& map) {
        for (auto& [port, entry] : map)
            listeners.push_back(std::move(entry.listener));
        map.clear();
        return false;
    });
    for (auto& listener : listeners)
        listener->stop(listener);
}

}  // namespace norvik::server

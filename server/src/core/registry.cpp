#include "norvik/server/core/registry.hpp"

#include <algorithm>
#include <utility>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/sharded_map.hpp"

namespace norvik::server {

class Registry {
  public:
    ShardedMap<AgentEntry> agents;
    ShardedMap<HttpRoute> routes;
    ShardedMap<DataConnEntry> data;
};

namespace {

constexpr std::string_view target = "norvik_server::registry";

// Removes the agent's data connection when it still carries `seq`; the removed handle is
// returned so that it is closed and dropped outside the shard lock.
DataSessionSender take_data_connection(Registry& registry, std::string_view agent_id,
                                       std::uint64_t seq) {
    return registry.data.write(agent_id, [&](auto& map) -> DataSessionSender {
        auto it = map.find(agent_id);
        if (it == map.end() || it->second.seq != seq)
            return nullptr;
        DataSessionSender sender = std::move(it->second.sender);
        map.erase(it);
        return sender;
    });
}

std::optional<std::uint64_t> data_connection_seq(const Registry& registry,
                                                 std::string_view agent_id) {
    return registry.data.read(agent_id, [&](const auto& map) -> std::optional<std::uint64_t> {
        auto it = map.find(agent_id);
        if (it == map.end())
            return std::nullopt;
        return it->second.seq;
    });
}

}  // namespace

std::shared_ptr<Registry> new_registry() {
    return std::make_shared<Registry>();
}

void register_agent(Registry& registry, std::string_view agent_id, std::uint64_t conn_id) {
    AgentEntry entry{std::string(agent_id), std::chrono::steady_clock::now(), conn_id};
    bool added = registry.agents.write(agent_id, [&](auto& map) {
        return map.insert_or_assign(std::string(agent_id), std::move(entry)).second;
    });
    if (added)
        metrics_global().agents_online.fetch_add(1);
    log::debug(target, "agent registered", "agent_id", agent_id);
}

void unregister_agent(Registry& registry, std::string_view agent_id, std::uint64_t conn_id) {
    // Read before the entry goes: a data connection set after this point by a newer session
    // carries a larger seq and is left alone.
    std::optional<std::uint64_t> data_seq = data_connection_seq(registry, agent_id);

    enum class Outcome { stale, removed, absent };
    Outcome outcome = registry.agents.write(agent_id, [&](auto& map) {
        auto it = map.find(agent_id);
        if (it == map.end())
            return Outcome::absent;
        if (it->second.conn_id != conn_id)
            return Outcome::stale;
        map.erase(it);
        return Outcome::removed;
    });
    if (outcome == Outcome::stale) {
        log::debug(target, "stale connection teardown ignored", "agent_id", agent_id, "conn_id",
                   conn_id);
        return;
    }
    if (outcome == Outcome::removed)
        metrics_global().agents_online.fetch_sub(1);

    if (data_seq) {
        if (DataSessionSender sender = take_data_connection(registry, agent_id, *data_seq)) {
            sender->request_close();
        }
    }

    // Routes of older sessions of this agent go too; a newer session's routes stay.
    std::uint64_t removed_routes = 0;
    registry.routes.write_each_shard([&](auto& map) {
        removed_routes += std::erase_if(map, [&](const auto& item) {
            return item.second.agent_id == agent_id && item.second.conn_id <= conn_id;
        });
        return false;
    });
    if (removed_routes != 0)
        metrics_global().http_tunnels.fetch_sub(removed_routes);

    // Both ends of the agent's control session tear it down: the first one says so.
    if (outcome == Outcome::removed)
        log::debug(target, "agent unregistered", "agent_id", agent_id);
}

std::vector<AgentEntry> list_agents(const Registry& registry) {
    std::vector<AgentEntry> out;
    registry.agents.read_each_shard([&](const auto& map) {
        for (const auto& [key, entry] : map)
            out.push_back(entry);
    });
    return out;
}

std::vector<std::string> http_routes_of(const Registry& registry, std::string_view agent_id) {
    std::vector<std::string> out;
    registry.routes.read_each_shard([&](const auto& map) {
        for (const auto& [sub_domain, route] : map) {
            if (route.agent_id == agent_id)
                out.push_back(sub_domain);
        }
    });
    std::stable_sort(out.begin(), out.end());
    return out;
}

bool register_http_tunnel(Registry& registry, std::string_view sub_domain, HttpRoute route) {
    enum class Outcome { inserted, taken_over, refused };
    Outcome outcome = registry.routes.write(sub_domain, [&](auto& map) {
        auto it = map.find(sub_domain);
        if (it == map.end()) {
            map.emplace(std::string(sub_domain), std::move(route));
            return Outcome::inserted;
        }
        if (it->second.agent_id != route.agent_id)
            return Outcome::refused;
        it->second.target = std::move(route.target);
        it->second.conn_id = route.conn_id;
        return Outcome::taken_over;
    });
    if (outcome == Outcome::inserted)
        metrics_global().http_tunnels.fetch_add(1);
    return outcome != Outcome::refused;
}

void unregister_http_tunnel(Registry& registry, std::string_view sub_domain,
                            std::uint64_t conn_id) {
    bool removed = registry.routes.write(sub_domain, [&](auto& map) {
        auto it = map.find(sub_domain);
        if (it == map.end() || it->second.conn_id != conn_id)
            return false;
        map.erase(it);
        return true;
    });
    if (removed)
        metrics_global().http_tunnels.fetch_sub(1);
}

std::optional<HttpRoute> lookup_http_tunnel(const Registry& registry, std::string_view sub_domain) {
    return registry.routes.read(sub_domain, [&](const auto& map) -> std::optional<HttpRoute> {
        auto it = map.find(sub_domain);
        if (it == map.end())
            return std::nullopt;
        return it->second;
    });
}

std::vector<HttpRouteRow> list_http_routes(const Registry& registry) {
    std::vector<HttpRouteRow> out;
    registry.routes.read_each_shard([&](const auto& map) {
        for (const auto& [sub_domain, route] : map) {
            out.push_back({sub_domain, route.agent_id, route.target, route.conn_id});
        }
    });
    return out;
}

void set_data_connection(Registry& registry, std::string_view agent_id, std::uint64_t seq,
                         DataSessionSender sender) {
    // Whichever handle loses is released after the lock: dropping the last handle closes a
    // queue, which must not run under the shard lock.
    DataSessionSender loser = registry.data.write(agent_id, [&](auto& map) {
        auto it = map.find(agent_id);
        if (it == map.end()) {
            map.emplace(std::string(agent_id), DataConnEntry{std::move(sender), seq});
            return DataSessionSender{};
        }
        if (it->second.seq >= seq)
            return std::move(sender);
        DataSessionSender old = std::exchange(it->second.sender, std::move(sender));
        it->second.seq = seq;
        return old;
    });
}

bool has_data_connection(const Registry& registry, std::string_view agent_id) {
    return registry.data.read(agent_id, [&](const auto& map) { return map.contains(agent_id); });
}

DataSessionSender data_connection_sender(const Registry& registry, std::string_view agent_id) {
    return registry.data.read(agent_id, [&](const auto& map) -> DataSessionSender {
        auto it = map.find(agent_id);
        if (it == map.end())
            return nullptr;
        return it->second.sender;
    });
}

void drop_data_connection(Registry& registry, std::uint64_t seq) {
    DataSessionSender dropped;
    registry.data.write_each_shard([&](auto& map) {
        auto it = std::find_if(map.begin(), map.end(),
                               [&](const auto& item) { return item.second.seq == seq; });
        if (it == map.end())
            return false;
        dropped = std::move(it->second.sender);
        map.erase(it);
        return true;
    });
}

}  // namespace norvik::server

// The agent registry: which agents are connected (control channel), which host-routed HTTP
// tunnels they own, and which data connection reaches each of them (data plane). The ingress
// looks hosts and data connections up here; the dashboard lists agents and routes. One registry
// lives in the process-wide state (global_registry); every operation takes it first, copies what
// it hands out, and holds at most one shard lock, never across a co_await.
//
// The registry moves the metrics counters agents_online and http_tunnels, so metrics_global must
// be set before it is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::server {

// The queue through which other tasks ask one agent's data session to open streams. The data
// plane derives its queue from this; the registry only holds and hands out shared handles, and
// the queue closes when the last handle is dropped.
class DataSessionQueue {
  public:
    virtual ~DataSessionQueue() = default;
    // Asks the data session to end, without waiting (a full or closed queue ignores it). Called
    // when the agent's control session is torn down.
    virtual void request_close() {}
};
using DataSessionSender = std::shared_ptr<DataSessionQueue>;

struct AgentEntry {
    std::string agent_id;
    std::chrono::steady_clock::time_point connected_at;
    std::uint64_t conn_id = 0;
};

struct HttpRoute {
    std::string agent_id;
    std::string target;  // the agent-side service, as named when publishing
    std::uint64_t conn_id = 0;

    bool operator==(const HttpRoute&) const = default;
};

struct HttpRouteRow {
    std::string sub_domain;
    std::string agent_id;
    std::string target;
    std::uint64_t conn_id = 0;
};

struct DataConnEntry {
    DataSessionSender sender;
    std::uint64_t seq = 0;  // larger is newer
};

class Registry;

std::shared_ptr<Registry> new_registry();

// Inserts or replaces the agent's entry; agents_online rises only for a new agent id.
void register_agent(Registry& registry, std::string_view agent_id, std::uint64_t conn_id);
// Ends a control session. Ignored (logged as stale) when the agent's entry belongs to another
// conn_id. Otherwise removes the entry (check and removal are one step), the agent's data
// connection (asking it to close) and its HTTP routes. Routes published by a newer control
// session of the same agent (larger conn_id) survive.
void unregister_agent(Registry& registry, std::string_view agent_id, std::uint64_t conn_id);
std::vector<AgentEntry> list_agents(const Registry& registry);
// The agent's sub-domains, ascending by byte order.
std::vector<std::string> http_routes_of(const Registry& registry, std::string_view agent_id);

// True when the sub-domain is now the route's agent's (new, or taken over by the same agent
// with the new target and conn_id); false when another agent holds it.
bool register_http_tunnel(Registry& registry, std::string_view sub_domain, HttpRoute route);
// Removes the route only when it still carries conn_id.
void unregister_http_tunnel(Registry& registry, std::string_view sub_domain, std::uint64_t conn_id);
std::optional<HttpRoute> lookup_http_tunnel(const Registry& registry, std::string_view sub_domain);
std::vector<HttpRouteRow> list_http_routes(const Registry& registry);

// Keeps the entry with the larger seq; the losing handle is dropped.
void set_data_connection(Registry& registry, std::string_view agent_id, std::uint64_t seq,
                         DataSessionSender sender);
bool has_data_connection(const Registry& registry, std::string_view agent_id);
// A new handle on the agent's stored queue, or nullptr when it has no data connection.
DataSessionSender data_connection_sender(const Registry& registry, std::string_view agent_id);
// Removes the entry carrying seq, if any; an entry replaced by a newer connection stays.
void drop_data_connection(Registry& registry, std::uint64_t seq);

}  // namespace norvik::server

#include "norvik/server/core/metrics.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "norvik/server/core/once_slot.hpp"

namespace norvik::server {
namespace {

constinit OnceSlot<std::unique_ptr<Metrics>> metrics_slot;

struct Gauge {
    std::string_view name;
    std::string_view help;
    std::atomic<std::uint64_t> Metrics::*counter;
};

constexpr Gauge gauges[] = {
    {"agents_online", "Currently connected agents", &Metrics::agents_online},
    {"active_connections", "Live public connections being pumped", &Metrics::active_connections},
    {"http_tunnels", "Host-routed http tunnels", &Metrics::http_tunnels},
    {"tcp_tunnels", "Raw-TCP tunnels", &Metrics::tcp_tunnels},
};

// Label values in the text format escape backslash, double quote and line feed.
void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

std::string to_json(const MetricsSnapshot& s) {
    return fmt::format(
        "{{\"agents_online\":{},\"active_connections\":{},\"http_tunnels\":{},"
        "\"tcp_tunnels\":{},\"requests_total\":{},\"traffic_in_bytes\":{},"
        "\"traffic_out_bytes\":{}}}",
        s.agents_online, s.active_connections, s.http_tunnels, s.tcp_tunnels, s.requests_total,
        s.traffic_in_bytes, s.traffic_out_bytes);
}

void Metrics::record_traffic(std::string_view key, std::uint64_t in_bytes,
                             std::uint64_t out_bytes) {
    std::string owned(key);
    traffic_.write(owned, [&](auto& map) {
        auto it = map.find(owned);
        if (it == map.end())
            it = map.try_emplace(std::move(owned)).first;
        if (in_bytes != 0)
            it->second.in_bytes.fetch_add(in_bytes);
        if (out_bytes != 0)
            it->second.out_bytes.fetch_add(out_bytes);
    });
}

std::optional<TunnelTraffic> Metrics::tunnel_traffic(std::string_view key) const {
    return traffic_.read(key, [&](const auto& map) -> std::optional<TunnelTraffic> {
        auto it = map.find(key);
        if (it == map.end())
            return std::nullopt;
        return TunnelTraffic{it->second.in_bytes.load(), it->second.out_bytes.load()};
    });
}

MetricsSnapshot Metrics::snapshot() const {
    MetricsSnapshot s;
    traffic_.read_each_shard([&](const auto& map) {
        for (const auto& [key, counters] : map) {
            s.traffic_in_bytes += counters.in_bytes.load();
            s.traffic_out_bytes += counters.out_bytes.load();
        }
    });
    s.agents_online = agents_online.load();
    s.active_connections = active_connections.load();
    s.http_tunnels = http_tunnels.load();
    s.tcp_tunnels = tcp_tunnels.load();
    s.requests_total = requests_total.load();
    return s;
}

std::string Metrics::prometheus_text() const {
    std::string out;
    for (const Gauge& g : gauges) {
        fmt::format_to(std::back_inserter(out),
                       "# HELP norvik_{0} {1}\n# TYPE norvik_{0} gauge\nnorvik_{0} {2}\n", g.name,
                       g.help, (this->*g.counter).load());
    }
    fmt::format_to(std::back_inserter(out),
                   "# HELP norvik_requests_total Cumulative HTTP requests seen at the ingress\n"
                   "# TYPE norvik_requests_total counter\nnorvik_requests_total {}\n",
                   requests_total.load());

    // One walk fixes the entry order for both families. Entries are never removed and their
    // nodes never move, so the counters stay valid after the shard lock is released and each
    // value is loaded when its line is written.
    std::vector<std::pair<std::string, const Counters*>> entries;
    traffic_.read_each_shard([&](const auto& map) {
        for (const auto& [key, counters] : map)
            entries.emplace_back(key, &counters);
    });
    if (entries.empty())
        return out;

    struct Family {
        std::string_view name;
        std::string_view help;
        std::atomic<std::uint64_t> Counters::*counter;
    };
    const Family families[] = {
        {"traffic_in_bytes", "Bytes received from public", &Counters::in_bytes},
        {"traffic_out_bytes", "Bytes sent to public", &Counters::out_bytes},
    };
    for (const Family& f : families) {
        fmt::format_to(std::back_inserter(out),
                       "# HELP norvik_{0} {1}\n# TYPE norvik_{0} counter\n", f.name, f.help);
        for (const auto& [key, counters] : entries) {
            fmt::format_to(std::back_inserter(out), "norvik_{}{{tunnel=\"", f.name);
            append_label_value(out, key);
            fmt::format_to(std::back_inserter(out), "\"}} {}\n", (counters->*f.counter).load());
        }
    }
    return out;
}

void init_metrics() {
    metrics_slot.set(std::make_unique<Metrics>());
}

Metrics& metrics_global() {
    return *metrics_slot.require("metrics not initialized");
}

void record_traffic(std::string_view key, std::uint64_t in_bytes, std::uint64_t out_bytes) {
    metrics_global().record_traffic(key, in_bytes, out_bytes);
}
std::optional<TunnelTraffic> tunnel_traffic(std::string_view key) {
    return metrics_global().tunnel_traffic(key);
}
void count_request() {
    metrics_global().requests_total.fetch_add(1);
}
void connection_opened() {
    metrics_global().active_connections.fetch_add(1);
}
void connection_closed() {
    metrics_global().active_connections.fetch_sub(1);
}
MetricsSnapshot metrics_snapshot() {
    return metrics_global().snapshot();
}
std::string prometheus_text() {
    return metrics_global().prometheus_text();
}

}  // namespace norvik::server

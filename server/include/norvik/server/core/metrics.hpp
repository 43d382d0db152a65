// Process-wide metrics: five counters and the per-tunnel traffic table, moved by the registry,
// the control channel, the data plane and the ingress, and read by the dashboard as a snapshot
// (GET /api/metrics) and as Prometheus text (GET /api/metrics/prometheus). The serve path calls
// init_metrics once before any listener starts; every other function reads the record through
// metrics_global, which throws std::logic_error("metrics not initialized") before that.
//
// Tunnel keys: "http:" + sub-domain, "tcp:" + port in decimal, "p2p:" + service name.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/server/core/sharded_map.hpp"

namespace norvik::server {

struct MetricsSnapshot {
    std::uint64_t agents_online = 0;
    std::uint64_t active_connections = 0;
    std::uint64_t http_tunnels = 0;
    std::uint64_t tcp_tunnels = 0;
    std::uint64_t requests_total = 0;
    std::uint64_t traffic_in_bytes = 0;
    std::uint64_t traffic_out_bytes = 0;

    bool operator==(const MetricsSnapshot&) const = default;
};

// Compact JSON object with the seven keys in declaration order.
std::string to_json(const MetricsSnapshot& snapshot);

struct TunnelTraffic {
    std::uint64_t in_bytes = 0;
    std::uint64_t out_bytes = 0;

    bool operator==(const TunnelTraffic&) const = default;
};

class Metrics {
  public:
    // Independent counters; every move is one atomic add or subtract (wrapping modulo 2^64).
    // The registry moves agents_online and http_tunnels; the control channel and the TCP
    // listener move tcp_tunnels directly (metrics_global().tcp_tunnels.fetch_add(1)).
    std::atomic<std::uint64_t> agents_online{0};
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> http_tunnels{0};
    std::atomic<std::uint64_t> tcp_tunnels{0};
    std::atomic<std::uint64_t> requests_total{0};

    // Adds both amounts to the key's entry, creating it at zero when missing (also when both
    // amounts are 0). Entries are never removed.
    void record_traffic(std::string_view key, std::uint64_t in_bytes, std::uint64_t out_bytes);
    std::optional<TunnelTraffic> tunnel_traffic(std::string_view key) const;
    MetricsSnapshot snapshot() const;
    // The Prometheus text exposition; label values escaped as the format requires.
    std::string prometheus_text() const;

  private:
    struct Counters {
        std::atomic<std::uint64_t> in_bytes{0};
        std::atomic<std::uint64_t> out_bytes{0};
    };
    ShardedMap<Counters> traffic_;
};

// Creates the record once; a second call keeps the first record.
void init_metrics();
Metrics& metrics_global();

void record_traffic(std::string_view key, std::uint64_t in_bytes, std::uint64_t out_bytes);
// The two counters of one key, or none when nothing was counted under it.
std::optional<TunnelTraffic> tunnel_traffic(std::string_view key);
void count_request();
void connection_opened();
void connection_closed();
MetricsSnapshot metrics_snapshot();
std::string prometheus_text();

}  // namespace norvik::server

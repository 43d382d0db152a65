// The dashboard: the read-only HTTP API of a running server (agents, tunnels, metrics as JSON
// and as Prometheus text, the instance record) and the embedded web files, all on the control
// listener. The serve path merges dashboard_routes() into the control port's router; the
// command-line client and the desktop shell read these records back.
//
// Every dashboard route answers only peers on this host: a loopback peer, or a peer whose
// address is the listener's own. Anyone else gets 403.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "norvik/server/admin/assets.hpp"
#include "norvik/server/core/http.hpp"
#include "norvik/server/core/socket_addr.hpp"
#include "norvik/server/core/version.hpp"

namespace norvik::server {

class Registry;
class Metrics;

// One connected agent (GET /api/clients).
struct ClientRow {
    std::string agent_id;
    std::string sub_domain;  // its HTTP sub-domains, ascending, joined with ", "
    std::uint64_t online_secs = 0;

    bool operator==(const ClientRow&) const = default;
};

// One live tunnel (GET /api/tunnels).
struct TunnelRow {
    std::string name;    // HTTP: the sub-domain; TCP: "tcp:" + port
    std::string type;    // "http" or "tcp"
    std::string remote;  // HTTP: the sub-domain; TCP: the port
    std::string status;  // "online"
    std::uint64_t in_bytes = 0;
    std::uint64_t out_bytes = 0;

    bool operator==(const TunnelRow&) const = default;
};

struct TunnelsResponse {
    std::vector<TunnelRow> tunnels;  // HTTP tunnels first, then TCP tunnels

    bool operator==(const TunnelsResponse&) const = default;
};

// The identity of the running server (GET /api/instance); clients recognise it by `app`.
struct Instance {
    std::string app;
    std::string version;
    std::uint32_t pid = 0;
    std::string control_addr;   // as configured, wildcard included
    std::string dashboard_url;  // "http://" + dashboard_address(control_addr)
    std::uint64_t uptime_secs = 0;
    std::uint64_t started_unix = 0;

    bool operator==(const Instance&) const = default;
};

inline constexpr std::string_view instance_app_name = program_name;

// Compact JSON, members in declaration order. Texts escape only '"', '\' and the characters
// below 0x20; everything else, non-ASCII included, is written as it is.
std::string to_json(const std::vector<ClientRow>& rows);
std::string to_json(const TunnelsResponse& response);
std::string to_json(const Instance& instance);

// The address a browser on this host uses: a wildcard IP (0.0.0.0, ::) becomes the loopback
// address of its family, the port stays. "127.0.0.1:9009", "[::1]:9009".
std::string dashboard_address(const SocketAddr& control_addr);

// One row per agent of list_agents, online_secs counted up to `now`.
std::vector<ClientRow> client_rows(const Registry& registry,
                                   std::chrono::steady_clock::time_point now);
// The HTTP routes, then one row per TCP tunnel port, with their traffic from `metrics`.
TunnelsResponse tunnel_rows(const Registry& registry, const Metrics& metrics,
                            const std::vector<std::uint16_t>& tcp_ports);
// Unset start values give 0 for uptime_secs and started_unix.
Instance instance_record(const SocketAddr& control_addr,
                         std::optional<std::chrono::steady_clock::time_point> start_instant,
                         std::optional<std::uint64_t> start_unix,
                         std::chrono::steady_clock::time_point now);

// The ports of the TCP tunnel table, in its iteration order. The serve path installs its listing
// when it fills the process state; until then (and after an empty function) the tunnel list has
// no TCP rows. May be replaced at any time.
using TcpTunnelPorts = std::function<std::vector<std::uint16_t>()>;
void set_tcp_tunnel_ports(TcpTunnelPorts ports);

// True for a loopback peer (IPv4-mapped forms included) and for a peer whose address equals
// the local end's: both are this host.
bool is_same_host(const tcp::endpoint& remote, const tcp::endpoint& local);

// True for a Host value (port optional) that names this host without a name lookup: an IP
// literal (IPv6 in brackets) or "localhost" in any case. The dashboard answers only such
// requests, so that a web page whose name resolves to this host cannot read it.
bool is_local_host_name(std::string_view host);

// The Content-Security-Policy of every dashboard reply.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The paths of the web UI's views besides "/", answered with the page itself.
inline constexpr std::string_view page_view_paths[] = {"/clients", "/tunnels"};

// GET /api/clients, /api/tunnels, /api/metrics, /api/metrics/prometheus, /api/instance, "/",
// the views' paths and the catch-all for the web files of `assets`. The handlers read the
// process-wide state afresh on every request.
Router dashboard_routes(AssetTable assets = embedded_assets());

}  // namespace norvik::server

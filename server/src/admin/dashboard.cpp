/*
 * Serves the dashboard: JSON about clients, tunnels, metrics and this instance, a Prometheus text
 * page, and the web files. Each route is wrapped so that a request first passes the same-host
 * check, then reaches its handler, and the reply gets the page policy on its way out. API handlers
 * gather global state anew on each request, turn it into plain row structs and write those with
 * the JSON writer. The one state kept here is the source of TCP tunnel ports, guarded by a mutex;
 * until one is set, the listing holds HTTP tunnels only.
 */
#include "norvik/server/admin/dashboard.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "norvik/protocol/json.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"

namespace norvik::server {
namespace {

// The same text as the program's --version.
constexpr std::string_view forbidden_text = "forbidden: the dashboard answers only on this host";

// ---- compact JSON ----

using protocol::json::Writer;

// The sub_domain field can hold several names in one string, because client_rows joins all HTTP
// routes of the agent.
void write_row(Writer& out, const ClientRow& row) {
    out.begin_object();
    out.key("agent_id");
    out.string(row.agent_id);
    out.key("sub_domain");
    out.string(row.sub_domain);
    out.key("online_secs");
    out.number(row.online_secs);
    out.end_object();
}

void write_row(Writer& out, const TunnelRow& row) {
    out.begin_object();
    out.key("name");
    out.string(row.name);
    out.key("type");
    out.string(row.type);
    out.key("remote");
    out.string(row.remote);
    out.key("status");
    out.string(row.status);
    out.key("in_bytes");
    out.number(row.in_bytes);
    out.key("out_bytes");
    out.number(row.out_bytes);
    out.end_object();
}

// Row picks the write_row overload. A new row type needs its overload declared above this
// template, since one added further down in this unnamed namespace would not be found. No rows
// give an empty array.
template <class Row>
void write_array(Writer& out, const std::vector<Row>& rows) {
    out.begin_array();
    for (const auto& row : rows)
        write_row(out, row);
    out.end_array();
}

// ---- rows ----

std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point to) {
    // Without this check a start later than `to` would give a negative count, which the cast to
    // unsigned turns into a huge number. Fractions are cut off: 1999 ms counts as 1 second.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

TunnelRow tunnel_row(std::string name, std::string_view type, std::string remote,
                     const std::string& key, const Metrics& metrics) {
    // A tunnel for which the metrics hold no entry still gets its row, with the values of a
    // default TunnelTraffic.
    auto traffic = metrics.tunnel_traffic(key).value_or(TunnelTraffic{});
    return {.name = std::move(name),
            .type = std::string(type),
            .remote = std::move(remote),
            .status = "online",
            .in_bytes = traffic.in_bytes,
            .out_bytes = traffic.out_bytes};
}

// ---- the TCP tunnel listing ----

std::mutex tcp_ports_mutex;
// Read and replaced only under tcp_ports_mutex; empty until set_tcp_tunnel_ports is called.
TcpTunnelPorts tcp_ports_source;

std::vector<std::uint16_t> current_tcp_ports() {
    TcpTunnelPorts source;
    {
        // The lock covers only the copy. The source runs after it is released, so it may take
        // locks of its own or even call set_tcp_tunnel_ports without a deadlock. In turn, a source
        // that has just been replaced may still be running in another thread.
        std::lock_guard lock(tcp_ports_mutex);
        source = tcp_ports_source;
    }
    return source ? source() : std::vector<std::uint16_t>{};
}

// ---- routes ----

asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// ":" and one to five digits.
bool is_port_suffix(std::string_view text) {
    if (text.size() < 2 || text.size() > 6 || text.front() != ':') return false;
    for (char c : text.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

HttpHandler same_host_only(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& request) {
        const auto host = request.host();
        // Both tests must hold. The addresses show where the connection comes from; the host shows
        // which name the browser used, so a foreign domain that resolves to this machine is
        // refused even from a local browser. A request without a host is judged by its addresses
        // alone.
        if (!is_same_host(request.remote, request.local) || (host && !is_local_host_name(*host)))
            return HttpResponse::text(http::status::forbidden, std::string(forbidden_text));
        return handler(request);
    };
}

// Every dashboard reply, the page and its API alike, carries the page's policy: its own files
// only (no inline script or style, nothing from another origin), and never inside a frame.
HttpHandler with_page_policy(HttpHandler handler) {
    return [handler = std::move(handler)](const HttpRequest& request) {
        HttpResponse response = handler(request);
        // The header is appended, not replaced, so a handler wrapped here must not set one of its
        // own.
        response.headers.emplace_back("Content-Security-Policy",
                                      std::string(content_security_policy));
        return response;
    };
}

// The policy wrapper is the outer one, so that the 403 reply of the host check carries the header
// too.
HttpHandler dashboard_route(HttpHandler handler) {
    return with_page_policy(same_host_only(std::move(handler)));
}

HttpResponse to_http_response(AssetResponse asset) {
    HttpResponse out;
    out.status = static_cast<http::status>(asset.status);
    for (auto [name, value] : asset.headers)
        out.headers.emplace_back(std::string(name), std::string(value));
    // The body is a variant, and whichever alternative it holds is moved into the reply. This
    // function owns `asset`, so nothing else sees the emptied body.
    std::visit([&](auto& body) { out.body = std::move(body); }, asset.body);
    return out;
}

HttpResponse web_file(const HttpRequest& request, AssetTable assets) {
    return to_http_response(serve_web_request(request.origin_target(), assets));
}

}  // namespace

// Yields a bare array, unlike the tunnel list, which is wrapped in an object.
std::string to_json(const std::vector<ClientRow>& rows) {
    Writer out;
    write_array(out, rows);
    return out.take();
}

std::string to_json(const TunnelsResponse& response) {
    Writer out;
    out.begin_object();
    out.key("tunnels");
    write_array(out, response.tunnels);
    out.end_object();
    return out.take();
}

std::string to_json(const Instance& instance) {
    Writer out;
    out.begin_object();
    out.key("app");
    out.string(instance.app);
    out.key("version");
    out.string(instance.version);
    out.key("pid");
    out.number(instance.pid);
    out.key("control_addr");
    out.string(instance.control_addr);
    out.key("dashboard_url");
    out.string(instance.dashboard_url);
    out.key("uptime_secs");
    out.number(instance.uptime_secs);
    out.key("started_unix");
    out.number(instance.started_unix);
    out.end_object();
    return out.take();
}

std::string dashboard_address(const SocketAddr& control_addr) {
    const auto& bytes = control_addr.bytes();
    // An IPv4 address fills just the first four bytes, so only those decide whether it is a
    // wildcard.
    const std::size_t ip_size = control_addr.is_v6() ? 16 : 4;
    bool wildcard = true;
    for (std::size_t i = 0; i < ip_size; ++i)
        wildcard = wildcard && bytes[i] == 0;
    if (!wildcard) {
        // An address without its flow label and scope: the URL is for a browser.
        if (!control_addr.is_v6()) return control_addr.to_string();
        asio::ip::address_v6::bytes_type v6{};
        std::copy_n(bytes.begin(), 16, v6.begin());
        return "[" + asio::ip::address_v6(v6).to_string() +
               "]:" + std::to_string(control_addr.port());
    }
    auto port = std::to_string(control_addr.port());
    return control_addr.is_v6() ? "[::1]:" + port : "127.0.0.1:" + port;
}

std::vector<ClientRow> client_rows(const Registry& registry,
                                   std::chrono::steady_clock::time_point now) {
    std::vector<ClientRow> rows;
    for (auto& agent : list_agents(registry)) {
        // The routes must be looked up before the next statement moves agent_id away.
        auto sub_domain = join(http_routes_of(registry, agent.agent_id), ", ");
        rows.push_back({std::move(agent.agent_id), std::move(sub_domain),
                        whole_seconds_between(agent.connected_at, now)});
    }
    return rows;
}

// Lists HTTP routes first, then TCP ports. The keys must match those under which the metrics count
// traffic, or the rows lose their byte counts. Port 2222 gives the name and key "tcp:2222" and the
// remote "2222".
TunnelsResponse tunnel_rows(const Registry& registry, const Metrics& metrics,
                            const std::vector<std::uint16_t>& tcp_ports) {
    TunnelsResponse response;
    for (auto& route : list_http_routes(registry)) {
        auto key = "http:" + route.sub_domain;
        response.tunnels.push_back(
            tunnel_row(route.sub_domain, "http", route.sub_domain, key, metrics));
    }
    for (auto port : tcp_ports) {
        auto key = "tcp:" + std::to_string(port);
        response.tunnels.push_back(tunnel_row(key, "tcp", std::to_string(port), key, metrics));
    }
    return response;
}

// control_addr is reported as configured, wildcard included, while dashboard_url holds an address
// that can be opened. Uptime comes from the steady clock, so setting the system time does not
// shift it. A start that is not known is reported as 0 in either field.
Instance instance_record(const SocketAddr& control_addr,
                         std::optional<std::chrono::steady_clock::time_point> start_instant,
                         std::optional<std::uint64_t> start_unix,
                         std::chrono::steady_clock::time_point now) {
    return {
        .app = std::string(instance_app_name),
        .version = std::string(program_version),
        .pid = static_cast<std::uint32_t>(::getpid()),
        .control_addr = control_addr.to_string(),
        .dashboard_url = "http://" + dashboard_address(control_addr),
        .uptime_secs = start_instant ? whole_seconds_between(*start_instant, now) : 0,
        .started_unix = start_unix.value_or(0),
    };
}

// Takes effect from the next tunnel listing; an empty function makes that listing free of TCP rows
// again.
void set_tcp_tunnel_ports(TcpTunnelPorts ports) {
    std::lock_guard lock(tcp_ports_mutex);
    tcp_ports_source = std::move(ports);
}

// Accepts "localhost" in any case, an IPv4 literal or a bracketed IPv6 literal, each with an
// optional port. Literals need not be loopback: this checks only the form of the name, and
// is_same_host checks where the request comes from.
bool is_local_host_name(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:7000" the bracket closes at index 4, leaving "::1" as the address and ":7000"
        // as the rest. Anything but a port after the bracket is refused.
        const auto rest = name.substr(close + 1);
        if (!rest.empty() && !is_port_suffix(rest)) return false;
        boost::system::error_code ec;
        asio::ip::make_address_v6(name.substr(1, close - 1), ec);
        return !ec;
    }
    // An IPv6 address without brackets fails here or below: "::1" is split into ":" and the port
    // ":1", and ":" is no IPv4 address.
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) {
        if (!is_port_suffix(name.substr(colon))) return false;
        name = name.substr(0, colon);
    }
    // "localhost" has nine characters, so names of another length skip the lowercase copy.
    if (name.size() == 9) {
        std::string lower(name);
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "localhost") return true;
    }
    boost::system::error_code ec;
    asio::ip::make_address_v4(name, ec);
    return !ec;
}

// A program on this host that connects to one of the host's own outside addresses normally has
// that same address as its source, so an equal peer and local address count as local, as does a
// loopback peer. Ports play no part.
bool is_same_host(const tcp::endpoint& remote, const tcp::endpoint& local) {
    auto peer = unmapped(remote.address());
    return peer.is_loopback() || peer == unmapped(local.address());
}

// The handlers take the clock, registry, metrics and configuration when a request arrives, not
// when the router is built, so each reply shows the state of that moment.
Router dashboard_routes(AssetTable assets) {
    using clock = std::chrono::steady_clock;
    Router router;
    router.get("/api/clients", dashboard_route([](const HttpRequest&) {
                   return HttpResponse::json(to_json(client_rows(global_registry(), clock::now())));
               }));
    router.get("/api/tunnels", dashboard_route([](const HttpRequest&) {
                   return HttpResponse::json(to_json(
                       tunnel_rows(global_registry(), metrics_global(), current_tcp_ports())));
               }));
    router.get("/api/metrics", dashboard_route([](const HttpRequest&) {
                   return HttpResponse::json(to_json(metrics_snapshot()));
               }));
    router.get("/api/metrics/prometheus", dashboard_route([](const HttpRequest&) {
                   return HttpResponse::text(http::status::ok, prometheus_text());
               }));
    router.get("/api/instance", dashboard_route([](const HttpRequest&) {
                   return HttpResponse::json(
                       to_json(instance_record(global_config().control_addr, global_start_instant(),
                                               global_start_time(), clock::now())));
               }));
    auto web =
        dashboard_route([assets](const HttpRequest& request) { return web_file(request, assets); });
    router.get("/", web);
    router.get(std::string(catch_all_route), web);
    // The page's own views: a reload or a bookmark of one gets the page, which shows the view.
    auto page = dashboard_route(
        [assets](const HttpRequest&) { return to_http_response(serve_index(assets)); });
    // These paths name views, not files, so they get the index page whatever the path, instead of
    // a file lookup through web_file.
    for (auto path : page_view_paths)
        router.get(std::string(path), page);
    return router;
}

}  // namespace norvik::server

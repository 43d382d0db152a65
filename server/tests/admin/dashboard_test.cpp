#include "norvik/server/admin/dashboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/server/control/control.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"

namespace norvik::server {

// Built from tests/data/web by the same tool that embeds the front end.
AssetTable test_web_assets();

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

SocketAddr addr(std::string_view text) {
    auto parsed = SocketAddr::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SocketAddr::v4({0, 0, 0, 0}, 0));
}

tcp::endpoint endpoint(std::string_view ip, std::uint16_t port) {
    return {asio::ip::make_address(ip), port};
}

TEST(DashboardJson, RecordsAreCompactWithMembersInOrder) {
    struct Case {
        std::string json;
        std::string expected;
    };
    const Case cases[] = {
        {to_json(std::vector<ClientRow>{}), "[]"},
        {to_json(TunnelsResponse{}), R"({"tunnels":[]})"},
        {to_json(std::vector<ClientRow>{{"a1", "api, web", 59}, {"b2", "", 0}}),
         R"([{"agent_id":"a1","sub_domain":"api, web","online_secs":59},)"
         R"({"agent_id":"b2","sub_domain":"","online_secs":0}])"},
        {to_json(TunnelsResponse{{{"app", "http", "app", "online", 0, 18446744073709551615u},
                                  {"tcp:9009", "tcp", "9009", "online", 7, 0}}}),
         R"({"tunnels":[{"name":"app","type":"http","remote":"app","status":"online",)"
         R"("in_bytes":0,"out_bytes":18446744073709551615},)"
         R"({"name":"tcp:9009","type":"tcp","remote":"9009","status":"online",)"
         R"("in_bytes":7,"out_bytes":0}]})"},
        {to_json(Instance{"norvik-server", "0.2.0", 4294967295u, "[::]:9009", "http://[::1]:9009",
                          12, 1700000000}),
         R"({"app":"norvik-server","version":"0.2.0","pid":4294967295,"control_addr":"[::]:9009",)"
         R"("dashboard_url":"http://[::1]:9009","uptime_secs":12,"started_unix":1700000000})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.json, c.expected);
}

TEST(DashboardJson, TextEscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"say \"hi\"", R"(say \"hi\")"},
        {"back\\slash", R"(back\\slash)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {std::string("\x01\x1f\x00", 3), R"(\u0001\u001f\u0000)"},
        {"caf\xC3\xA9/\x7f", "caf\xC3\xA9/\x7f"},  // non-ASCII, slash and DEL unchanged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(std::vector<ClientRow>{{c.text, "", 0}}),
                  R"([{"agent_id":")" + c.escaped + R"(","sub_domain":"","online_secs":0}])");
    }
}

TEST(DashboardInstance, DashboardAddressReplacesOnlyTheWildcard) {
    struct Case {
        std::string control;
        std::string dashboard;
    };
    const Case cases[] = {
        {"0.0.0.0:9009", "127.0.0.1:9009"},         {"[::]:9009", "[::1]:9009"},
        {"192.168.1.20:9009", "192.168.1.20:9009"}, {"127.0.0.1:1", "127.0.0.1:1"},
        {"[fe80::1%3]:9009", "[fe80::1]:9009"},     {"[::1]:80", "[::1]:80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dashboard_address(addr(c.control)), c.dashboard) << c.control;
}

TEST(DashboardInstance, RecordFromTheStartValues) {
    auto now = steady::now();
    auto running = instance_record(addr("0.0.0.0:9009"), now - 59900ms, 1700000000, now);
    EXPECT_EQ(running, (Instance{"norvik-server", "0.2.0", static_cast<std::uint32_t>(::getpid()),
                                 "0.0.0.0:9009", "http://127.0.0.1:9009", 59, 1700000000}));

    auto unset = instance_record(addr("[::]:9"), std::nullopt, std::nullopt, now);
    EXPECT_EQ(unset.control_addr, "[::]:9");
    EXPECT_EQ(unset.dashboard_url, "http://[::1]:9");
    EXPECT_EQ(unset.uptime_secs, 0u);
    EXPECT_EQ(unset.started_unix, 0u);
}

class DashboardRows : public ::testing::Test {
  protected:
    void SetUp() override { init_metrics(); }  // the registry moves the global counters

    std::shared_ptr<Registry> registry_ = new_registry();
    Metrics metrics_;
};

TEST_F(DashboardRows, ClientsJoinTheirSubDomainsInByteOrder) {
    register_agent(*registry_, "a1", 1);
    register_agent(*registry_, "b2", 2);
    register_http_tunnel(*registry_, "web", {"a1", "w", 1});
    register_http_tunnel(*registry_, "api", {"a1", "a", 1});
    register_http_tunnel(*registry_, "Zed", {"a1", "z", 1});

    auto agents = list_agents(*registry_);
    auto latest = std::max_element(agents.begin(), agents.end(), [](auto& x, auto& y) {
                      return x.connected_at < y.connected_at;
                  })->connected_at;
    auto rows = client_rows(*registry_, latest + 59900ms);
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.agent_id < y.agent_id; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].sub_domain, "Zed, api, web");
    EXPECT_EQ(rows[1], (ClientRow{"b2", "", 59}));
    EXPECT_GE(rows[0].online_secs, 59u);

    // A clock reading before the registration counts as no time online.
    EXPECT_EQ(client_rows(*registry_, steady::time_point{})[0].online_secs, 0u);
}

TEST_F(DashboardRows, TunnelsListHttpRoutesThenTcpPortsWithTheirTraffic) {
    register_agent(*registry_, "a1", 1);
    register_http_tunnel(*registry_, "app", {"a1", "web", 1});
    register_http_tunnel(*registry_, "web", {"a1", "web", 1});
    metrics_.record_traffic("http:app", 10, 20);
    metrics_.record_traffic("tcp:9009", 5, 6);
    metrics_.record_traffic("app", 99, 99);  // not a tunnel key

    auto response = tunnel_rows(*registry_, metrics_, {9009, 18000});
    ASSERT_EQ(response.tunnels.size(), 4u);
    std::sort(response.tunnels.begin(), response.tunnels.begin() + 2,
              [](auto& x, auto& y) { return x.name < y.name; });
    EXPECT_EQ(response, (TunnelsResponse{{
                            {"app", "http", "app", "online", 10, 20},
                            {"web", "http", "web", "online", 0, 0},
                            {"tcp:9009", "tcp", "9009", "online", 5, 6},
                            {"tcp:18000", "tcp", "18000", "online", 0, 0},
                        }}));
}

// ---- the routes, on the process-wide state ----

struct Reply {
    unsigned status;
    std::string content_type;
    std::string cache_control;
    std::string body;
    std::string content_length;
    std::string security_policy;
};

constexpr std::string_view page_policy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

class DashboardRoutes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Config config = default_config();
        config.control_addr = addr("0.0.0.0:9009");
        set_global_config(config);
        set_registry(new_registry());
        init_metrics();
        set_start_instant(steady::now() - 3s);
        set_start_time(1700000000);
    }
    void TearDown() override { set_tcp_tunnel_ports({}); }

    Reply get(std::string_view target, http::verb method = http::verb::get,
              tcp::endpoint remote = endpoint("127.0.0.1", 40000),
              tcp::endpoint local = endpoint("127.0.0.1", 9009)) const {
        HttpRequest request{{method, target, 11}, remote, local};
        auto out = answer(router_, request);
        auto field = [&](http::field f) { return std::string(out[f]); };
        return {out.result_int(),
                field(http::field::content_type),
                field(http::field::cache_control),
                std::string(ResponseBody::view(out.body())),
                field(http::field::content_length),
                std::string(out["Content-Security-Policy"])};
    }

    Router router_ = std::move(control_routes().merge(dashboard_routes(test_web_assets())));
};

TEST_F(DashboardRoutes, ApiBodiesReflectTheState) {
    auto& registry = global_registry();
    const auto before = metrics_snapshot();
    register_agent(registry, "agent-1", 1);
    register_http_tunnel(registry, "app", {"agent-1", "web", 1});
    register_http_tunnel(registry, "api", {"agent-1", "api", 1});
    metrics_global().tcp_tunnels.fetch_add(1);
    set_tcp_tunnel_ports([] { return std::vector<std::uint16_t>{18000}; });
    record_traffic("http:api", 100, 2000);
    record_traffic("tcp:18000", 3, 4);

    auto clients = get("/api/clients");
    EXPECT_EQ(clients.status, 200u);
    EXPECT_EQ(clients.content_type, "application/json");
    EXPECT_EQ(clients.security_policy, page_policy);
    EXPECT_EQ(clients.body, R"([{"agent_id":"agent-1","sub_domain":"api, app","online_secs":0}])");

    // The HTTP rows come in the table's order, which is not defined.
    const std::string app = R"({"name":"app","type":"http","remote":"app","status":"online",)"
                            R"("in_bytes":0,"out_bytes":0})";
    const std::string api = R"({"name":"api","type":"http","remote":"api","status":"online",)"
                            R"("in_bytes":100,"out_bytes":2000})";
    const std::string tcp = R"({"name":"tcp:18000","type":"tcp","remote":"18000",)"
                            R"("status":"online","in_bytes":3,"out_bytes":4})";
    auto tunnels = get("/api/tunnels");
    EXPECT_EQ(tunnels.status, 200u);
    EXPECT_EQ(tunnels.content_type, "application/json");
    EXPECT_TRUE(tunnels.body == R"({"tunnels":[)" + app + "," + api + "," + tcp + "]}" ||
                tunnels.body == R"({"tunnels":[)" + api + "," + app + "," + tcp + "]}")
        << tunnels.body;

    auto metrics = get("/api/metrics");
    EXPECT_EQ(metrics.content_type, "application/json");
    EXPECT_EQ(metrics.body, to_json(metrics_snapshot()));
    EXPECT_EQ(metrics_snapshot().http_tunnels - before.http_tunnels, 2u);
    EXPECT_EQ(metrics_snapshot().tcp_tunnels - before.tcp_tunnels, 1u);
    EXPECT_EQ(metrics_snapshot().traffic_in_bytes - before.traffic_in_bytes, 103u);

    auto prometheus = get("/api/metrics/prometheus");
    EXPECT_EQ(prometheus.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(prometheus.body, prometheus_text());
    EXPECT_NE(prometheus.body.find("norvik_traffic_in_bytes{tunnel=\"http:api\"} 100\n"),
              std::string::npos);

    auto instance = get("/api/instance?refresh=1");
    EXPECT_EQ(instance.content_type, "application/json");
    const std::string head = R"({"app":"norvik-server","version":"0.2.0","pid":)" +
                             std::to_string(::getpid()) +
                             R"(,"control_addr":"0.0.0.0:9009",)"
                             R"("dashboard_url":"http://127.0.0.1:9009","uptime_secs":)";
    const std::string tail = R"(,"started_unix":1700000000})";
    ASSERT_TRUE(instance.body.starts_with(head) && instance.body.ends_with(tail)) << instance.body;
    auto uptime =
        instance.body.substr(head.size(), instance.body.size() - head.size() - tail.size());
    EXPECT_GE(std::stoull(uptime), 3u) << instance.body;
}

TEST_F(DashboardRoutes, WebFilesAndUnknownPaths) {
    struct Case {
        std::string target;
        unsigned status;
        std::string content_type;
        std::string cache_control;
    };
    const Case cases[] = {
        {"/", 200, "text/html; charset=utf-8", "no-store"},
        {"/?lang=en", 200, "text/html; charset=utf-8", "no-store"},
        {"/icon.svg?v=6", 200, "image/svg+xml", "no-cache"},
        {"/assets/index-BDPrSHWn.js", 200, "application/javascript",
         "public, max-age=31536000, immutable"},
        {"/api/clients/", 404, "text/plain; charset=utf-8", ""},
        {"/api/Clients", 404, "text/plain; charset=utf-8", ""},
        // The views' own paths, reloaded or bookmarked, get the page.
        {"/clients", 200, "text/html; charset=utf-8", "no-store"},
        {"/tunnels?sort=name", 200, "text/html; charset=utf-8", "no-store"},
        {"/clients/", 404, "text/plain; charset=utf-8", ""},
        {"/Tunnels", 404, "text/plain; charset=utf-8", ""},
        {"/%FF", 400, "text/plain; charset=utf-8", ""},
    };
    const auto page = get("/").body;
    for (const auto& c : cases) {
        auto reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.content_type, c.content_type) << c.target;
        EXPECT_EQ(reply.cache_control, c.cache_control) << c.target;
        EXPECT_EQ(reply.security_policy, page_policy) << c.target;
        if (c.status == 404) {
            EXPECT_EQ(reply.body, "not found") << c.target;
        }
        if (c.content_type.starts_with("text/html")) {
            EXPECT_EQ(reply.body, page) << c.target;
        }
    }

    // Embedded files go out from the program image, not from a copy.
    HttpRequest request{{http::verb::get, "/assets/index-BDPrSHWn.js", 11},
                        endpoint("::1", 40000),
                        endpoint("::1", 9009)};
    auto out = answer(router_, request);
    ASSERT_TRUE(std::holds_alternative<std::string_view>(out.body()));
    EXPECT_EQ(std::get<std::string_view>(out.body()).data(),
              find_asset(test_web_assets(), "assets/index-BDPrSHWn.js")->data.data());
}

TEST_F(DashboardRoutes, WithoutTheFrontEndTheRootAnswersTheBuildHint) {
    Router router = dashboard_routes(AssetTable{});
    HttpRequest request{
        {http::verb::get, "/", 11}, endpoint("127.0.0.1", 1), endpoint("127.0.0.1", 9009)};
    auto out = answer(router, request);
    EXPECT_EQ(out.result_int(), 404u);
    EXPECT_EQ(ResponseBody::view(out.body()), frontend_missing_text);
}

TEST_F(DashboardRoutes, HeadIsGetWithoutBodyAndOtherMethodsGet405) {
    for (std::string_view target :
         {"/api/instance", "/api/tunnels", "/icon.svg", "/nothing", "/clients"}) {
        auto full = get(target);
        auto head = get(target, http::verb::head);
        EXPECT_EQ(head.status, full.status) << target;
        EXPECT_EQ(head.content_type, full.content_type) << target;
        EXPECT_EQ(head.cache_control, full.cache_control) << target;
        EXPECT_EQ(head.content_length, std::to_string(full.body.size())) << target;
        EXPECT_EQ(head.body, "") << target;
    }
    for (auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
        auto reply = get("/api/instance", method);
        EXPECT_EQ(reply.status, 405u);
        EXPECT_EQ(reply.body, "");
    }
}

// The Host a browser sends names the site it thinks it talks to: only names of this host that
// need no lookup reach the dashboard; the agents' routes take any.
TEST_F(DashboardRoutes, OnlyLocalHostNamesReachTheDashboard) {
    struct Case {
        std::string_view host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:9009", true},
        {"localhost", true},
        {"LocalHost:9009", true},
        {"[::1]", true},
        {"[::1]:9009", true},
        {"192.168.1.20", true},
        {"evil.example", false},
        {"evil.example:9009", false},
        {"localhost.evil", false},
        {"127.0.0.1.nip.io", false},
        {"[::1", false},
        {"[::1]x", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:99999x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_host_name(c.host), c.allowed) << c.host;
        HttpRequest request{{http::verb::get, "/api/instance", 11},
                            endpoint("127.0.0.1", 40000),
                            endpoint("127.0.0.1", 9009)};
        request.message.set(http::field::host, c.host);
        EXPECT_EQ(answer(router_, request).result_int(), c.allowed ? 200u : 403u) << c.host;
        request.message.target("/api/healthz");
        EXPECT_EQ(answer(router_, request).result_int(), 200u) << c.host;
    }
}

// An absolute-form target is routed by its path, and its authority is the host that counts.
TEST_F(DashboardRoutes, AbsoluteFormTargets) {
    struct Case {
        std::string_view target;
        std::string_view path;
        unsigned status;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9009/api/instance", "/api/instance", 200},
        {"HTTP://localhost/api/metrics?x=1", "/api/metrics", 200},
        {"http://127.0.0.1", "/", 200},
        {"http://evil.example/api/instance", "/api/instance", 403},
        {"/api/instance", "/api/instance", 200},
    };
    for (const auto& c : cases) {
        HttpRequest request{{http::verb::get, c.target, 11},
                            endpoint("127.0.0.1", 40000),
                            endpoint("127.0.0.1", 9009)};
        request.message.set(http::field::host, "127.0.0.1:9009");
        EXPECT_EQ(request.path(), c.path) << c.target;
        EXPECT_EQ(answer(router_, request).result_int(), c.status) << c.target;
    }
}

TEST_F(DashboardRoutes, OnlyPeersOnThisHostReachTheDashboard) {
    struct Peer {
        std::string remote;
        std::string local;
        bool same_host;
    };
    const Peer peers[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.8.9.10", "0.0.0.0", true},
        {"::1", "::1", true},
        {"::ffff:127.0.0.1", "::", true},
        {"192.168.1.20", "192.168.1.20", true},  // this host through its own address
        {"::ffff:10.0.0.2", "10.0.0.2", true},   // the same address, mapped
        {"fe80::1", "fe80::1", true},
        {"192.168.1.21", "192.168.1.20", false},
        {"::ffff:192.168.1.21", "::ffff:192.168.1.20", false},
        {"10.0.0.2", "127.0.0.1", false},
        {"2001:db8::2", "2001:db8::1", false},
    };
    const std::string_view dashboard[] = {"/api/clients",  "/api/tunnels",
                                          "/api/metrics",  "/api/metrics/prometheus",
                                          "/api/instance", "/",
                                          "/icon.svg",     "/nothing",
                                          "/clients",      "/tunnels"};
    for (const auto& p : peers) {
        auto remote = endpoint(p.remote, 50000);
        auto local = endpoint(p.local, 9009);
        EXPECT_EQ(is_same_host(remote, local), p.same_host) << p.remote << " -> " << p.local;
        for (auto target : dashboard) {
            auto reply = get(target, http::verb::get, remote, local);
            if (p.same_host) {
                EXPECT_NE(reply.status, 403u) << target << " from " << p.remote;
            } else {
                EXPECT_EQ(reply.status, 403u) << target << " from " << p.remote;
                EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
                EXPECT_EQ(reply.security_policy, page_policy) << target;
                EXPECT_FALSE(reply.body.empty());
            }
        }
        // The agents' side of the control port stays open to everyone.
        EXPECT_EQ(get("/api/healthz", http::verb::get, remote, local).status, 200u) << p.remote;
    }
}

}  // namespace
}  // namespace norvik::server

#include "norvik/server/admin/instance_client.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admin_client_fixture.hpp"

namespace norvik::server {
namespace {

using namespace std::chrono_literals;
using testing::FakePeer;
using testing::instance_body;
using testing::ok;
using testing::run_on;

std::string outcome(const Result<std::string>& result) {
    return result ? "body: " + *result : "error: " + result.error().to_string();
}

TEST(InstanceClient, DashboardAddressReplacesOnlyWildcards) {
    struct Case {
        std::string control_addr;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0:9009", "127.0.0.1:9009"},
        {"[::]:9009", "[::1]:9009"},
        {"192.168.1.5:9009", "192.168.1.5:9009"},
        {"[fe80::1%3]:9009", "[fe80::1]:9009"},
    };
    for (const auto& c : cases) {
        Config config;
        config.control_addr = *SocketAddr::parse(c.control_addr);
        auto got = dashboard_addr(config);
        EXPECT_EQ(endpoint_text(got), c.expected) << c.control_addr;
        if (got.address().is_v6()) {
            EXPECT_EQ(got.address().to_v6().scope_id(), 0u);
        }
    }
}

TEST(InstanceClient, ResponseParser) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 200 OK\r\n\r\n", "body: "},
        {"HTTP/1.1 204\r\nX: y\r\n\r\nrest\r\n\r\nmore", "body: rest\r\n\r\nmore"},
        {"HTTP/1.0  +200 \u3000OK\r\n\r\nb", "body: b"},
        {"HTTP/1.0\u3000299\r\n\r\n", "body: "},
        {"HTT", "error: server 返回了非 HTTP 响应"},
        {"HTTP/1.0 200 OK\r\n", "error: server 返回了非 HTTP 响应"},
        {"HTTP/1.0 \xff 200\r\n\r\n", "error: server 返回了非 UTF-8 响应头"},
        {"HTTP/1.0\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"HTTP/1.0 OK\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"HTTP/1.0 -200\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"HTTP/1.0 +\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"HTTP/1.0 70000\r\n\r\n", "error: server 返回了无法解析的状态行"},
        {"HTTP/1.0 503 Unavailable\r\n\r\n  down \n", "error: dashboard 返回 HTTP 503: down"},
        {"HTTP/1.0 404\r\n\r\nbad\xff\x1b[2J",
         "error: dashboard 返回 HTTP 404: bad\uFFFD\\u{1b}[2J"},
        {"HTTP/1.0 300\r\n\r\n", "error: dashboard 返回 HTTP 300: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(parse_http_response(c.reply)), c.expected) << c.reply;
}

// What the probe and the record requests make of each kind of peer.
TEST(InstanceClient, FailuresNameTheAddressAndTheCause) {
    struct Case {
        std::string name;
        testing::Script script;
        std::string expected;  // {} is the peer's address
    };
    const std::string not_running_tail =
        "\n\nserver 可能没有在运行。启动:\n  systemctl start norvik-server\n"
        "  norvik-server --config <FILE>\n\n面板地址由配置里的 control_addr "
        "决定(通配地址按回环访问)。";
    const std::vector<Case> cases = {
        {"silent",
         {{"/api/instance", std::nullopt}},
         "无法连接 norvik-server 面板 http://{}:请求 http://{} 超时" + not_running_tail},
        {"three bytes",
         {{"/api/instance", "HTT"}},
         "无法连接 norvik-server 面板 http://{}:server 返回了非 HTTP 响应" + not_running_tail},
        {"not found",
         {},
         "无法连接 norvik-server 面板 http://{}:dashboard 返回 HTTP 404: " + not_running_tail},
        {"empty body",
         {{"/api/instance", ok("")}},
         "无法连接 norvik-server 面板 http://{}:/api/instance: 返回的不是合法 JSON: EOF while "
         "parsing a value at line 1 column 0" +
             not_running_tail},
        {"another application",
         {{"/api/instance", ok(instance_body("grafana"))}},
         "http://{} 上不是 norvik-server(app = `grafana`)。检查配置里的 "
         "control_addr,或换一个端口。"},
        {"an array",
         {{"/api/instance", ok("[1]")}},
         "http://{} 上不是 norvik-server(app = `unknown`)。检查配置里的 "
         "control_addr,或换一个端口。"},
        {"no pid",
         {{"/api/instance", ok(R"({"app":"norvik-server","version":"1"})")}},
         "http://{}: /api/instance 字段不完整: missing field `pid`"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        FakePeer peer(io, c.script);
        InstanceClient client(peer.address(), {.connect = 800ms, .exchange = 300ms});
        auto got = run_on(io, client.probe_instance());
        ASSERT_FALSE(got) << c.name;
        std::string expected = c.expected;
        for (auto at = expected.find("{}"); at != std::string::npos; at = expected.find("{}"))
            expected.replace(at, 2, client.address_text());
        EXPECT_EQ(got.error().to_string(), expected) << c.name;
        // Only the record's own error keeps the reader's error as a cause.
        EXPECT_EQ(got.error().causes().size(), c.name == "no pid" ? 1u : 0u) << c.name;
    }
}

TEST(InstanceClient, RequestsAndRecords) {
    asio::io_context io;
    FakePeer peer(io, {{"/api/instance", ok(instance_body())},
                       {"/api/clients", ok(R"([["000000001","a, b",5]])")},
                       {"/api/tunnels", ok(R"({"tunnels":{}})")},
                       {"/api/metrics", "HTTP/1.0 500 x\r\n\r\nboom"}});
    InstanceClient client(peer.address());

    auto instance = run_on(io, client.probe_instance());
    ASSERT_TRUE(instance) << instance.error().to_string();
    EXPECT_EQ(instance->pid, 42u);
    EXPECT_EQ(instance->uptime_secs, 3661u);

    auto rows = run_on(io, client.clients());
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<ClientRow>{{"000000001", "a, b", 5}}));

    auto tunnels = run_on(io, client.tunnels());
    ASSERT_FALSE(tunnels);
    EXPECT_EQ(tunnels.error().message(), "/api/tunnels: 返回的不是合法 JSON");
    ASSERT_EQ(tunnels.error().causes().size(), 1u);
    EXPECT_TRUE(tunnels.error().causes()[0].starts_with("invalid type: map"));

    auto metrics = run_on(io, client.metrics());
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().to_string(), "dashboard 返回 HTTP 500: boom");

    // One fresh connection per call, each with exactly this request.
    ASSERT_EQ(peer.requests.size(), 4u);
    EXPECT_EQ(peer.requests[1],
              "GET /api/clients HTTP/1.0\r\nHost: 127.0.0.1\r\n"
              "Connection: close\r\n\r\n");
}

TEST(InstanceClient, RefusedConnectionAndOversizedReply) {
    asio::io_context io;
    tcp::endpoint closed;
    {
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed = probe.local_endpoint();
    }
    InstanceClient refused(closed);
    auto got = run_on(io, refused.http_get("/api/instance"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("连接 http://{} 失败", refused.address_text()));
    ASSERT_EQ(got.error().causes().size(), 1u);
    EXPECT_EQ(got.error().causes()[0], "Connection refused");

    FakePeer peer(io, {{"/big", ok(std::string(5000, 'x'))}});
    InstanceClient bounded(peer.address(), {.max_reply_bytes = 4096});
    auto big = run_on(io, bounded.http_get("/big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), fmt::format("请求 http://{} 失败", bounded.address_text()));
}

}  // namespace
}  // namespace norvik::server

#include "norvik/server/admin/query.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin_client_fixture.hpp"
#include "norvik/server/admin/terminal_text.hpp"

namespace norvik::server {
namespace {

using testing::FakePeer;
using testing::instance_body;
using testing::ok;
using testing::run_on;

TEST(QueryText, BytesAndDurations) {
    const std::vector<std::pair<std::uint64_t, std::string>> bytes = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {1073741824, "1.00 GiB"},
        {UINT64_MAX, "17179869184.00 GiB"},
    };
    for (const auto& [n, text] : bytes)
        EXPECT_EQ(format_bytes(n), text) << n;
    const std::vector<std::pair<std::uint64_t, std::string>> durations = {
        {0, "0s"},       {59, "59s"},       {60, "1m"},       {3599, "59m"},
        {3661, "1h01m"}, {86399, "23h59m"}, {90000, "1d01h"},
    };
    for (const auto& [s, text] : durations)
        EXPECT_EQ(format_duration(s), text) << s;
}

TEST(QueryText, CellsCountScalarValuesAndEscapeControls) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::string(18, 'a'), 18, std::string(18, 'a')},
        {std::string(20, 'a'), 18, std::string(17, 'a') + "…"},
        {"网站网站网站", 4, "网站网…"},
        {"ab", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(truncate_cell(c.text, c.n), c.expected) << c.text;
    EXPECT_EQ(pad_right("网站", 4), "网站  ");
    EXPECT_EQ(pad_left("1.5 KiB", 10), "   1.5 KiB");
    EXPECT_EQ(shown("a\x1b[2J\tb\r\n\xc2\x9b\x7f\\\xff"),
              "a\\u{1b}[2J\\tb\\r\\n\\u{9b}\\u{7f}\\\uFFFD");
    EXPECT_EQ(shown_lines("l1\n\tl2\x07"), "l1\n\tl2\\u{7}");
    EXPECT_EQ(trim_unicode_space("\u3000 x y\u00a0\n"), "x y");
}

TEST(QueryText, TablesAndSummary) {
    EXPECT_EQ(clients_text({}), "没有在线 agent\n");
    EXPECT_EQ(clients_text(
                  {{"000000001", "app, 网站", 90000}, {std::string(20, '9'), "evil\x1b]0;x", 5}}),
              "AGENT              SUBDOMAINS                           ONLINE\n"
              "000000001          app, 网站                              1d01h\n"
              "99999999999999999… evil\\u{1b}]0;x                       5s\n");

    EXPECT_EQ(tunnels_text({}), "没有活动隧道\n");
    EXPECT_EQ(tunnels_text({{"app", "http", "app", "online", 1536, 1073741824},
                            {"tcp:18001", "tcp", "18001", "online", 1023, 0}}),
              "TYPE   NAME                           PUBLIC               STATUS           IN      "
              "  OUT\n"
              "http   app                            app                  online      1.5 KiB   "
              "1.00 GiB\n"
              "tcp    tcp:18001                      18001                online       1023 B      "
              "  0 B\n");

    EXPECT_EQ(metrics_text({1, 2, 3, 4, 5, 1536, 0}),
              "在线 agent   1\n活动连接     2\nHTTP 隧道    3\nTCP 隧道     4\nHTTP 请求    5\n"
              "入站流量     1.5 KiB\n出站流量     0 B\n");

    Config config;
    config.dataroot = "/var/lib/norvik";
    config.control_addr = *SocketAddr::parse("[::]:9009");
    config.public_host = "   ";
    const std::string head =
        "配置        /etc/norvik/server.toml\n数据目录    /var/lib/norvik\n"
        "控制面      [::]:9009\n入口        0.0.0.0:8080\n数据面      0.0.0.0:9008\n";
    EXPECT_EQ(config_summary(config, "/etc/norvik/server.toml"),
              head + "公网后缀    —\nTCP 端口    18000-18100\n内嵌中继    关闭\n");
    config.public_host = " t.example ";
    config.relay.serve = SocketAddr::parse("0.0.0.0:7842");
    EXPECT_EQ(
        config_summary(config, "/etc/norvik/server.toml"),
        head + "公网后缀     t.example \nTCP 端口    18000-18100\n内嵌中继    0.0.0.0:7842\n");
}

struct Run {
    bool ok;
    std::string out;
    std::string error;
};

Run run(const testing::Script& script, const CliCommand& command, bool json) {
    asio::io_context io;
    FakePeer peer(io, script);
    InstanceClient client(peer.address());
    Config config;
    config.dataroot = "/d";
    config.control_addr = *SocketAddr::parse("127.0.0.1:9");
    config.public_host = "t.test";
    std::string out;
    Print print = [&](std::string_view text) { out += text; };
    auto result = run_on(io, run_query(command, config, "/c/server.toml", json, client, print));
    return {bool(result), out, result ? "" : result.error().to_string()};
}

const std::string summary =
    "配置        /c/server.toml\n数据目录    /d\n控制面      127.0.0.1:9\n"
    "入口        0.0.0.0:8080\n数据面      0.0.0.0:9008\n公网后缀    t.test\n"
    "TCP 端口    18000-18100\n内嵌中继    关闭\n";

TEST(QueryCommands, StatusWithAndWithoutMetrics) {
    const std::string metrics = R"({"agents_online":1,"active_connections":2,"http_tunnels":3,)"
                                R"("tcp_tunnels":4,"requests_total":5,"traffic_in_bytes":1536,)"
                                R"("traffic_out_bytes":0})";
    auto full = run({{"/api/instance", ok(instance_body())}, {"/api/metrics", ok(metrics)}},
                    StatusCommand{}, false);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.out, summary +
                            "状态        运行中\n版本        0.2.0  pid 42\n"
                            "面板        http://127.0.0.1:9009\n已运行      1h01m\n"
                            "在线 agent  1\n活动连接    2\n隧道        7 (3 http / 4 tcp)\n"
                            "HTTP 请求   5\n流量        ↑ 1.5 KiB  ↓ 0 B\n");

    // Counts that only a fake peer sends: the total stops at the largest count.
    const std::string huge = R"({"agents_online":0,"active_connections":0,)"
                             R"("http_tunnels":18446744073709551615,"tcp_tunnels":2,)"
                             R"("requests_total":0,"traffic_in_bytes":0,"traffic_out_bytes":0})";
    auto saturated = run({{"/api/instance", ok(instance_body())}, {"/api/metrics", ok(huge)}},
                         StatusCommand{}, false);
    EXPECT_NE(saturated.out.find("隧道        18446744073709551615 (18446744073709551615 http / "
                                 "2 tcp)\n"),
              std::string::npos)
        << saturated.out;

    auto no_metrics = run({{"/api/instance", ok(instance_body())}}, StatusCommand{}, false);
    EXPECT_TRUE(no_metrics.ok);
    EXPECT_TRUE(no_metrics.out.ends_with(
        "已运行      1h01m\n指标        读取失败: dashboard 返回 HTTP 404: \n"))
        << no_metrics.out;

    auto json = run({{"/api/instance", ok(instance_body())}}, StatusCommand{}, true);
    EXPECT_TRUE(json.ok);
    EXPECT_TRUE(
        json.out.starts_with("{\n  \"config\": {\n    \"control_addr\": \"127.0.0.1:9\",\n"))
        << json.out;
    EXPECT_TRUE(json.out.ends_with("  \"metrics\": null,\n  \"running\": true\n}\n")) << json.out;
    EXPECT_NE(json.out.find("  \"config_path\": \"/c/server.toml\",\n  \"instance\": {\n"
                            "    \"app\": \"norvik-server\",\n"),
              std::string::npos)
        << json.out;

    auto stopped = run({}, StatusCommand{}, true);
    EXPECT_TRUE(stopped.ok);
    EXPECT_NE(stopped.out.find("  \"error\": \"无法连接 norvik-server 面板 http://"),
              std::string::npos);
    EXPECT_TRUE(stopped.out.ends_with("\",\n  \"running\": false\n}\n")) << stopped.out;
}

TEST(QueryCommands, ListsMetricsAndOpen) {
    const testing::Script script = {
        {"/api/instance", ok(instance_body())},
        {"/api/clients",
         ok(R"([{"sub_domain":"a","x":1,"online_secs":2,"agent_id":"000000007"}])")},
        {"/api/tunnels", ok(R"({"tunnels":[]})")},
        {"/api/metrics/prometheus", ok("# HELP x\nx 1\xff")},
    };
    struct Case {
        CliCommand command;
        bool json;
        bool ok;
        std::string out;
    };
    const std::vector<Case> cases = {
        {ClientsCommand{}, true, true,
         "[\n  {\n    \"agent_id\": \"000000007\",\n    \"sub_domain\": \"a\",\n"
         "    \"online_secs\": 2\n  }\n]\n"},
        {TunnelsCommand{}, true, true, "[]\n"},
        {TunnelsCommand{}, false, true, "没有活动隧道\n"},
        {MetricsCommand{.prometheus = true}, true, true, "# HELP x\nx 1\uFFFD"},
        {OpenCommand{.print_only = true}, false, true, "http://127.0.0.1:9009\n"},
    };
    for (const auto& c : cases) {
        auto got = run(script, c.command, c.json);
        EXPECT_EQ(got.ok, c.ok) << command_name(c.command) << got.error;
        EXPECT_EQ(got.out, c.out) << command_name(c.command);
    }

    // A dashboard URL of another scheme is printed, then refused.
    std::string ftp = instance_body();
    ftp.replace(ftp.find("http://127"), 4, "ftp");
    auto refused = run({{"/api/instance", ok(ftp)}}, OpenCommand{}, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.out, "ftp://127.0.0.1:9009\n");
    EXPECT_EQ(refused.error, "无法调起浏览器");

    // Against no instance nothing is printed.
    auto stopped = run({{"/api/instance", std::string("xx")}}, MetricsCommand{}, false);
    EXPECT_FALSE(stopped.ok);
    EXPECT_EQ(stopped.out, "");
    EXPECT_TRUE(stopped.error.starts_with("无法连接 norvik-server 面板 http://")) << stopped.error;
}

TEST(QueryCommands, BrowserOpenerRefusesWhatIsNoWebUrl) {
    const std::vector<std::string> urls = {"file:///etc/passwd", "javascript:alert(1)", "HTTP://x",
                                           std::string("http://x\0y", 10), "http://x\n"};
    for (const auto& url : urls) {
        auto got = open_in_browser(url);
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error().message(), "无法调起浏览器") << url;
    }
}

}  // namespace
}  // namespace norvik::server

#include "norvik/server/admin/api_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvik::server {
namespace {

// A reading outcome in one line: the records' fields, or "error: " and the reader's error.
template <class T, class Show>
std::string outcome(const json::Result<T>& result, Show show) {
    if (!result) return "error: " + result.error().to_string();
    return show(*result);
}

std::string show_clients(const std::vector<ClientRow>& rows) {
    std::string out;
    for (const auto& r : rows)
        out += "[" + r.agent_id + "|" + r.sub_domain + "|" + std::to_string(r.online_secs) + "]";
    return out;
}

TEST(ApiRecords, ClientRowsAreReadByTheRecordRules) {
    struct Case {
        std::string body;
        std::string expected;  // exact, or the start of an error
    };
    const std::vector<Case> cases = {
        {"[]", ""},
        {" [ ] \r\n\t", ""},
        {R"([{"agent_id":"000000001","sub_domain":"a, b","online_secs":5,"extra":{"x":[1]}}])",
         "[000000001|a, b|5]"},
        {R"([["000000002","web",5]])", "[000000002|web|5]"},
        {R"([{"agent_id":"a","sub_domain":"","online_secs":18446744073709551615}])",
         "[a||18446744073709551615]"},
        {R"([{"agent_id":"a","sub_domain":""}])", "error: missing field `online_secs`"},
        {R"([{"agent_id":"a","sub_domain":"","online_secs":-1}])", "error: invalid value"},
        {R"([{"agent_id":"a","sub_domain":"","online_secs":1.5}])", "error: invalid type"},
        {R"([{"agent_id":"a","agent_id":"a","sub_domain":"","online_secs":1}])",
         "error: duplicate field `agent_id`"},
        {R"([{"Agent_id":"a","sub_domain":"","online_secs":1}])",
         "error: missing field `agent_id`"},
        {R"([["a","b"]])", "error: invalid length 2, expected struct ClientRow with 3 elements"},
        {R"([["a","b",1,2]])", "error: trailing characters"},
        {R"([5])", "error: invalid type: integer `5`, expected struct ClientRow"},
        {R"({"agent_id":"a"})", "error: invalid type"},
        {"[] []", "error: trailing characters"},
        {"[]}", "error: trailing characters"},
    };
    for (const auto& c : cases) {
        auto got = outcome(read_client_rows(c.body), show_clients);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << "\n got " << got;
        if (!c.expected.starts_with("error")) {
            EXPECT_EQ(got, c.expected) << c.body;
        }
    }
}

TEST(ApiRecords, TunnelsResponseAndMetricsSnapshot) {
    struct Case {
        std::string body;
        bool tunnels;  // else the metrics snapshot
        std::string expected;
    };
    auto show_tunnels = [](const TunnelsResponse& r) {
        std::string out = "tunnels:";
        for (const auto& t : r.tunnels)
            out += "[" + t.name + "|" + t.type + "|" + t.remote + "|" + t.status + "|" +
                   std::to_string(t.in_bytes) + "|" + std::to_string(t.out_bytes) + "]";
        return out;
    };
    auto show_metrics = [](const MetricsSnapshot& m) {
        return "metrics:" + std::to_string(m.agents_online) + "," +
               std::to_string(m.traffic_out_bytes);
    };
    const std::vector<Case> cases = {
        {R"({"tunnels":[]})", true, "tunnels:"},
        {R"({"tunnels":[["tcp:18001","tcp","18001","online",1,2]]})", true,
         "tunnels:[tcp:18001|tcp|18001|online|1|2]"},
        {"{}", true, "error: missing field `tunnels`"},
        {R"({"tunnels":null})", true, "error: invalid type: null"},
        {"[]", true, "error: invalid length 0, expected struct TunnelsResponse with 1 element"},
        {R"({"agents_online":1,"active_connections":0,"http_tunnels":0,"tcp_tunnels":0,)"
         R"("requests_total":0,"traffic_in_bytes":0,"traffic_out_bytes":7})",
         false, "metrics:1,7"},
        {"[1,2,3]", false, "error: invalid length 3, expected struct MetricsSnapshot with 7"},
    };
    for (const auto& c : cases) {
        auto got = c.tunnels ? outcome(read_tunnels_response(c.body), show_tunnels)
                             : outcome(read_metrics_snapshot(c.body), show_metrics);
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << "\n got " << got;
    }
}

TEST(ApiRecords, InstanceFromAValue) {
    const std::string fields =
        R"("version":"0.2.0","control_addr":"0.0.0.0:9009","dashboard_url":"http://x",)"
        R"("uptime_secs":3,"started_unix":4)";
    struct Case {
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"app":"norvik-server","pid":4294967295,)" + fields + "}", "pid 4294967295"},
        {R"({"app":"x","app":"norvik-server","pid":1,"other":true,)" + fields + "}", "pid 1"},
        {R"({"app":"norvik-server","pid":4294967296,)" + fields + "}",
         "error: invalid value: integer `4294967296`"},
        {R"({"app":"norvik-server","pid":1.0,)" + fields + "}", "error: invalid type"},
        {R"({"app":"norvik-server",)" + fields + "}", "error: missing field `pid`"},
        {R"(["norvik-server","v",1,"c","d",2,3])", "pid 1"},
        {R"(["norvik-server","v",1])", "error: invalid length 3"},
        {"true", "error: invalid type"},
    };
    for (const auto& c : cases) {
        auto value = read_json_value(c.body);
        ASSERT_TRUE(value) << c.body;
        auto got = outcome(instance_from_value(*value),
                           [](const Instance& i) { return "pid " + std::to_string(i.pid); });
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << "\n got " << got;
    }
}

TEST(ApiRecords, PrettyOutputKeepsRecordOrderAndEscapes) {
    std::string out;
    write_rows_pretty(std::vector<ClientRow>{}, out);
    EXPECT_EQ(out, "[]");

    out.clear();
    write_rows_pretty(
        std::vector<TunnelRow>{{"a\"\x1b[2J", "http", "\xc2\x9b\x7f", "online", 1536, 0},
                               {"tcp:1", "tcp", "1", "online", 0, 9}},
        out);
    EXPECT_EQ(out, R"([
  {
    "name": "a\"\u001b[2J",
    "type": "http",
    "remote": "\u009b\u007f",
    "status": "online",
    "in_bytes": 1536,
    "out_bytes": 0
  },
  {
    "name": "tcp:1",
    "type": "tcp",
    "remote": "1",
    "status": "online",
    "in_bytes": 0,
    "out_bytes": 9
  }
])");

    // The instance comes with its keys sorted, and a whole document can be sorted.
    Instance instance{"norvik-server", "0.2.0", 7, "0.0.0.0:1", "http://127.0.0.1:1", 5, 6};
    auto doc = json::Value::make_map({{"running", json::Value::make_bool(true)},
                                      {"instance", instance_to_json_value(instance)},
                                      {"metrics", json::Value::make_null()},
                                      {"grüße", json::Value::make_list({})}});
    sort_members(doc);
    out.clear();
    write_pretty(doc, out);
    EXPECT_EQ(out, R"({
  "grüße": [],
  "instance": {
    "app": "norvik-server",
    "control_addr": "0.0.0.0:1",
    "dashboard_url": "http://127.0.0.1:1",
    "pid": 7,
    "started_unix": 6,
    "uptime_secs": 5,
    "version": "0.2.0"
  },
  "metrics": null,
  "running": true
})");
}

}  // namespace
}  // namespace norvik::server

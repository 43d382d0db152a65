/*
 * Checks how traffic and counters recorded in a Metrics object come out as Prometheus text,
 * per-key lookups, a summed snapshot and JSON. Most tests build their own Metrics, so they start
 * from zero and can compare exact values. The last test uses the process-wide record, which may
 * already hold counts, and therefore compares two snapshots.
 */
#include "norvik/server/core/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norvik::server {
namespace {

// A file that cannot be opened yields an empty string, not an error, so a caller has to check for
// emptiness.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line feed adds no empty last element: "a\nb\n" gives two lines. The line counts below
// depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(MetricsPrometheus, FreshRecordMatchesGoldenText) {
    Metrics metrics;
    std::string golden = read_file(std::string(NORVIK_TEST_DATA) + "/prometheus_fresh.txt");
    // Ends the test here when the data file is missing or empty, before a comparison that would
    // only show a confusing difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(metrics.prometheus_text(), golden);
    EXPECT_EQ(lines_of(golden).size(), 15u);
}

TEST(MetricsPrometheus, TrafficFamiliesFollowTheCountersInOneEntryOrder) {
    Metrics metrics;
    metrics.record_traffic("http:demo", 100, 7);
    metrics.record_traffic("tcp:18000", 0, 0);
    metrics.requests_total = 3;
    metrics.tcp_tunnels = 2;

    auto lines = lines_of(metrics.prometheus_text());
    // 15 lines are present even without traffic. Each of the two traffic families then adds a HELP
    // line, a TYPE line and one line per key, so two keys make 15 + 2 * 4 = 23 lines, with the
    // traffic at indexes 15 to 22.
    ASSERT_EQ(lines.size(), 15u + 2 * (2 + 2));
    EXPECT_EQ(lines[11], "norvik_tcp_tunnels 2");
    EXPECT_EQ(lines[14], "norvik_requests_total 3");
    EXPECT_EQ(lines[15], "# HELP norvik_traffic_in_bytes Bytes received from public");
    EXPECT_EQ(lines[16], "# TYPE norvik_traffic_in_bytes counter");
    EXPECT_EQ(lines[19], "# HELP norvik_traffic_out_bytes Bytes sent to public");
    EXPECT_EQ(lines[20], "# TYPE norvik_traffic_out_bytes counter");

    // Whatever the table's order, both families list the entries in the same order.
    bool demo_first = lines[17].find("http:demo") != std::string::npos;
    // Written for http:demo first and swapped together below if the output starts with tcp:18000,
    // so a differing order between the families still fails.
    std::vector<std::string> in = {"norvik_traffic_in_bytes{tunnel=\"http:demo\"} 100",
                                   "norvik_traffic_in_bytes{tunnel=\"tcp:18000\"} 0"};
    std::vector<std::string> out = {"norvik_traffic_out_bytes{tunnel=\"http:demo\"} 7",
                                    "norvik_traffic_out_bytes{tunnel=\"tcp:18000\"} 0"};
    if (!demo_first) {
        std::swap(in[0], in[1]);
        std::swap(out[0], out[1]);
    }
    EXPECT_EQ(lines[17], in[0]);
    EXPECT_EQ(lines[18], in[1]);
    EXPECT_EQ(lines[21], out[0]);
    EXPECT_EQ(lines[22], out[1]);
}

TEST(MetricsPrometheus, LabelValuesAreEscaped) {
    struct Case {
        std::string key;
        std::string label;
    };
    const Case cases[] = {
        {"p2p:say\"hi\"", "p2p:say\\\"hi\\\""},
        {"p2p:back\\slash", "p2p:back\\\\slash"},
        {"p2p:two\nlines", "p2p:two\\nlines"},
    };
    for (const auto& c : cases) {
        Metrics metrics;
        metrics.record_traffic(c.key, 1, 2);
        auto lines = lines_of(metrics.prometheus_text());
        // One key gives 2 * (2 + 1) = 6 more lines: the inbound entry is at 17, then HELP and TYPE
        // at 18 and 19, and the outbound entry at 20. A raw line feed in a label would add a line
        // and fail this count.
        ASSERT_EQ(lines.size(), 15u + 6) << c.label;
        EXPECT_EQ(lines[17], "norvik_traffic_in_bytes{tunnel=\"" + c.label + "\"} 1");
        EXPECT_EQ(lines[20], "norvik_traffic_out_bytes{tunnel=\"" + c.label + "\"} 2");
    }
}

TEST(MetricsTraffic, AmountsAccumulatePerKeyAndSumInTheSnapshot) {
    Metrics metrics;
    metrics.record_traffic("http:demo", 100, 0);
    metrics.record_traffic("http:demo", 0, 50);
    // Recording zero bytes still creates the entry: the lookup gives {0, 0}, while a key that was
    // never recorded gives nullopt.
    metrics.record_traffic("tcp:18000", 0, 0);
    metrics.record_traffic("p2p:cam", 5, 6);

    struct Case {
        const char* key;
        std::optional<TunnelTraffic> expected;
    };
    const Case cases[] = {
        {"http:demo", TunnelTraffic{100, 50}},
        {"tcp:18000", TunnelTraffic{0, 0}},
        {"p2p:cam", TunnelTraffic{5, 6}},
        {"http:other", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(metrics.tunnel_traffic(c.key), c.expected) << c.key;

    MetricsSnapshot s = metrics.snapshot();
    // 100 + 5 in and 50 + 6 out, summed over the keys.
    EXPECT_EQ(s.traffic_in_bytes, 105u);
    EXPECT_EQ(s.traffic_out_bytes, 56u);
}

TEST(MetricsTraffic, SumsWrapAround) {
    Metrics metrics;
    metrics.record_traffic("a", UINT64_MAX, 0);
    metrics.record_traffic("b", 2, 0);
    // Unsigned 64-bit addition: UINT64_MAX + 2 leaves 1, with no saturation and no error.
    EXPECT_EQ(metrics.snapshot().traffic_in_bytes, 1u);
}

TEST(MetricsSnapshot, JsonHasTheSevenKeysInOrder) {
    // The values are given by position, so reordering the members of MetricsSnapshot changes what
    // this test puts in each key.
    MetricsSnapshot s{1, 0, 2, 0, 17, 5120, 90112};
    EXPECT_EQ(to_json(s),
              "{\"agents_online\":1,\"active_connections\":0,\"http_tunnels\":2,"
              "\"tcp_tunnels\":0,\"requests_total\":17,\"traffic_in_bytes\":5120,"
              "\"traffic_out_bytes\":90112}");
}

TEST(MetricsGlobal, OperationsMoveTheProcessRecord) {
    init_metrics();
    // The address is kept to show that a repeated init_metrics() leaves references to the record
    // valid.
    Metrics* first = &metrics_global();
    init_metrics();  // a second record is discarded
    EXPECT_EQ(&metrics_global(), first);

    MetricsSnapshot before = metrics_snapshot();
    count_request();
    connection_opened();
    connection_opened();
    connection_closed();
    record_traffic("http:global-test", 3, 4);
    MetricsSnapshot after = metrics_snapshot();
    // Two opens and one close move the gauge by one; the request and byte counters only grow.
    EXPECT_EQ(after.requests_total - before.requests_total, 1u);
    EXPECT_EQ(after.active_connections - before.active_connections, 1u);
    EXPECT_EQ(after.traffic_in_bytes - before.traffic_in_bytes, 3u);
    EXPECT_EQ(tunnel_traffic("http:global-test"), (TunnelTraffic{3, 4}));
    EXPECT_NE(prometheus_text().find("norvik_traffic_out_bytes{tunnel=\"http:global-test\"} 4\n"),
              std::string::npos);
}

}  // namespace
}  // namespace norvik::server

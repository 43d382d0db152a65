/*
 * Exercises the registry that ties agents, their HTTP routes and their data sessions together.
 * Connection ids and sequence numbers decide who wins: teardown by an older connection must not
 * remove what a newer one registered. Each test gets a fresh registry, but metrics and logging are
 * shared by the process, so the fixture measures counter changes from a snapshot and captures log
 * lines anew. The last test runs the same operations from many threads and compares the counters
 * with the maps.
 */
#include "norvik/server/core/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/metrics.hpp"

namespace norvik::server {
namespace {

// Stands in for a data session and only counts close requests. The counter is atomic because a
// registry call on any worker thread may reach it.
class FakeQueue : public DataSessionQueue {
  public:
    void request_close() override { close_requests.fetch_add(1); }
    std::atomic<int> close_requests{0};
};

// Captured log lines of the registry, for the events the callers rely on.
std::mutex log_mutex;
std::vector<std::string> log_lines;
// Worker threads of the concurrency test log through this sink too, hence the lock.
void capture(std::string_view line) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line);
}

// Order matters in SetUp: the metrics record must exist before the snapshot is taken, and the
// lines are cleared after the sink is installed so that each test counts its own. TearDown puts
// the default filter back.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        init_metrics();
        before_ = metrics_global().snapshot();
        log::install(*log::Filter::parse("norvik_server::registry=debug"), false, &capture);
        std::lock_guard lock(log_mutex);
        log_lines.clear();
    }
    void TearDown() override { log::install(log::Filter::default_filter(), false); }

    // Counter moves since SetUp; the metrics record is process-wide.
    std::int64_t agents_delta() const {
        // The counters are unsigned; a drop below the snapshot wraps in the subtraction, and the
        // cast turns it into a small negative number, such as -1.
        return static_cast<std::int64_t>(metrics_global().agents_online.load() -
                                         before_.agents_online);
    }
    std::int64_t http_delta() const {
        return static_cast<std::int64_t>(metrics_global().http_tunnels.load() -
                                         before_.http_tunnels);
    }
    // Counts captured lines that contain the text anywhere, not whole-line matches.
    static std::size_t logged(std::string_view message) {
        std::lock_guard lock(log_mutex);
        return std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string& line) {
            return line.find(message) != std::string::npos;
        });
    }

    std::shared_ptr<Registry> registry_ = new_registry();
    MetricsSnapshot before_;
};

TEST_F(RegistryTest, NewerControlConnectionOwnsTheAgent) {
    Registry& r = *registry_;
    register_agent(r, "000000001", 1);
    // The same agent id with a newer connection replaces the entry. It is still one agent, so the
    // gauge has moved by 1, not 2.
    register_agent(r, "000000001", 2);
    auto agents = list_agents(r);
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0].agent_id, "000000001");
    EXPECT_EQ(agents[0].conn_id, 2u);
    EXPECT_EQ(agents_delta(), 1);

    register_http_tunnel(r, "demo", {"000000001", "web", 2});
    // Connection 1 closes after connection 2 has taken over. Its teardown is logged as stale and
    // leaves both the agent and its route in place.
    unregister_agent(r, "000000001", 1);
    EXPECT_EQ(logged("stale connection teardown ignored"), 1u);
    EXPECT_EQ(logged("agent unregistered"), 0u);
    EXPECT_EQ(list_agents(r).size(), 1u);
    EXPECT_TRUE(lookup_http_tunnel(r, "demo"));

    unregister_agent(r, "000000001", 2);
    EXPECT_EQ(logged("agent unregistered"), 1u);
    EXPECT_TRUE(list_agents(r).empty());
    EXPECT_FALSE(lookup_http_tunnel(r, "demo"));
    EXPECT_EQ(agents_delta(), 0);
    EXPECT_EQ(http_delta(), 0);
}

// Both ends of a control session tear the agent down: only the one that removes it says so, and
// an agent that is not there is left alone.
TEST_F(RegistryTest, UnregisteringIsLoggedOnceAndAnUnknownAgentIsHarmless) {
    unregister_agent(*registry_, "nobody", 9);
    EXPECT_EQ(logged("agent unregistered"), 0u);
    EXPECT_EQ(agents_delta(), 0);
    register_agent(*registry_, "000000002", 3);
    unregister_agent(*registry_, "000000002", 3);
    unregister_agent(*registry_, "000000002", 3);
    EXPECT_EQ(logged("agent unregistered"), 1u);
    EXPECT_EQ(agents_delta(), 0);
}

TEST_F(RegistryTest, SubDomainOwnership) {
    Registry& r = *registry_;
    struct Step {
        const char* agent;
        const char* target;
        std::uint64_t conn_id;
        bool accepted;
        const char* owner_after;
        const char* target_after;
    };
    const Step steps[] = {
        {"a", "web", 1, true, "a", "web"},
        {"b", "api", 2, false, "a", "web"},  // another agent is refused
        {"a", "api", 3, true, "a", "api"},   // the same agent takes it over
    };
    // One route is carried through all steps, so each row depends on the ones before it. A refused
    // registration must leave the stored owner and target as they were.
    for (const auto& s : steps) {
        EXPECT_EQ(register_http_tunnel(r, "demo", {s.agent, s.target, s.conn_id}), s.accepted)
            << s.agent << " " << s.target;
        auto route = lookup_http_tunnel(r, "demo");
        ASSERT_TRUE(route);
        EXPECT_EQ(route->agent_id, s.owner_after);
        EXPECT_EQ(route->target, s.target_after);
    }
    EXPECT_EQ(lookup_http_tunnel(r, "demo")->conn_id, 3u);
    // Three attempts, one refusal and one takeover still make a single route; a takeover must not
    // count it again.
    EXPECT_EQ(http_delta(), 1);

    unregister_http_tunnel(r, "demo", 1);  // the close of the older connection
    EXPECT_TRUE(lookup_http_tunnel(r, "demo"));
    // Removing an unknown name must not lower the gauge, which the check for 0 below would show as
    // -1.
    unregister_http_tunnel(r, "missing", 3);
    unregister_http_tunnel(r, "demo", 3);
    EXPECT_FALSE(lookup_http_tunnel(r, "demo"));
    EXPECT_EQ(http_delta(), 0);
}

TEST_F(RegistryTest, RoutesAreListedAndSortedPerAgent) {
    Registry& r = *registry_;
    // Registered out of order so that the sorted result is not just the insertion order.
    for (const char* sub : {"z", "a1", "b"})
        register_http_tunnel(r, sub, {"a", "svc", 1});
    register_http_tunnel(r, "other", {"b", "svc", 2});
    EXPECT_EQ(http_routes_of(r, "a"), (std::vector<std::string>{"a1", "b", "z"}));
    EXPECT_TRUE(http_routes_of(r, "nobody").empty());

    auto rows = list_http_routes(r);
    ASSERT_EQ(rows.size(), 4u);
    // Finds the row by name because the order of list_http_routes is not relied on.
    auto other = std::find_if(rows.begin(), rows.end(),
                              [](const HttpRouteRow& row) { return row.sub_domain == "other"; });
    ASSERT_NE(other, rows.end());
    EXPECT_EQ(other->agent_id, "b");
    EXPECT_EQ(other->target, "svc");
    EXPECT_EQ(other->conn_id, 2u);
}

TEST_F(RegistryTest, UnregisterRemovesRoutesAndDataConnectionButKeepsNewerSessions) {
    Registry& r = *registry_;
    auto queue = std::make_shared<FakeQueue>();
    register_agent(r, "a", 5);
    register_http_tunnel(r, "demo", {"a", "web", 5});
    register_http_tunnel(r, "web", {"a", "web", 4});    // from an older session of a
    register_http_tunnel(r, "later", {"a", "web", 6});  // from a newer session of a
    register_http_tunnel(r, "theirs", {"b", "web", 3});
    set_data_connection(r, "a", 1, queue);
    // With the local handle reset, the registry holds the last strong reference. The weak one then
    // shows whether unregistering really lets go of the queue.
    std::weak_ptr<FakeQueue> watch = queue;
    queue.reset();
    ASSERT_EQ(http_delta(), 4);

    // Removes the routes of agent a with connection id up to 5, "demo" (5) and "web" (4). "later"
    // (6) belongs to a newer session and "theirs" to another agent, so the gauge goes from 4 to 2.
    unregister_agent(r, "a", 5);
    EXPECT_EQ(http_routes_of(r, "a"), (std::vector<std::string>{"later"}));
    EXPECT_EQ(http_routes_of(r, "b"), (std::vector<std::string>{"theirs"}));
    EXPECT_EQ(http_delta(), 2);
    EXPECT_EQ(agents_delta(), 0);
    EXPECT_FALSE(has_data_connection(r, "a"));
    EXPECT_TRUE(watch.expired()) << "the registry still holds the data session queue";
}

TEST_F(RegistryTest, UnregisterAsksTheDataSessionToClose) {
    Registry& r = *registry_;
    auto queue = std::make_shared<FakeQueue>();
    register_agent(r, "a", 1);
    set_data_connection(r, "a", 7, queue);
    // Teardown compares the agent's connection ids, here 2 against 1.
    unregister_agent(r, "a", 2);  // stale: nothing happens
    EXPECT_EQ(queue->close_requests.load(), 0);
    EXPECT_TRUE(has_data_connection(r, "a"));
    unregister_agent(r, "a", 1);
    EXPECT_EQ(queue->close_requests.load(), 1);
    EXPECT_FALSE(has_data_connection(r, "a"));
}

TEST_F(RegistryTest, NewerDataConnectionWins) {
    struct Case {
        std::uint64_t first_seq;
        std::uint64_t second_seq;
        std::uint64_t dropped_seq;
        bool second_wins;
        bool left_after_drop;
    };
    // The higher sequence number wins whatever the order of arrival, and dropping takes effect
    // only if the number is that of the stored session.
    const Case cases[] = {
        {5, 3, 3, false, true},   // older connection arrives late; its end removes nothing
        {3, 5, 3, true, true},    // newer replaces; the old session's end leaves it
        {3, 5, 5, true, false},   // the newer session's own end removes it
        {4, 4, 4, false, false},  // equal seq keeps the first
    };
    for (const auto& c : cases) {
        auto r = new_registry();
        auto first = std::make_shared<FakeQueue>();
        auto second = std::make_shared<FakeQueue>();
        set_data_connection(*r, "a", c.first_seq, first);
        set_data_connection(*r, "a", c.second_seq, second);
        auto winner = c.second_wins ? second : first;
        auto loser = c.second_wins ? first : second;
        EXPECT_EQ(data_connection_sender(*r, "a"), winner) << c.first_seq << "," << c.second_seq;
        // Held here twice (the local and winner/loser) and, for the winner, by the registry.
        EXPECT_EQ(loser.use_count(), 2) << "the losing handle was kept";
        EXPECT_EQ(winner.use_count(), 3);

        // Takes no agent id: the sequence number alone identifies the session to remove.
        drop_data_connection(*r, c.dropped_seq);
        EXPECT_EQ(has_data_connection(*r, "a"), c.left_after_drop)
            << c.first_seq << "," << c.second_seq;
    }
    EXPECT_EQ(data_connection_sender(*registry_, "nobody"), nullptr);
}

TEST_F(RegistryTest, ConcurrentRegistrationsKeepCountersEqualToMapSizes) {
    Registry& r = *registry_;
    constexpr int threads = 8;
    constexpr int iterations = 400;
    constexpr int agents = 3;  // shared by all threads: stale teardowns and takeovers happen
    std::atomic<std::uint64_t> conn_ids{1};
    std::atomic<std::uint64_t> seqs{1};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < iterations; ++i) {
                // Neighbouring threads work on different agents at the same step, but every thread
                // goes through all three, so each agent is registered and torn down from several
                // threads at once.
                std::string agent = "agent" + std::to_string((t + i) % agents);
                std::uint64_t conn = conn_ids.fetch_add(1);
                register_agent(r, agent, conn);
                // The five "sub" names are shared by all agents, so some registrations are
                // refused, while the "-own" name below is contested only between connections of
                // one agent.
                register_http_tunnel(r, "sub" + std::to_string(i % 5), {agent, "web", conn});
                register_http_tunnel(r, agent + "-own", {agent, "web", conn});
                set_data_connection(r, agent, seqs.fetch_add(1), std::make_shared<FakeQueue>());
                // The route can be gone or changed by the time it is used, so no result is
                // asserted inside the threads; here it matters only that the calls are sound under
                // contention.
                if (auto route = lookup_http_tunnel(r, "sub" + std::to_string(i % 5))) {
                    auto sender = data_connection_sender(r, route->agent_id);
                    (void)sender;
                }
                if (i % 16 == 0) {
                    (void)list_agents(r);
                    (void)list_http_routes(r);
                    (void)http_routes_of(r, agent);
                }
                if (i % 3 == 0)
                    unregister_http_tunnel(r, agent + "-own", conn);
                // Aims at the sequence number handed out last, which may belong to another
                // thread's session or may not be stored yet.
                if (i % 7 == 0)
                    drop_data_connection(r, seqs.load() - 1);
                unregister_agent(r, agent, conn);
            }
        });
    }
    for (auto& w : workers)
        w.join();

    // Only after the joins are the counters and the maps at rest, so that they can be compared
    // exactly.
    EXPECT_EQ(agents_delta(), static_cast<std::int64_t>(list_agents(r).size()));
    EXPECT_EQ(http_delta(), static_cast<std::int64_t>(list_http_routes(r).size()));
    // The ids handed out count up from 1, so UINT64_MAX is newer than any of them and no leftover
    // agent or route can be kept as belonging to a later session.
    for (int a = 0; a < agents; ++a)
        unregister_agent(r, "agent" + std::to_string(a), UINT64_MAX);
    EXPECT_EQ(agents_delta(), 0);
    EXPECT_EQ(http_delta(), 0);
    EXPECT_TRUE(list_agents(r).empty());
}

}  // namespace
}  // namespace norvik::server

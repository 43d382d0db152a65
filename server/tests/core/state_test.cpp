/*
 * Covers the server's process-wide slots and counters, the directory of P2P names and the fan-out
 * of frames to control queues. The slot tests share one process: a slot keeps its first value, so
 * the checks for empty slots hold only while nothing has filled them earlier. The directory and
 * queue tests use local objects and are independent. The last test runs a directory, a queue table
 * and a once-only slot under eight threads and checks totals that do not depend on scheduling.
 */
#include "norvik/server/core/state.hpp"

#include "norvik/server/core/once_slot.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace norvik::server {
namespace {

// No test of this executable fills these slots, so each reads as empty.
TEST(StateSlots, EmptyRequiredSlotsFailWithTheirMessage) {
    struct Case {
        const char* message;
        // Wrapped in a function so that the failing read happens inside the try block below and
        // not while the table is built.
        std::function<void()> read;
    };
    const Case cases[] = {
        {"server db not initialized", [] { (void)global_db(); }},
        {"server id not initialized", [] { (void)global_server_id(); }},
        {"server state not initialized", [] { (void)global_registry(); }},
        {"server state not initialized", [] { (void)list_p2p_services("acc"); }},
        {"server state not initialized", [] { add_control_queue("a/b", nullptr); }},
        {"server state not initialized", [] { prune_watch_lists(); }},
    };
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << "no failure, expected " << c.message;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(StateSlots, OptionalTextSlotsKeepTheFirstValue) {
    EXPECT_EQ(global_relay_url(), std::nullopt);
    EXPECT_EQ(global_data_address(), std::nullopt);
    set_relay_url("https://relay.example.com");
    set_relay_url("https://other.example.com");
    // Setting nullopt also fills the slot, so the address that follows is ignored.
    set_data_address(std::nullopt);
    set_data_address("127.0.0.1:9008");
    EXPECT_EQ(global_relay_url(), "https://relay.example.com");
    EXPECT_EQ(global_data_address(), std::nullopt);  // filled with none
}

TEST(StateSlots, StartValuesAndServerIdAreSetOnce) {
    // Must be read before the setters below, since a filled slot cannot be emptied again.
    EXPECT_EQ(global_start_time(), std::nullopt);
    auto instant = std::chrono::steady_clock::now();
    set_start_instant(instant);
    set_start_instant(instant + std::chrono::hours(1));
    set_start_time(1700000000);
    set_start_time(1);
    EXPECT_EQ(global_start_instant(), instant);
    EXPECT_EQ(global_start_time(), 1700000000u);
}

TEST(StateCounters, ConnIdsAndRunIdsStartAtOne) {
    // The counters belong to the process, so these exact values hold only if nothing has drawn an
    // id before this test.
    EXPECT_EQ(next_conn_id(), 1u);
    EXPECT_EQ(next_conn_id(), 2u);
    EXPECT_EQ(next_run_id(), 1u);
    EXPECT_EQ(next_run_id(), 2u);
}

TEST(StateClock, UnixNowIsTheWallClockInSeconds) {
    // system_clock, not time(): the latter reads a coarser clock that may lag behind.
    auto seconds = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Reading the clock on both sides keeps the test valid when a second ticks over between the
    // calls.
    auto before = seconds();
    auto now = unix_now();
    auto after = seconds();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(StatePolicy, TheBuiltInPolicyIsCreatedOnFirstUse) {
    // This first call creates the policy. From then on its address must not change, as callers may
    // keep the reference.
    TunnelPolicy& policy = global_tunnel_policy();
    EXPECT_EQ(&policy, &global_tunnel_policy());
    EXPECT_NE(dynamic_cast<BuiltinTunnelPolicy*>(&policy), nullptr);
    set_tunnel_policy(std::make_shared<BuiltinTunnelPolicy>());  // too late: ignored
    EXPECT_EQ(&policy, &global_tunnel_policy());
    EXPECT_TRUE(policy.admit_request("000000001"));
}

// Ids made here differ in the last byte only, so a comparison that stops early would take two
// endpoints for the same one.
EndpointId endpoint(std::uint8_t last) {
    EndpointId id{};
    id.fill(7);
    id.back() = last;
    return id;
}

P2PAnnouncement announcement(std::string account, std::string name, std::uint64_t conn_id,
                             EndpointId id, std::string display = "") {
    // Filled by position, and the order differs from the parameters: conn_id and id come before
    // the name. The last member stays null.
    return {std::move(account), conn_id, id, std::move(name), std::move(display), nullptr};
}

TEST(P2PDirectory, NameBelongsToTheFirstEndpoint) {
    P2PDirectory dir;
    const std::string key = p2p_service_key("acc", "cam");
    EXPECT_EQ(key, "acc/cam");
    struct Step {
        std::uint8_t endpoint;
        std::uint64_t conn_id;
        const char* display;
        AnnounceOutcome outcome;
        std::uint64_t stored_conn;
        const char* stored_display;
    };
    // The steps build on each other. Endpoint 1 takes the name, endpoint 2 is refused and leaves
    // the entry untouched, and endpoint 1 may announce again and replace its connection id and
    // display name.
    const Step steps[] = {
        {1, 10, "x1", AnnounceOutcome::accepted, 10, "x1"},
        {2, 11, "y", AnnounceOutcome::taken, 10, "x1"},  // differs in the last byte only
        {1, 12, "x2", AnnounceOutcome::accepted, 12, "x2"},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(dir.announce(
                      key, announcement("acc", "cam", s.conn_id, endpoint(s.endpoint), s.display)),
                  s.outcome);
        auto stored = dir.lookup(key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->conn_id, s.stored_conn);
        EXPECT_EQ(stored->display_name, s.stored_display);
    }
    EXPECT_FALSE(dir.lookup("acc/none"));
}

TEST(P2PDirectory, ListsTheNamesOfOneAccountSorted) {
    P2PDirectory dir;
    for (const char* name : {"nas", "cam"}) {
        dir.announce(p2p_service_key("acc", name), announcement("acc", name, 1, endpoint(1)));
    }
    // "acc2" and "ac" are near misses of "acc": listing has to match the whole account, not a
    // common prefix.
    dir.announce("acc2/x", announcement("acc2", "x", 1, endpoint(1)));
    dir.announce("ac/y", announcement("ac", "y", 1, endpoint(1)));
    EXPECT_EQ(dir.list("acc"), (std::vector<std::string>{"cam", "nas"}));
    EXPECT_EQ(dir.list("acc2"), (std::vector<std::string>{"x"}));
    EXPECT_TRUE(dir.list("nobody").empty());
}

TEST(P2PDirectory, WithdrawalsOnlyRemoveTheirOwnConnection) {
    P2PDirectory dir;
    dir.announce("acc/cam", announcement("acc", "cam", 1, endpoint(1)));
    dir.announce("acc/nas", announcement("acc", "nas", 1, endpoint(1)));
    dir.announce("acc/web", announcement("acc", "web", 2, endpoint(1)));  // a newer session
    dir.announce("bob/cam", announcement("bob", "cam", 1, endpoint(3)));

    // The entry was announced by connection 1, so a withdrawal for connection 2 has no effect.
    dir.withdraw("acc", "cam", 2);
    EXPECT_TRUE(dir.lookup("acc/cam"));
    dir.withdraw("acc", "cam", 1);
    EXPECT_FALSE(dir.lookup("acc/cam"));

    // Both account and connection must match: "nas" goes, "web" stays because it came over
    // connection 2, and bob's "cam" stays although its connection id is also 1.
    dir.withdraw_all_of("acc", 1);
    EXPECT_EQ(dir.list("acc"), (std::vector<std::string>{"web"}));
    EXPECT_EQ(dir.list("bob"), (std::vector<std::string>{"cam"}));
}

// Records frames in place of a real control connection. A closed queue refuses the frame, and
// closed is atomic so that a test can flip it at any time; the mutex guards only the frames.
class FakeControlQueue : public ControlQueue {
  public:
    bool is_closed() const override { return closed; }
    bool try_send(std::string frame_text) override {
        if (closed)
            return false;
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame_text));
        return true;
    }
    std::atomic<bool> closed{false};
    std::mutex mutex;
    std::vector<std::string> frames;
};

TEST(ControlQueues, SendReachesOpenHandlesAndDropsClosedOnes) {
    ControlQueues queues;
    auto a = std::make_shared<FakeControlQueue>();
    auto b = std::make_shared<FakeControlQueue>();
    auto c = std::make_shared<FakeControlQueue>();
    for (const auto& q : {a, b, c})
        queues.add("acc/cam", q);
    queues.add("acc/cam", nullptr);  // ignored
    // Closed after it was added, so it is send that has to notice and drop it.
    b->closed = true;

    // Returns the number of handles that took the frame, here a and c.
    EXPECT_EQ(queues.send("acc/cam", "frame-1"), 2u);
    EXPECT_EQ(queues.handle_count("acc/cam"), 2u);
    EXPECT_EQ(a->frames, (std::vector<std::string>{"frame-1"}));
    EXPECT_TRUE(b->frames.empty());
    EXPECT_EQ(c->frames, (std::vector<std::string>{"frame-1"}));
    // One reference is left, the local b, as the copies in the loop's list are gone by now.
    EXPECT_EQ(b.use_count(), 1) << "closed handle still held";

    EXPECT_EQ(queues.send("nobody/x", "frame"), 0u);
    a->closed = true;
    c->closed = true;
    EXPECT_EQ(queues.send("acc/cam", "frame-2"), 0u);
    // When the last handle is dropped the key counts as having none, just like an unknown key.
    EXPECT_EQ(queues.handle_count("acc/cam"), 0u);
}

TEST(ControlQueues, PruneDropsClosedHandlesAndEmptyKeys) {
    ControlQueues queues;
    auto open = std::make_shared<FakeControlQueue>();
    auto closed = std::make_shared<FakeControlQueue>();
    closed->closed = true;
    queues.add("k/open", open);
    queues.add("k/mixed", closed);
    queues.add("k/mixed", open);
    queues.add("k/closed", closed);

    queues.prune();
    EXPECT_EQ(queues.handle_count("k/open"), 1u);
    EXPECT_EQ(queues.handle_count("k/mixed"), 1u);
    EXPECT_EQ(queues.handle_count("k/closed"), 0u);
    // Both keys that held the closed handle have let go of it, leaving the local one.
    EXPECT_EQ(closed.use_count(), 1);
    queues.prune();  // all open: nothing changes
    EXPECT_EQ(queues.handle_count("k/mixed"), 1u);
    // The local handle plus one each under "k/open" and "k/mixed".
    EXPECT_EQ(open.use_count(), 3);
}

}  // namespace
}  // namespace norvik::server

namespace norvik::server {
namespace {

TEST(StateConcurrency, DirectoryQueuesAndSlotsUnderManyThreads) {
    P2PDirectory dir;
    ControlQueues queues;
    OnceSlot<std::string> slot;
    constexpr int threads = 8;
    constexpr int iterations = 300;
    std::atomic<int> slot_fills{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // All threads try to fill the slot; set returns true to the one that succeeds, so the
            // total must be 1.
            if (slot.set("value-" + std::to_string(t)))
                slot_fills.fetch_add(1);
            for (int i = 0; i < iterations; ++i) {
                std::string account = "acc" + std::to_string(i % 3);
                std::string name = "svc" + std::to_string(i % 4);
                // Unique over all threads, as i stays below iterations: t = 2 and i = 5 give 2 *
                // 300 + 5 = 605.
                std::uint64_t conn = static_cast<std::uint64_t>(t) * iterations + i;
                // Even and odd threads use different endpoints, so they compete for the same names
                // and some announcements are refused.
                dir.announce(p2p_service_key(account, name),
                             announcement(account, name, conn, endpoint(t % 2)));
                (void)dir.lookup(p2p_service_key(account, name));
                (void)dir.list(account);
                if (i % 2 == 0)
                    dir.withdraw(account, name, conn);
                if (i % 5 == 0)
                    dir.withdraw_all_of(account, conn);

                auto queue = std::make_shared<FakeControlQueue>();
                // The account also comes from i % 3, so every queue under "acc0" is closed and
                // every other one is open.
                queue->closed = i % 3 == 0;
                queues.add(account + "/" + name, queue);
                queues.send(account + "/" + name, "frame");
                if (i % 10 == 0)
                    queues.prune();
                if (const std::string* value = slot.get()) {
                    // rfind with position 0 tests for the prefix, so a half-written value would
                    // show up here.
                    EXPECT_EQ(value->rfind("value-", 0), 0u);
                }
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(slot_fills.load(), 1);
    // Keys 0, 3, 6 and 9 of the twelve got only closed handles; the others 25 open ones per
    // thread.
    queues.prune();
    // As 3 and 4 share no factor, k runs through all twelve pairs: k = 5 is "acc2/svc1". Each
    // thread visits a key 300 / 12 = 25 times, which makes 25 * 8 = 200 open handles.
    for (int k = 0; k < 12; ++k) {
        std::string key = "acc" + std::to_string(k % 3) + "/svc" + std::to_string(k % 4);
        EXPECT_EQ(queues.handle_count(key), k % 3 == 0 ? 0u : 25u * threads) << key;
    }
}

}  // namespace
}  // namespace norvik::server

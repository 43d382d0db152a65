#include "norvik/server/control/outbound.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace norvik::server {
namespace {

namespace asio = boost::asio;

TEST(OutboundQueue, EndsAfterLastSenderAndDrainsFirst) {
    asio::io_context io;
    OutboundQueue<int> queue(io.get_executor());
    std::vector<int> got;
    bool ended = false;
    {
        auto a = queue.sender();
        auto b = a;
        EXPECT_TRUE(a.push(1));
        EXPECT_TRUE(b.push(2));
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (auto item = co_await queue.next())
                    got.push_back(*item);
                ended = true;
            },
            asio::detached);
        io.poll();
        EXPECT_EQ(got, (std::vector<int>{1, 2}));
        EXPECT_FALSE(ended);
        b.push(3);
    }
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(ended);
}

TEST(OutboundQueue, ClosedQueueRefusesAndDrops) {
    asio::io_context io;
    OutboundQueue<int> queue(io.get_executor());
    auto sender = queue.sender();
    sender.push(1);
    queue.close();
    EXPECT_TRUE(sender.is_closed());
    EXPECT_FALSE(sender.push(2));
    std::optional<int> first = 42;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await queue.next(); }, asio::detached);
    io.run();
    EXPECT_FALSE(first);
}

TEST(OutboundQueue, ByteLimitOverflowsInsteadOfWaiting) {
    asio::io_context io;
    OutboundQueue<std::string> queue(io.get_executor(), 10);
    auto sender = queue.sender();
    EXPECT_TRUE(sender.push(std::string(25, 'a')));  // an empty queue takes any element
    EXPECT_FALSE(sender.push("b"));                  // over the limit: the queue overflows
    EXPECT_TRUE(queue.overflowed());
    EXPECT_TRUE(sender.is_closed());
    std::optional<std::string> first = "x";
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await queue.next(); }, asio::detached);
    io.run();
    EXPECT_FALSE(first);  // what was queued is dropped

    OutboundQueue<std::string> drained(io.get_executor(), 10);
    auto s2 = drained.sender();
    std::vector<std::string> got;
    for (int i = 0; i < 3; ++i) {  // taking elements out frees their bytes
        EXPECT_TRUE(s2.push(std::string(6, 'c')));
        io.restart();
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { got.push_back(*co_await drained.next()); },
            asio::detached);
        io.run();
    }
    EXPECT_EQ(got.size(), 3u);
    EXPECT_FALSE(drained.overflowed());
}

TEST(OutboundQueue, NextUntilTimesOutWithoutEndingTheQueue) {
    using clock = std::chrono::steady_clock;
    asio::io_context io;
    OutboundQueue<int> queue(io.get_executor());
    std::optional<OutboundQueue<int>::Sender> sender = queue.sender();
    struct Step {
        std::optional<int> item;
        bool timed_out;
    };
    std::vector<Step> steps;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto take = [&](clock::time_point until) -> asio::awaitable<void> {
                bool timed_out = true;
                auto item = co_await queue.next_until(until, &timed_out);
                steps.push_back({item, timed_out});
            };
            co_await take(clock::now() + std::chrono::milliseconds(5));  // empty: times out
            sender->push(1);
            sender->push(2);
            co_await take(clock::now() + std::chrono::hours(1));  // an element comes at once
            co_await take(clock::now() - std::chrono::hours(1));  // a queued one beats the time
            sender.reset();
            co_await take(clock::now() + std::chrono::hours(1));  // no producer left: the end
        },
        asio::detached);
    io.run();
    ASSERT_EQ(steps.size(), 4u);
    const std::vector<std::pair<std::optional<int>, bool>> want{
        {std::nullopt, true}, {1, false}, {2, false}, {std::nullopt, false}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(steps[i].item, want[i].first) << "step " << i;
        EXPECT_EQ(steps[i].timed_out, want[i].second) << "step " << i;
    }
}

// The handler form of next_until, as the frame writer waits: a wait with nothing to take times
// out, a push wakes a waiting one, a close ends one.
TEST(OutboundQueue, HandlerWaitIsWokenByAPushAndEndedByAClose) {
    using clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    asio::io_context io;
    OutboundQueue<int> queue(io.get_executor());
    auto sender = queue.sender();
    asio::steady_timer later(io);
    std::vector<std::pair<std::optional<int>, bool>> got;
    auto record = [&](std::optional<int> item, bool timed_out) {
        got.emplace_back(item, timed_out);
    };
    auto third = [&](std::optional<int> item, bool timed_out) { record(item, timed_out); };
    auto second = [&](std::optional<int> item, bool timed_out) {
        record(item, timed_out);
        queue.async_next_until(clock::now() + 1h, third);
        later.expires_after(1ms);
        later.async_wait([&](const boost::system::error_code&) { queue.close(); });
    };
    auto first = [&](std::optional<int> item, bool timed_out) {
        record(item, timed_out);
        queue.async_next_until(clock::now() + 1h, second);
        later.expires_after(1ms);
        later.async_wait([&](const boost::system::error_code&) { sender.push(7); });
    };
    queue.async_next_until(clock::now() + 5ms, first);
    io.run();
    const std::vector<std::pair<std::optional<int>, bool>> want{
        {std::nullopt, true}, {7, false}, {std::nullopt, false}};
    EXPECT_EQ(got, want);
}

TEST(OutboundQueueConcurrency, ProducersOnManyThreadsKeepTheirOrder) {
    constexpr int threads = 8, per_thread = 5000;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    OutboundQueue<std::pair<int, int>> queue(strand);
    std::vector<int> next_expected(threads, 0);
    int total = 0;
    bool in_order = true;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await queue.next()) {
                auto [who, seq] = *item;
                in_order = in_order && seq == next_expected[who];
                next_expected[who] = seq + 1;
                ++total;
            }
        },
        asio::detached);
    std::vector<std::thread> producers;
    {
        auto sender = queue.sender();
        for (int t = 0; t < threads; ++t) {
            producers.emplace_back([t, sender] {
                for (int i = 0; i < per_thread; ++i)
                    sender.push({t, i});
            });
        }
    }
    std::thread runner([&] { io.run(); });
    for (auto& p : producers)
        p.join();
    runner.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, threads * per_thread);
}

}  // namespace
}  // namespace norvik::server

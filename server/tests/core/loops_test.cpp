#include "norvik/server/core/loops.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

namespace norvik::server {
namespace {

// Each loop runs on a thread of its own, and next() deals them out in turn.
TEST(EventLoops, DealsTheLoopsOutInTurnEachOnItsOwnThread) {
    EventLoops loops(3);
    ASSERT_EQ(loops.size(), 3u);
    std::set<std::thread::id> threads;
    std::set<const void*> contexts;
    for (int i = 0; i < 6; ++i) {
        auto executor = loops.next();
        contexts.insert(&asio::query(executor, asio::execution::context));
        std::promise<std::thread::id> ran;
        asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
        threads.insert(ran.get_future().get());
    }
    EXPECT_EQ(contexts.size(), 3u);
    EXPECT_EQ(threads.size(), 3u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Seats are counted per loop, up to the limit, and come back when their holder goes.
TEST(EventLoops, SeatsPerLoopUpToTheLimit) {
    EventLoops loops(2);
    auto first = loops.loop(0).get_executor();
    auto second = loops.loop(1).get_executor();
    std::optional<LoopSeat> a = loops.take_seat(first, 2);
    std::optional<LoopSeat> b = loops.take_seat(first, 2);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(loops.take_seat(first, 2));
    EXPECT_TRUE(loops.take_seat(second, 2)) << "the other loop counts its own seats";
    a.reset();
    auto c = loops.take_seat(first, 2);
    EXPECT_TRUE(c);
    LoopSeat moved = std::move(*c);
    c.reset();  // the moved-from seat gives back nothing
    EXPECT_FALSE(loops.take_seat(first, 2));

    asio::io_context elsewhere;
    EXPECT_FALSE(loops.take_seat(elsewhere.get_executor(), 2)) << "not one of the loops";
}

// Without installed loops a connection gets a strand of the executor it came with, and a
// relay always has its seat.
TEST(EventLoops, WithoutInstalledLoops) {
    asio::io_context io;
    auto executor = next_loop_executor(io.get_executor());
    EXPECT_EQ(&asio::query(executor, asio::execution::context), &io);
    EXPECT_TRUE(take_relay_seat(io.get_executor()));
    EventLoops loops(1);
    set_event_loops(&loops);
    auto on_loop = connection_executor(io.get_executor());
    EXPECT_EQ(&asio::query(on_loop, asio::execution::context),
              static_cast<asio::execution_context*>(&loops.loop(0)));
    set_event_loops(nullptr);
}

}  // namespace
}  // namespace norvik::server

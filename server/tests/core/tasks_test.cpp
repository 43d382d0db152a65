#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/net.hpp"

namespace norvik::server {
namespace {

asio::awaitable<void> wait_for_ever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> end_at_once() {
    co_return;
}

// A task leaves the table when it ends, and also when its runtime is destroyed while it waits:
// the table must not keep the executor of a runtime that is gone.
TEST(TaskTable, TasksLeaveWhenTheyEndOrTheirRuntimeIsDestroyed) {
    std::optional<asio::io_context> io(std::in_place);
    spawn_task(io->get_executor(), end_at_once(), "test", "short task");
    spawn_task(io->get_executor(), wait_for_ever(), "test", "waiting task");
    io->run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(wait_for_tasks(std::chrono::milliseconds(0)), 1u);
    io.reset();
    EXPECT_EQ(wait_for_tasks(std::chrono::milliseconds(0)), 0u);
}

}  // namespace
}  // namespace norvik::server

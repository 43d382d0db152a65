#include "norvik/server/data/relay_bounds.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace norvik::server {
namespace {

using std::chrono::milliseconds;

// The account counts what it must, refuses growth past its bound, and says when it is over it.
TEST(RelayBounds, MemoryAccount) {
    RelayMemory memory(1000);
    EXPECT_TRUE(memory.try_charge(600));
    EXPECT_FALSE(memory.try_charge(401));
    EXPECT_TRUE(memory.try_charge(400));
    EXPECT_FALSE(memory.over());
    memory.charge(10);  // never refused
    EXPECT_TRUE(memory.over());
    EXPECT_FALSE(memory.try_charge(1));
    memory.release(1010);
    EXPECT_EQ(memory.used(), 0u);
    EXPECT_LE(default_relay_memory_limit(), std::size_t{512} << 20);
    EXPECT_GT(default_relay_memory_limit(), 0u);
}

// The test knob: names=milliseconds, each replacing its bound; anything else is refused whole.
TEST(RelayBounds, TimesFromTheTestKnob) {
    const RelayTimes defaults;
    EXPECT_EQ(defaults.open, milliseconds(10'000));
    EXPECT_EQ(defaults.half_closed, milliseconds(60'000));
    EXPECT_EQ(defaults.http_idle, milliseconds(90'000));
    EXPECT_EQ(defaults.keepalive, milliseconds(120'000));

    auto some = parse_relay_times("open=300,keepalive=2000");
    ASSERT_TRUE(some);
    EXPECT_EQ(some->open, milliseconds(300));
    EXPECT_EQ(some->keepalive, milliseconds(2000));
    EXPECT_EQ(some->half_closed, defaults.half_closed);
    EXPECT_EQ(some->http_idle, defaults.http_idle);
    auto all = parse_relay_times("open=1,half_closed=2,http_idle=3,keepalive=4");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->half_closed, milliseconds(2));
    EXPECT_EQ(all->http_idle, milliseconds(3));
    EXPECT_TRUE(parse_relay_times(""));

    for (std::string_view bad : {"open", "open=", "open=0", "open=-5", "open=5s", "idle=5",
                                 "open=5,", "open=5;keepalive=3", " open=5"})
        EXPECT_FALSE(parse_relay_times(bad)) << bad;
}

}  // namespace
}  // namespace norvik::server

#include "norvik/server/core/budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace norvik::server {
namespace {

using boost::asio::ip::make_address;

TEST(DescriptorBudget, ReserveByLimit) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {64, 32}, {200, 50}, {1024, 256}, {65536, 1024}, {1 << 20, 1024},
    };
    for (auto [limit, reserve] : cases)
        EXPECT_EQ(descriptor_reserve(limit), reserve) << limit;
}

// Slots up to the budget, from however many sources; past it none, until one is handed back.
TEST(DescriptorBudget, SlotsUpToTheBudget) {
    ConnectionBudget budget("test", "test connections", 1);
    budget.set_limit(3);
    {
        std::vector<BudgetSlot> held;
        for (const char* source : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
            auto slot = budget.take(make_address(source));
            ASSERT_TRUE(slot);
            held.push_back(std::move(*slot));
        }
        EXPECT_FALSE(budget.take(make_address("10.0.0.4")));
        held.pop_back();
        EXPECT_TRUE(budget.take(make_address("10.0.0.4")));
        held.front().release();
        EXPECT_EQ(budget.open(), 1u);
    }
    EXPECT_EQ(budget.open(), 0u);
    EXPECT_TRUE(budget.take(make_address("10.0.0.4")));
}

// One source holds at most its share, while the others still get theirs; IPv4 mapped into IPv6
// is that IPv4 host, and an IPv6 /64 is one source.
TEST(DescriptorBudget, OneSourceHoldsItsShareOnly) {
    ConnectionBudget budget("test", "test connections", 4);
    budget.set_limit(64);
    ASSERT_EQ(budget.source_limit(), 16u);
    const struct {
        const char* first;
        const char* second;  // the same source as `first`
    } sources[] = {
        {"192.0.2.7", "::ffff:192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9"},
    };
    for (const auto& source : sources) {
        std::vector<BudgetSlot> held;
        for (std::size_t i = 0; i < budget.source_limit(); ++i) {
            const char* address = i % 2 ? source.second : source.first;
            auto slot = budget.take(make_address(address));
            ASSERT_TRUE(slot) << address;
            held.push_back(std::move(*slot));
        }
        EXPECT_FALSE(budget.take(make_address(source.first))) << source.first;
        EXPECT_FALSE(budget.take(make_address(source.second))) << source.second;
        EXPECT_EQ(budget.open_from(make_address(source.first)), 16u);
        EXPECT_TRUE(budget.take(make_address("198.51.100.1"))) << "another source";
        EXPECT_TRUE(budget.take(make_address("2001:db8:1:3::1"))) << "the next /64";
        held.pop_back();
        EXPECT_TRUE(budget.take(make_address(source.second)));
    }
    EXPECT_EQ(budget.open(), 0u);
}

// A source's share is its fraction of the budget, but at a small budget still a few connections,
// and never more than the whole budget.
TEST(DescriptorBudget, SourceShareHasAFloor) {
    const struct {
        std::size_t limit, divisor, share;
    } cases[] = {
        {800, 8, 100}, {64, 8, 8}, {15, 8, 8}, {5, 8, 5}, {3, 1, 3},
    };
    for (const auto& c : cases) {
        ConnectionBudget budget("test", "test connections", c.divisor);
        budget.set_limit(c.limit);
        EXPECT_EQ(budget.source_limit(), c.share) << c.limit << " / " << c.divisor;
    }
}

// Extra descriptors (a relay's pipe) come from the same budget, but only while they and the
// connections fill at most half of it.
TEST(DescriptorBudget, ExtraDescriptorsLeaveHalfToConnections) {
    ConnectionBudget budget("test", "test connections", 1);
    budget.set_limit(10);
    {
        auto connection = budget.take(make_address("10.0.0.1"));
        auto pipe = budget.take_extra(2);
        auto second = budget.take_extra(2);
        ASSERT_TRUE(connection && pipe && second);
        EXPECT_FALSE(budget.take_extra(1));
        EXPECT_TRUE(budget.take(make_address("10.0.0.1")));
    }
    EXPECT_TRUE(budget.take_extra(5));
    EXPECT_FALSE(budget.take_extra(6));
}

}  // namespace
}  // namespace norvik::server

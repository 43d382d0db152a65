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
    budget.set_limit(8);
    ASSERT_EQ(budget.source_limit(), 2u);
    const struct {
        const char* first;
        const char* second;  // the same source as `first`
    } sources[] = {
        {"192.0.2.7", "::ffff:192.0.2.7"},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9"},
    };
    for (const auto& source : sources) {
        std::vector<BudgetSlot> held;
        for (const char* address : {source.first, source.second}) {
            auto slot = budget.take(make_address(address));
            ASSERT_TRUE(slot) << address;
            held.push_back(std::move(*slot));
        }
        EXPECT_FALSE(budget.take(make_address(source.first))) << source.first;
        EXPECT_FALSE(budget.take(make_address(source.second))) << source.second;
        EXPECT_EQ(budget.open_from(make_address(source.first)), 2u);
        EXPECT_TRUE(budget.take(make_address("198.51.100.1"))) << "another source";
        EXPECT_TRUE(budget.take(make_address("2001:db8:1:3::1"))) << "the next /64";
        held.pop_back();
        EXPECT_TRUE(budget.take(make_address(source.second)));
    }
    EXPECT_EQ(budget.open(), 0u);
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

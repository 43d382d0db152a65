#include "norvik/server/data/budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace norvik::server {
namespace {

TEST(DescriptorBudget, ReserveByLimit) {
    const std::pair<std::size_t, std::size_t> cases[] = {
        {64, 32}, {200, 50}, {1024, 256}, {65536, 1024}, {1 << 20, 1024},
    };
    for (auto [limit, reserve] : cases)
        EXPECT_EQ(descriptor_reserve(limit), reserve) << limit;
}

// Slots up to the budget; past it none, until one is handed back.
TEST(DescriptorBudget, SlotsUpToTheBudget) {
    const std::size_t before = public_connection_limit();
    set_public_connection_limit(public_connections_open() + 3);
    {
        std::vector<PublicSlot> held;
        for (int i = 0; i < 3; ++i) {
            auto slot = take_public_slot();
            ASSERT_TRUE(slot);
            held.push_back(std::move(*slot));
        }
        EXPECT_FALSE(take_public_slot());
        held.pop_back();
        EXPECT_TRUE(take_public_slot());
    }
    EXPECT_TRUE(take_public_slot());
    set_public_connection_limit(before);
}

// Extra descriptors (a relay's pipe) come from the same budget, only while they and the
// connections fill at most half of it, and a connection can still be taken after them.
TEST(DescriptorBudget, ExtraDescriptorsLeaveHalfToConnections) {
    const std::size_t before = public_connection_limit();
    ASSERT_EQ(public_connections_open(), 0u);
    set_public_connection_limit(10);
    {
        auto connection = take_public_slot();
        auto pipe = take_extra_descriptors(2);
        auto second = take_extra_descriptors(2);
        ASSERT_TRUE(connection && pipe && second);
        EXPECT_EQ(public_connections_open(), 5u);
        EXPECT_FALSE(take_extra_descriptors(1));
        EXPECT_TRUE(take_public_slot());
    }
    EXPECT_EQ(public_connections_open(), 0u);
    EXPECT_TRUE(take_extra_descriptors(5));
    EXPECT_FALSE(take_extra_descriptors(6));
    set_public_connection_limit(before);
}

}  // namespace
}  // namespace norvik::server

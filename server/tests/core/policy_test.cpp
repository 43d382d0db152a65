/*
 * Checks the built-in tunnel policy: it accepts a requested subdomain unchanged or refuses it,
 * makes up a label when none is requested, and limits no account. Each test creates its own policy
 * object, so they do not depend on each other.
 */
#include "norvik/server/core/policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvik::server {
namespace {

TEST(BuiltinPolicy, ChoosesTheRequestedLabelOrRefusesIt) {
    BuiltinTunnelPolicy policy;
    struct Case {
        std::string requested;
        bool accepted;
    };
    // Accepted labels have 1 to 63 characters from a-z, 0-9 and the hyphen, with no hyphen at
    // either end. Capitals are refused, not lowered.
    const Case cases[] = {
        {"demo-1", true},
        {"a", true},
        {"a--b", true},
        {"0", true},
        {std::string(63, 'x'), true},
        {"", false},
        {"Demo", false},
        {"-demo", false},
        {"demo-", false},
        {"a_b", false},
        {"a.b", false},
        {std::string(64, 'x'), false},
    };
    for (const auto& c : cases) {
        auto chosen = policy.choose_sub_domain("000000042", c.requested);
        ASSERT_EQ(chosen.has_value(), c.accepted) << c.requested;
        if (chosen) {
            EXPECT_EQ(*chosen, c.requested);
        }
    }
}

TEST(BuiltinPolicy, NoRequestedNameGetsARandomLabel) {
    BuiltinTunnelPolicy policy;
    // nullopt asks for a random label, whereas an empty string is a request and is refused above.
    auto first = policy.choose_sub_domain("acc", std::nullopt);
    auto second = policy.choose_sub_domain("acc", std::nullopt);
    ASSERT_TRUE(first && second);
    for (const std::string& label : {*first, *second}) {
        ASSERT_EQ(label.size(), 8u);
        for (char c : label)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << c;
    }
    // Eight characters out of 36 allow about 2.8 trillion labels, so an equal pair by chance is
    // not a practical concern.
    EXPECT_NE(*first, *second);
}

TEST(BuiltinPolicy, SetsNoLimitsAndAdmitsEverything) {
    BuiltinTunnelPolicy policy;
    const AccountPolicy expected{std::nullopt, SubDomainRule::free, std::nullopt, std::nullopt,
                                 true};
    for (const char* account : {"", "000000001", "anyone", "x/y"}) {
        EXPECT_EQ(policy.account_policy(account), expected) << account;
        EXPECT_TRUE(policy.admit_request(account)) << account;
        // Has no result to check; it only has to accept any account text.
        policy.note_traffic(account, 1, 2);
    }
}

}  // namespace
}  // namespace norvik::server

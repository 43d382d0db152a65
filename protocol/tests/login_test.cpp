#include "norvik/protocol/login.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace norvik::protocol {
namespace {

TEST(LoginSigningBytes, GoldenLayout) {
    std::array<std::uint8_t, 32> nonce{};
    std::array<std::uint8_t, 32> server_id{};
    std::vector<std::uint8_t> expected(LOGIN_TAG.begin(), LOGIN_TAG.end());
    expected.resize(87, 0);
    expected[86] = 1;
    EXPECT_EQ(login_signing_bytes(nonce, server_id, 1), expected);

    // Distinct values show the order: tag, nonce, server id, big-endian time stamp.
    nonce.fill(0xaa);
    server_id.fill(0xbb);
    const auto bytes = login_signing_bytes(nonce, server_id, 0x0102030405060708);
    ASSERT_EQ(bytes.size(), 87u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "norvik-login-v1");
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 15, bytes.begin() + 47),
              std::vector<std::uint8_t>(32, 0xaa));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 47, bytes.begin() + 79),
              std::vector<std::uint8_t>(32, 0xbb));
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 79, bytes.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Label, ValidityTable) {
    struct Case {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"a", true},
        {"a-b", true},
        {"a--b", true},
        {"0", true},
        {std::string(63, 'x'), true},
        {"abc-123", true},
        {"", false},
        {"-a", false},
        {"a-", false},
        {"-", false},
        {"A", false},
        {"a_b", false},
        {"a.b", false},
        {"a b", false},
        {std::string(64, 'x'), false},
        {"\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_label(c.name), c.valid) << '"' << c.name << '"';
    }
}

TEST(Label, RandomLabelsAreValid) {
    for (int i = 0; i < 100; ++i) {
        const auto label = random_label();
        EXPECT_EQ(label.size(), 8u);
        EXPECT_EQ(label.find('-'), std::string::npos);
        EXPECT_TRUE(is_valid_label(label)) << label;
    }
}

}  // namespace
}  // namespace norvik::protocol

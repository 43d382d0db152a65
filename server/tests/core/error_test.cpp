#include "norvik/server/core/error.hpp"

#include <gtest/gtest.h>

namespace norvik::server {
namespace {

TEST(ErrorReport, Layouts) {
    struct Case {
        Error error;
        const char* report;
    };
    const Case cases[] = {
        {Error("boom"), "Error: boom\n"},
        {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
        {Error("root").context("middle").context("top"),
         "Error: top\n\nCaused by:\n    0: middle\n    1: root\n"},
        {Error("line one\nline two").context("top"),
         "Error: top\n\nCaused by:\n    line one\n    line two\n"},
        {Error("a\nb").context("c").context("top"),
         "Error: top\n\nCaused by:\n    0: c\n    1: a\n       b\n"},
        // The message reads as it does anywhere else; blank lines and a final line feed of a
        // cause leave no blanks at the ends of lines.
        {Error("first\n\n  advice"), "Error: first\n\n  advice\n"},
        {Error("at 1\n  |\n\nreason\n").context("top"),
         "Error: top\n\nCaused by:\n    at 1\n      |\n\n    reason\n"},
        {Error("x\n\ny\n").context("c").context("top\nmore"),
         "Error: top\nmore\n\nCaused by:\n    0: c\n    1: x\n\n       y\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.report(), c.report);
}

TEST(ErrorReport, WithContextKeepsSuccess) {
    Result<int> ok = 7;
    EXPECT_EQ(*with_context(ok, "never"), 7);
    Result<int> bad = fail("low");
    auto wrapped = with_context(bad, "high");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().to_string(), "high: low");
}

}  // namespace
}  // namespace norvik::server

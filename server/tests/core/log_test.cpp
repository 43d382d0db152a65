/*
 * Pins down which log events pass and what exact bytes a passing line has. The first tests ask a
 * Filter for the level of a target, the middle ones call format_line directly with a fixed time,
 * and the last sends events through an installed filter into a capturing sink. Installing a filter
 * and sink changes state shared by later log calls, so that test puts the default back at its end.
 */
#include "norvik/server/core/log.hpp"

#include <gtest/gtest.h>

namespace norvik::server::log {
namespace {

TEST(LogFilter, DefaultEnablesServerInfoAndIngressDebug) {
    // The default names its targets: a target outside norvik_server is off even for errors, which
    // the norvik_protocol line checks.
    auto f = Filter::default_filter();
    EXPECT_TRUE(f.enabled(Level::info, "norvik_server::control"));
    EXPECT_FALSE(f.enabled(Level::debug, "norvik_server::control"));
    EXPECT_TRUE(f.enabled(Level::debug, "norvik_server::ingress"));
    EXPECT_FALSE(f.enabled(Level::trace, "norvik_server::ingress"));
    EXPECT_FALSE(f.enabled(Level::error, "norvik_protocol"));
}

TEST(LogFilter, Parsing) {
    struct Case {
        const char* text;
        bool valid;
        const char* target;
        Level level;
    };
    // A bare level applies to targets without an entry of their own, and the more specific entry
    // wins: "warn,norvik_server::data=debug" gives debug for data but warn for tcp. A bare target
    // means trace, and empty text is valid but enables nothing. Target and level of the invalid
    // rows are not read.
    const Case cases[] = {
        {"", true, "norvik_server", Level::off},
        {"debug", true, "anything", Level::debug},
        {"other=trace", true, "norvik_server", Level::off},
        {"other=trace", true, "other::x", Level::trace},
        {"norvik_server", true, "norvik_server::data", Level::trace},
        {"warn,norvik_server::data=debug", true, "norvik_server::data", Level::debug},
        {"warn,norvik_server::data=debug", true, "norvik_server::tcp", Level::warn},
        {"norvik_server=loud", false, "", Level::off},
        {"a=b=c", false, "", Level::off},
        {"not a target", false, "", Level::off},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.text);
        ASSERT_EQ(f.has_value(), c.valid) << c.text;
        if (f) {
            EXPECT_EQ(f->level_for(c.target), c.level) << c.text << " / " << c.target;
        }
    }
}

TEST(LogLine, Format) {
    using namespace std::chrono;
    // 45us shows that the fraction is padded to six digits, .000045.
    auto when = sys_days{2026y / 12 / 31} + 1h + 2min + 3s + 45us;
    EXPECT_EQ(format_line(when, Level::info, "norvik_server::data", "data plane listening",
                          {{"addr", "127.0.0.1:9008"}}, false),
              "2026-12-31T01:02:03.000045Z  INFO norvik_server::data: data plane listening "
              "addr=127.0.0.1:9008\n");
    EXPECT_EQ(format_line(when, Level::error, "t", "m", {}, false),
              "2026-12-31T01:02:03.000045Z ERROR t: m\n");
    auto colored = format_line(when, Level::warn, "t", "m", {{"k", "v"}}, true);
    EXPECT_NE(colored.find("\x1b[33m WARN"), std::string::npos);
}

TEST(LogLine, PeerTextCannotForgeLinesOrGrowThem) {
    using namespace std::chrono;
    auto when = sys_days{2026y / 12 / 31};
    // Returns what follows the first ": ", which is the message and fields, since neither the time
    // nor the target "t" contains a colon followed by a blank.
    auto body = [&](std::string_view message, std::string value) {
        auto line = format_line(when, Level::debug, "t", message, {{"k", std::move(value)}}, false);
        return line.substr(line.find(": ") + 2);
    };
    struct Case {
        std::string message;
        std::string value;
        std::string expected;
    };
    // The caps count bytes and differ: 1024 for a value (1030 - 1024 = 6 more) and 4096 for a
    // message (5000 - 4096 = 904 more). Escapes are for control characters; quotes and valid UTF-8
    // pass unchanged.
    const Case cases[] = {
        {"bad \"x\n2026-12-31T00:00:00Z ERROR forged\"", "a\rb\tc",
         "bad \"x\\n2026-12-31T00:00:00Z ERROR forged\" k=a\\rb\\tc\n"},
        {"esc \x1b[31m del \x7f", "nul", "esc \\x1b[31m del \\x7f k=nul\n"},
        {"m", std::string(1030, 'v'), "m k=" + std::string(1024, 'v') + "...[6 more bytes]\n"},
        // A cut never splits a character: the two-byte "\u00e9" at the cap goes whole.
        {"m", std::string(1023, 'v') + "\xc3\xa9",
         "m k=" + std::string(1023, 'v') + "...[2 more bytes]\n"},
        {std::string(5000, 'm'), "v", std::string(4096, 'm') + "...[904 more bytes] k=v\n"},
        {"caf\xc3\xa9 ok", "\xe2\x9c\x93", "caf\xc3\xa9 ok k=\xe2\x9c\x93\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(body(c.message, c.value), c.expected) << c.message.substr(0, 40);
}

std::string captured;
void capture(std::string_view line) {
    captured += line;
}

TEST(LogEvent, FieldsInDeclaredOrder) {
    // capture appends to one string, so it is cleared after the install and before the events
    // under test.
    install(*Filter::parse("norvik_server=info"), false, capture);
    captured.clear();
    info("norvik_server::tcp", "listening", "port", 9001, "addr", "0.0.0.0");
    debug("norvik_server::tcp", "hidden");
    EXPECT_NE(captured.find(" INFO norvik_server::tcp: listening port=9001 addr=0.0.0.0\n"),
              std::string::npos);
    EXPECT_EQ(captured.find("hidden"), std::string::npos);
    install(Filter::default_filter(), false, nullptr);
}

}  // namespace
}  // namespace norvik::server::log

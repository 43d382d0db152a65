#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "norvik/text/escape.hpp"
#include "norvik/text/utf8.hpp"

namespace norvik::text {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, AppendEncodesEachLength) {
    const struct {
        char32_t cp;
        std::string_view bytes;
    } cases[] = {
        {0x00, "\0"sv},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + std::string(c.bytes)) << std::hex << static_cast<unsigned>(c.cp);
        const Sequence sequence = next_sequence(out, 1);
        EXPECT_TRUE(sequence.valid);
        EXPECT_EQ(sequence.length, c.bytes.size());
        EXPECT_EQ(sequence.scalar, c.cp);
    }
}

TEST(Utf8, InvalidSequencesAndWhatOneReplacementTakes) {
    const struct {
        std::string_view bytes;
        std::size_t length;
    } cases[] = {
        {"\x80", 1},              // lone continuation byte
        {"\xC0\xAF", 1},          // overlong lead
        {"\xE0\x80\x80", 1},      // overlong three bytes
        {"\xED\xA0\x80", 1},      // surrogate
        {"\xF4\x90\x80\x80", 1},  // past U+10FFFF
        {"\xF5\x80\x80\x80", 1},  // lead past U+10FFFF
        {"\xE2\x82", 2},          // cut short
        {"\xF0\x9F\x98", 3},      // cut short
        {"\xE2\x82x", 2},         // ASCII inside
    };
    for (const auto& c : cases) {
        const Sequence sequence = next_sequence(c.bytes, 0);
        EXPECT_FALSE(sequence.valid) << testing::PrintToString(std::string(c.bytes));
        EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(std::string(c.bytes));
        EXPECT_FALSE(valid(c.bytes));
    }
    EXPECT_TRUE(valid("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    EXPECT_EQ(lossy("a\xE2\x82x\xF0\x9F\x98"), "a\xEF\xBF\xBDx\xEF\xBF\xBD");
    EXPECT_EQ(scalar_count("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    EXPECT_TRUE(is_white_space(0x3000));
    EXPECT_TRUE(is_white_space(0x85));
    EXPECT_FALSE(is_white_space(0x200B));
}

TEST(Escape, StylesDifferOnlyInTheOtherControls) {
    const struct {
        std::string_view in;
        std::string_view json, toml, shown;
    } cases[] = {
        {"plain é", "plain é", "plain é", "plain é"},
        {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"\n\r\t", "\\n\\r\\t", "\\n\\r\\t", "\\n\\r\\t"},
        {"\b\f", "\\b\\f", "\\b\\f", "\\u{8}\\u{c}"},
        {"\0"sv, "\\u0000", "\\u0000", "\\0"},
        {"\x1B\x1F", "\\u001b\\u001f", "\\u001B\\u001F", "\\u{1b}\\u{1f}"},
        {"\x7F", "\x7F", "\\u007F", "\\u{7f}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in, Escapes::json), "\"" + std::string(c.json) + "\"");
        EXPECT_EQ(quote(c.in, Escapes::toml), "\"" + std::string(c.toml) + "\"");
        std::string shown = "<";
        append_escaped(shown, c.in, Escapes::shown);
        EXPECT_EQ(shown, "<" + std::string(c.shown));
    }
}

TEST(Escape, TomlQuotePrefersLiteralWhenItSavesEscapes) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {R"(C:\dir)", R"('C:\dir')"},
        {"say \"hi\"\ttab", "'say \"hi\"\ttab'"},
        {R"(it's \)", R"("it's \\")"},
        {"a\\\nb", R"("a\\\nb")"},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toml_quote(c.in), c.out);
}

}  // namespace
}  // namespace norvik::text

/*
 * Checks the editor by exact text: a document is parsed, edited once, and its text compared byte
 * for byte with what is expected. The edit tables hold small documents written in place and
 * splices of fixture files from NORVIK_TEST_DATA. After a set, expect_value also reads the text
 * with toml++, so a result must have the right meaning as well as the right bytes. Other tests
 * cover refused input, the kinds of paths and edits that must leave the text alone.
 */
#include "norvik/tomledit/document.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace norvik::tomledit {
namespace {

// Opened as binary so that "\r\n" reaches the test unchanged on every platform. A file that cannot
// be opened gives an empty string and no error here.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(NORVIK_TEST_DATA) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::vector<std::string> fixtures = {"default.toml", "crlf.toml", "inline.toml",
                                           "spacing.toml"};

// What toml++ reads at `key` equals `value`.
void expect_value(const std::string& text, const std::string& key, const Value& value) {
    // Throws when the text is not valid TOML, which fails the test that called this.
    toml::table table = toml::parse(text);
    const toml::node* node = &table;
    for (const auto& segment : split_key(key)) {
        // A failed ASSERT leaves only this helper, not the test that called it; here it also
        // prevents a null table from being used in the next step.
        ASSERT_NE(node->as_table(), nullptr) << key;
        node = node->as_table()->get(segment);
        ASSERT_NE(node, nullptr) << key;
    }
    if (auto* s = std::get_if<std::string>(&value)) {
        // value<T>() gives an optional that is empty when the node cannot be read as T, and an
        // empty optional equals no expected value.
        EXPECT_EQ(node->value<std::string>(), *s);
    } else if (auto* b = std::get_if<bool>(&value)) {
        EXPECT_EQ(node->value<bool>(), *b);
    } else if (auto* n = std::get_if<std::int64_t>(&value)) {
        EXPECT_EQ(node->value<std::int64_t>(), *n);
    } else {
        const auto& list = std::get<std::vector<std::string>>(value);
        ASSERT_NE(node->as_array(), nullptr);
        std::vector<std::string> got;
        // An element that is not a string becomes "?", so it shows up as a difference in the
        // comparison and is not lost.
        for (const auto& element : *node->as_array())
            got.push_back(element.value<std::string>().value_or("?"));
        EXPECT_EQ(got, list);
    }
}

// Parses without an edit, so it shows that indexing alone leaves the text as it was, for "\n" and
// "\r\n" files alike. The check for empty text catches a fixture that could not be read, which
// would otherwise pass trivially.
TEST(DocumentTest, RoundTripKeepsEveryByte) {
    for (const auto& name : fixtures) {
        const std::string text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        auto document = Document::parse(text);
        ASSERT_TRUE(document) << name << ": " << document.error().to_string();
        EXPECT_EQ(document->text(), text) << name;
    }
}

TEST(DocumentTest, ParseRefusesWhatTheReaderRefuses) {
    // A missing value, an unclosed header, a duplicate key and a byte that is not UTF-8. The
    // duplicate is refused by toml++ alone, as the scanner does not compare keys.
    for (const std::string text : {"a = ", "[a\nb = 1", "a = 1\na = 2", "a = \"\x80\""}) {
        auto document = Document::parse(text);
        ASSERT_FALSE(document) << text;
        // Lines count from 1, so 0 would mean that the position was not passed on.
        EXPECT_GE(document.error().line, 1u) << text;
    }
}

// One document holds every NodeKind. The path i.x is missing although the inline table has an x,
// because inline tables are not indexed inside; imp is implicit because only the header [imp.sub]
// names it.
TEST(DocumentTest, KindOfPaths) {
    auto document = Document::parse(
        "a = 1\nd.x = 1\ni = { x = 1 }\n[s]\ny = 1\n[[arr]]\nz = 1\n[imp.sub]\nw = 1\n");
    ASSERT_TRUE(document);
    const std::vector<std::pair<std::string, NodeKind>> cases = {
        {"a", NodeKind::value},
        {"d", NodeKind::dotted_table},
        {"d.x", NodeKind::value},
        {"i", NodeKind::inline_table},
        {"i.x", NodeKind::missing},
        {"s", NodeKind::section},
        {"s.y", NodeKind::value},
        {"arr", NodeKind::array_of_tables},
        {"imp", NodeKind::implicit_table},
        {"imp.sub", NodeKind::section},
        {"nothing", NodeKind::missing},
    };
    for (const auto& [key, kind] : cases)
        EXPECT_EQ(document->kind(split_key(key)), kind) << key;
}

// One edit of one small document. `name` appears in the failure messages, and `key` is split at
// its dots, so a case cannot name a segment that itself contains a dot.
struct EditCase {
    const char* name;
    std::string before;
    const char* key;
    std::optional<Value> value;  // absent: unset
    std::string after;
};

const Value v = std::string("v");

// Each case starts from its own document, so the order does not matter. The expected text shows
// what must survive: in "replace quoted key" the quotes of the key stay although it could be bare,
// and in "unset section" the comment after the last entry stays because the section's span ends
// with that entry. "insert without final line end" and its unset counterparts expect no line end
// to appear at the end, while a new section always ends with one.
const EditCase edit_cases[] = {
    // set: an existing value keeps everything around it
    {"replace keeps comment", "a = 1   # note\nb = 2\n", "a", v, "a = \"v\"   # note\nb = 2\n"},
    {"replace quoted key", "\"a\" = 'x'\n", "a", v, "\"a\" = \"v\"\n"},
    {"replace in section", "[t]\n  a = true # on\n", "t.a", false, "[t]\n  a = false # on\n"},
    {"replace multi-line array", "a = [\n  1, # one\n  2,\n]\nb = 1\n", "a",
     std::vector<std::string>{"x", "y"}, "a = [\"x\", \"y\"]\nb = 1\n"},
    {"replace inline table", "a = { x = 1 } # c\n", "a", v, "a = \"v\" # c\n"},
    {"replace dotted", "t.a = 1\n", "t.a", v, "t.a = \"v\"\n"},
    {"replace date-time with blank", "a = 1979-05-27 07:32:00 # c\n", "a", v, "a = \"v\" # c\n"},
    // set: new entries go after the last entry of their table, indented like it
    {"insert root", "  a = 1\n\n[t]\nb = 2\n", "c", v, "  a = 1\n  c = \"v\"\n\n[t]\nb = 2\n"},
    {"insert root before header comments", "# top\n\n# about t\n[t]\nb = 2\n", "c", v,
     "# top\n\nc = \"v\"\n# about t\n[t]\nb = 2\n"},
    {"insert root of comments only", "# top\n", "c", v, "# top\nc = \"v\"\n"},
    {"insert without final line end", "a = 1", "b", v, "a = 1\nb = \"v\""},
    {"insert crlf", "a = 1\r\n[t]\r\nx = 1\r\n", "t.b", v,
     "a = 1\r\n[t]\r\nx = 1\r\nb = \"v\"\r\n"},
    {"insert in section", "[t]\n\tx = 1\n# after\n[u]\n", "t.b", v,
     "[t]\n\tx = 1\n\tb = \"v\"\n# after\n[u]\n"},
    {"insert in empty section", "[t] # c\n# c2\n[u]\n", "t.b", v,
     "[t] # c\nb = \"v\"\n# c2\n[u]\n"},
    {"insert dotted", "t.a = 1\nx = 2\n", "t.b", v, "t.a = 1\nt.b = \"v\"\nx = 2\n"},
    {"insert dotted in section", "[s]\nt.a = 1\ny = 1\n", "s.t.b", v,
     "[s]\nt.a = 1\nt.b = \"v\"\ny = 1\n"},
    {"insert dotted beside its sub-section", "a.x = 1\n[a.b]\ny = 1\n", "a.z", v,
     "a.x = 1\na.z = \"v\"\n[a.b]\ny = 1\n"},
    {"insert after a byte-order mark", "\xEF\xBB\xBF[t]\n", "c", v,
     "\xEF\xBB\xBF"
     "c = \"v\"\n[t]\n"},
    {"insert odd key", "a = 1\n", "c d", v, "a = 1\n\"c d\" = \"v\"\n"},
    // set: missing tables become one new section at the end
    {"new section", "a = 1\n", "t.b", v, "a = 1\n\n[t]\nb = \"v\"\n"},
    {"new section after blank", "a = 1\n\n", "t.b", v, "a = 1\n\n[t]\nb = \"v\"\n"},
    {"new section no final line end", "a = 1", "t.b", v, "a = 1\n\n[t]\nb = \"v\"\n"},
    {"new nested section", "[t]\nx = 1\n", "t.u.b", v, "[t]\nx = 1\n\n[t.u]\nb = \"v\"\n"},
    {"new section crlf", "a = 1\r\n", "t.b", v, "a = 1\r\n\r\n[t]\r\nb = \"v\"\r\n"},
    {"empty document", "", "t.b", v, "[t]\nb = \"v\"\n"},
    {"empty document root", "", "a", v, "a = \"v\"\n"},
    {"implicit table", "[t.sub]\nx = 1\n", "t.b", v, "[t.sub]\nx = 1\n\n[t]\nb = \"v\"\n"},
    {"table replaced by value", "a = 1\n[t]\nx = 1\n", "t", v, "a = 1\nt = \"v\"\n"},
    {"string escapes", "", "a", std::string("q\"\\"), "a = 'q\"\\'\n"},
    {"string controls", "", "a", std::string("x'\n\x01"), "a = \"x'\\n\\u0001\"\n"},
    {"empty array", "a = [1]\n", "a", std::vector<std::string>{}, "a = []\n"},
    {"integer", "a = 'x'\n", "a", std::int64_t{-12}, "a = -12\n"},
    // unset: the entry's lines and nothing else
    {"unset keeps comments", "# about a\na = 1\n\n# about b\nb = 2 # c\n", "b", std::nullopt,
     "# about a\na = 1\n\n# about b\n"},
    {"unset first", "a = 1 # c\nb = 2\n", "a", std::nullopt, "b = 2\n"},
    {"unset without final line end", "a = 1\nb = 2", "b", std::nullopt, "a = 1"},
    {"unset crlf", "a = 1\r\nb = 2\r\n", "a", std::nullopt, "b = 2\r\n"},
    {"unset crlf last", "a = 1\r\nb = 2", "b", std::nullopt, "a = 1"},
    {"unset multi-line", "a = [\n 1,\n]\nb = '''\nx\n'''\nc = 3\n", "b", std::nullopt,
     "a = [\n 1,\n]\nc = 3\n"},
    {"unset section", "a = 1\n[t]\nx = 1\n# trailing\n[u]\ny = 2\n", "t", std::nullopt,
     "a = 1\n# trailing\n[u]\ny = 2\n"},
    {"unset section with sub-tables", "[t]\nx = 1\n[u]\n[t.s]\ny = 1\n[[t.a]]\n", "t", std::nullopt,
     "[u]\n"},
    {"unset leaves empty section", "[t]\nx = 1\n", "t.x", std::nullopt, "[t]\n"},
    {"unset dotted table", "t.a = 1\nt.b = 2\nc = 3\n", "t", std::nullopt, "c = 3\n"},
    {"unset inline table", "t = { a = 1 }\nc = 3\n", "t", std::nullopt, "c = 3\n"},
    {"unset array of tables", "a = 1\n[[t]]\nx = 1\n[[t]]\nx = 2\n", "t", std::nullopt, "a = 1\n"},
    {"unset everything", "a = 1", "a", std::nullopt, ""},
};

TEST(DocumentTest, EditsChangeExactlyTheirBytes) {
    for (const auto& c : edit_cases) {
        auto document = Document::parse(c.before);
        ASSERT_TRUE(document) << c.name << ": " << document.error().to_string();
        const auto key = split_key(c.key);
        if (c.value) {
            // ASSERT rather than EXPECT, as the comparisons below mean nothing if the edit was
            // refused. It ends the whole test, so the cases after a failed one are not run.
            ASSERT_TRUE(document->set(key, *c.value)) << c.name;
            EXPECT_EQ(document->text(), c.after) << c.name;
            expect_value(document->text(), c.key, *c.value);
        } else {
            auto removed = document->unset(key);
            ASSERT_TRUE(removed) << c.name;
            // The expected object and the bool in it are two different answers: the first says
            // that the edit was allowed, the second that something was removed.
            EXPECT_TRUE(*removed) << c.name;
            EXPECT_EQ(document->text(), c.after) << c.name;
        }
        // The edit itself only rescans the layout; this passes the result through toml++ again,
        // which would notice a table defined twice, for example.
        EXPECT_TRUE(Document::parse(document->text())) << c.name;
    }
}

// In each case a segment before the last is an inline table, an array of tables or a plain value.
// set and unset must both refuse and name that segment alone: for s.t.b it is t, not s.t.
TEST(DocumentTest, EditsThroughSomethingElseThanATable) {
    const struct {
        std::string before;
        const char* key;
        const char* segment;
    } cases[] = {
        {"t = { a = 1 }\n", "t.b", "t"},
        {"[[t]]\na = 1\n", "t.b", "t"},
        {"t = 1\n", "t.b", "t"},
        {"[s]\nt = [1]\n", "s.t.b", "t"},
    };
    for (const auto& c : cases) {
        auto document = Document::parse(c.before);
        ASSERT_TRUE(document);
        auto set = document->set(split_key(c.key), v);
        ASSERT_FALSE(set) << c.before;
        EXPECT_EQ(set.error().segment, c.segment);
        auto unset = document->unset(split_key(c.key));
        ASSERT_FALSE(unset) << c.before;
        EXPECT_EQ(unset.error().segment, c.segment);
        // Compared after both refusals, since a refused edit must not leave a partial change
        // behind.
        EXPECT_EQ(document->text(), c.before);
    }
}

TEST(DocumentTest, UnsetOfWhatIsNotThere) {
    // The keys fail at different points: t.x at its missing table, a.x.y at the second segment
    // under the dotted table a, and s.q at the last. The empty string splits into one empty
    // segment and "s." into s and an empty one; both are looked up like other names and not found.
    for (const char* key : {"b", "t.x", "a.x.y", "", "s.", "s.q"}) {
        auto document = Document::parse("a.z = 1\n[s]\nx = 1\n");
        ASSERT_TRUE(document);
        auto removed = document->unset(split_key(key));
        // No error is expected: a key that is not there gives false, unlike a path that is blocked
        // by a value.
        ASSERT_TRUE(removed) << key;
        EXPECT_FALSE(*removed) << key;
        EXPECT_EQ(document->text(), "a.z = 1\n[s]\nx = 1\n");
    }
}

// Each configuration fixture, edited once: the expected file is the original with one splice.
struct FixtureCase {
    // Read through fixture(), so the name is relative to NORVIK_TEST_DATA.
    const char* file;
    const char* key;
    // Absent means unset, as in EditCase.
    std::optional<Value> value;
    // Must occur in the file; its first occurrence is the one replaced, so it has to be long
    // enough to hit the right place.
    std::string find;
    // Empty when the edit takes out the whole of `find`.
    std::string replace;
};

// `find` and `replace` include line ends and tabs where the edit should add, match or remove them.
// The serve line of default.toml goes directly below the header [relay], the place for a section
// without entries. In spacing.toml, removing relay.acme_staging takes the line end before it, and
// adding relay.url puts one in front, as happens at the end of a file without a final line end.
const FixtureCase fixture_cases[] = {
    {"default.toml", "dataroot", std::string("/srv/norvik"), "dataroot = \"./data\"",
     "dataroot = \"/srv/norvik\""},
    {"default.toml", "control_addr", std::string("127.0.0.1:9009"), "dataroot = \"./data\"\n",
     "dataroot = \"./data\"\ncontrol_addr = \"127.0.0.1:9009\"\n"},
    {"default.toml", "relay.serve", std::string("0.0.0.0:3340"), "\n[relay]\n",
     "\n[relay]\nserve = \"0.0.0.0:3340\"\n"},
    {"default.toml", "dataroot", std::nullopt, "dataroot = \"./data\"\n", ""},
    {"crlf.toml", "control_addr", std::string("[::1]:9009"), "\"0.0.0.0:9009\" # dashboard",
     "\"[::1]:9009\" # dashboard"},
    {"crlf.toml", "relay.acme", std::vector<std::string>{"a.example", "b.example"},
     "url = \"https://relay.example.com\"\r\n",
     "url = \"https://relay.example.com\"\r\nacme = [\"a.example\", \"b.example\"]\r\n"},
    {"crlf.toml", "public_host", std::nullopt, "public_host = \"tunnels.example.com\"\r\n", ""},
    {"inline.toml", "dataroot", std::string("/opt/norvik"), "'/srv/norvik'", "\"/opt/norvik\""},
    {"inline.toml", "relay", std::nullopt,
     "relay = { serve = \"[::]:3340\", acme = [\"relay.example.com\", \"relay2.example.com\"], "
     "acme_staging = true }\n",
     ""},
    {"spacing.toml", "control_addr", std::string("0.0.0.0:1"), "'127.0.0.1:9009'\t#",
     "\"0.0.0.0:1\"\t#"},
    {"spacing.toml", "public_host", std::string(""), "\"tunnels.example.com\"#", "\"\"#"},
    {"spacing.toml", "relay.acme", std::vector<std::string>{},
     "[\n\t  \"a.example\",  # first\n\t  \"b.example\",\n\t]", "[]"},
    {"spacing.toml", "relay.url", std::string("https://r.example"), "acme_staging = false",
     "acme_staging = false\n\turl = \"https://r.example\""},
    {"spacing.toml", "relay.acme_staging", std::nullopt, "\n\tacme_staging = false", ""},
    {"spacing.toml", "relay.serve", std::nullopt, "\tserve = \"0.0.0.0:3340\"\n", ""},
};

TEST(DocumentTest, ConfigurationFixturesEdited) {
    for (const auto& c : fixture_cases) {
        const std::string original = fixture(c.file);
        std::string expected = original;
        const std::size_t at = expected.find(c.find);
        // Stops when a fixture no longer contains the text that the case relies on; replace()
        // would throw for npos.
        ASSERT_NE(at, std::string::npos) << c.file << " " << c.key;
        expected.replace(at, c.find.size(), c.replace);

        auto document = Document::parse(original);
        ASSERT_TRUE(document) << c.file;
        if (c.value) {
            ASSERT_TRUE(document->set(split_key(c.key), *c.value)) << c.file << " " << c.key;
            expect_value(document->text(), c.key, *c.value);
        } else {
            // value_or(false) folds both bad outcomes into one: a refused edit and a key that was
            // not found.
            ASSERT_TRUE(document->unset(split_key(c.key)).value_or(false)) << c.file << c.key;
        }
        // The expected text is the original with one splice, so a change anywhere else in the file
        // fails here too.
        EXPECT_EQ(document->text(), expected) << c.file << " " << c.key;
    }
}

// In inline.toml relay is written as { ... }, so setting a key below it must fail and name relay,
// rather than append a section [relay] that would define the table twice.
TEST(DocumentTest, InlineRelayRefusesItsKeys) {
    auto document = Document::parse(fixture("inline.toml"));
    ASSERT_TRUE(document);
    auto set = document->set(split_key("relay.url"), v);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().segment, "relay");
}

// The blank before a is kept, and both the double dot and the dot at the end give an empty
// segment. An empty key gives one empty segment, not an empty list, so set() and unset() do not
// take it for a key without segments.
TEST(DocumentTest, SplitKeyKeepsEverySegment) {
    EXPECT_EQ(split_key("a.b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_key(""), (std::vector<std::string>{""}));
    EXPECT_EQ(split_key(" a..b."), (std::vector<std::string>{" a", "", "b", ""}));
}

}  // namespace
}  // namespace norvik::tomledit

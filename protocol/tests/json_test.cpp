#include "norvik/protocol/json.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvik/protocol/message.hpp"

namespace norvik::protocol::json {
namespace {

// The value, or the error text with its position.
std::string read_one(std::string_view text) {
    Reader r(text);
    auto v = r.read_value();
    if (!v)
        return "error: " + v.error().to_string();
    if (auto end = r.end_of_input(); !end)
        return "error: " + end.error().to_string();
    Writer w;
    w.value(*v);
    return w.take();
}

TEST(JsonReader, StringsNumbersAndLiterals) {
    struct Case {
        std::string input;
        std::string result;  // compact rewrite, or "error: ..."
    };
    const std::vector<Case> cases = {
        {R"("a\u00e9\ud83d\ude00\n\/\"")", "\"a\xC3\xA9\xF0\x9F\x98\x80\\n/\\\"\""},
        {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
        {"\"\xFF\"", "error: invalid unicode code point at line 1 column 2"},
        {"\"\xC0\xAF\"", "error: invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "error: invalid unicode code point at line 1 column 2"},
        {"\"a\x01\"",
         "error: control character (\\u0000-\\u001F) found while parsing a string at "
         "line 1 column 3"},
        {R"("\udc00")", "error: lone trailing surrogate in hex escape at line 1 column 7"},
        {R"("\ud800\u0041")", "error: invalid unicode code point at line 1 column 13"},
        {R"("\u12)", "error: EOF while parsing a string at line 1 column 5"},
        {R"("\u12x4")", "error: invalid escape at line 1 column 6"},
        {"0", "0"},
        {"-0", "-0.0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"0.5", "0.5"},
        {"1e20", "1e20"},
        {"-1.25e-7", "-1.25e-7"},
        {"0.0001", "0.0001"},
        {"123.456", "123.456"},
        {"1.5e3", "1500.0"},
        {"1e-400", "0.0"},
        {"00", "error: invalid number at line 1 column 2"},
        {"1e", "error: EOF while parsing a value at line 1 column 2"},
        {"1.x", "error: invalid number at line 1 column 3"},
        {"-a", "error: invalid number at line 1 column 2"},
        {"nul", "error: EOF while parsing a value at line 1 column 3"},
        {"nulx", "error: expected ident at line 1 column 4"},
        {"[true,false,null,{\"a\":{}}]", "[true,false,null,{\"a\":{}}]"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"{\"a\"\n:1,\n\"b\" 2}", "error: expected `:` at line 3 column 5"},
        {"[1]\n\n  x", "error: trailing characters at line 3 column 3"},
        {"?", "error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_one(c.input), c.result) << c.input;
}

TEST(JsonReader, NestingBudgetForReadsButNotForSkips) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_EQ(read_one(nested(127)), nested(127));
    EXPECT_EQ(read_one(nested(128)), "error: recursion limit exceeded at line 1 column 128");

    // Skipping keeps its own stack: a depth that recursion could not survive.
    const std::string deep = "{\"a\":" + nested(200'000) + ",\"b\":[{\"c\":null}]}";
    Reader r(deep);
    ASSERT_TRUE(r.skip_value());
    EXPECT_TRUE(r.end_of_input());

    const std::string open(200'000, '[');
    Reader unclosed(open);
    auto skipped = unclosed.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message, "EOF while parsing a list");
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
    Writer w;
    w.begin_object();
    w.key("k\"");
    w.string("\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9");
    w.key("n");
    w.begin_array();
    w.number(std::uint64_t{18446744073709551615u});
    w.null();
    w.boolean(false);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(w.text(),
              "{\"k\\\"\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\","
              "\"n\":[18446744073709551615,null,false,{}]}");
}

// Random and truncated inputs: the reader must fail cleanly or succeed, and whatever decodes
// must encode and decode back to the same frame.
TEST(JsonFuzz, RandomAndTruncatedFramesNeverCrash) {
    const std::vector<std::string> seeds = {
        R"({"type":"ping"})",
        R"({"type":"hello","data":{"client_kind":"agent","method":"keypair","public_key":null,"session":"AQID","display_name":"b\u00e9"}})",
        R"({"data":[1,"tcp","x",null,8080],"type":"tunnel_publish"})",
        R"({"type":"tunnel_resp","data":{"id":7,"kind":"tcp","port":20001,"x":[{"y":[]}]}})",
        R"({"type":"p2_p_announce","data":{"name":"svc","addr":{"id":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","addrs":["ip:[::1]:80","relay:https://r.example/"]},"local_port":1}})",
        R"({"type":"server_hello","data":{"success":{"agent_id":"a","relay_url":null}}})",
        R"(["auth_error",{"error":"x"}])",
        R"({"data":{"found":{"account":"a","name":"n","owner_name":"o","addr":["d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",["ip:1.2.3.4:5"]],"token":null}},"type":"p2_p_addr"})",
        R"({"data":{"kind":"error","message":"m","id":3},"type":"tunnel_resp"})",
        R"({"type":"auth_challenge","data":{"nonce":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31],"server_id":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"ts":5}})",
    };
    const std::string alphabet =
        "{}[]\":,\\ \n-0123456789.eEtrufalsn\x01\xC3\xA9\xFF"
        "abu";
    std::mt19937_64 rng(20261231);
    auto check = [](std::string_view text) {
        auto frame = decode_frame(text);
        if (!frame) {
            EXPECT_TRUE(frame.error().json_error.positioned) << text;
            return;
        }
        auto again = encode_frame(*frame);
        ASSERT_TRUE(again) << text;
        auto back = decode_frame(*again);
        ASSERT_TRUE(back) << *again;
        EXPECT_EQ(*back, *frame) << text;
        Reader r(text);
        EXPECT_TRUE(r.skip_value()) << text;
    };
    for (const auto& seed : seeds) {
        ASSERT_TRUE(decode_frame(seed)) << seed;
        for (std::size_t len = 0; len < seed.size(); ++len) {
            EXPECT_FALSE(decode_frame(seed.substr(0, len))) << seed.substr(0, len);
        }
    }
    for (int i = 0; i < 100'000; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = rng() % text.size();
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 4) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                    break;
                case 2:
                    text.erase(at, 1 + rng() % 3);
                    break;
                default:
                    text.resize(at);
                    break;
            }
        }
        check(text);
    }
    for (int i = 0; i < 20'000; ++i) {
        std::string text(rng() % 64, ' ');
        for (auto& c : text)
            c = alphabet[rng() % alphabet.size()];
        check(text);
    }
}

}  // namespace
}  // namespace norvik::protocol::json

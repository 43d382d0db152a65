/*
 * Checks the CBOR writer's heads and the reader against hand-written bytes, then stresses the
 * reader with deep nesting and pseudo-random input. The tables pair input bytes with the expected
 * head, item kind or exact error text, so rewording a reader error breaks them. nested_arrays
 * supplies deep input both for the limit test and as a seed for mutation.
 */
#include "norvik/protocol/cbor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace norvik::protocol::cbor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The arguments sit on both sides of each size step: 23 still fits in the first byte, 24 needs one
// more, 256 two, 65536 four and 2^32 eight. The first byte is the major type shifted left by 5
// plus the size code, so text of length 4 gives 0x60 + 4 = 0x64.
TEST(CborWriter, ShortestHeads) {
    struct Case {
        Major major;
        std::uint64_t argument;
        Bytes head;
    };
    const std::vector<Case> cases = {
        {Major::unsigned_int, 0, {0x00}},
        {Major::unsigned_int, 23, {0x17}},
        {Major::unsigned_int, 24, {0x18, 0x18}},
        {Major::unsigned_int, 255, {0x18, 0xff}},
        {Major::unsigned_int, 256, {0x19, 0x01, 0x00}},
        {Major::unsigned_int, 65535, {0x19, 0xff, 0xff}},
        {Major::unsigned_int, 65536, {0x1a, 0x00, 0x01, 0x00, 0x00}},
        {Major::unsigned_int, 0xffffffff, {0x1a, 0xff, 0xff, 0xff, 0xff}},
        {Major::unsigned_int, 0x100000000, {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}},
        {Major::bytes, 32, {0x58, 0x20}},
        {Major::text, 4, {0x64}},
        {Major::map, 2, {0xa2}},
        {Major::array, 1000, {0x99, 0x03, 0xe8}},
    };
    for (const auto& c : cases) {
        Bytes out;
        Writer(out).head(c.major, c.argument);
        EXPECT_EQ(out, c.head) << c.argument;
        const auto back = read(out);
        // An unsigned integer is complete with its head alone. The other heads announce content
        // that is not there, such as 32 bytes after 0x58 0x20, so their read result is not
        // examined.
        if (c.major == Major::unsigned_int) {
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->value.number, c.argument);
            EXPECT_EQ(back->consumed, out.size());
        }
    }
}

TEST(CborReader, WellAndIllFormedItems) {
    struct Case {
        const char* name;
        Bytes input;
        std::string expect;  // kind name of the item, or the error
    };
    // The huge lengths probe arithmetic as well as bounds: a map of 2^64 - 1 pairs holds twice
    // that many items, which no longer fits in 64 bits.
    const std::vector<Case> cases = {
        {"negative", {0x38, 0x63}, "negative integer"},
        {"half float", {0xf9, 0x3c, 0x00}, "float"},
        {"double", {0xfb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}, "float"},
        {"tagged text", {0xc0, 0x61, 'a'}, "tag"},
        {"null", {0xf6}, "null"},
        {"true", {0xf5}, "boolean"},
        {"simple 32", {0xf8, 0x20}, "simple value"},
        {"indefinite bytes", {0x5f, 0x41, 0x01, 0x42, 0x02, 0x03, 0xff}, "byte string"},
        {"indefinite array", {0x9f, 0x01, 0x02, 0xff}, "array"},
        {"indefinite map", {0xbf, 0x61, 'a', 0x01, 0xff}, "map"},
        {"reserved", {0x1d}, "reserved additional information 29"},
        {"break alone", {0xff}, "unexpected break stop code"},
        {"indefinite integer", {0x1f}, "invalid indefinite-length item"},
        {"short head", {0x19, 0x01}, "unexpected end of input"},
        {"bytes past the end", {0x45, 1, 2}, "unexpected end of input"},
        {"huge declared string",
         {0x5b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "unexpected end of input"},
        {"huge declared array",
         {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},
         "unexpected end of input"},
        {"huge declared map",
         {0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         "unexpected end of input"},
        {"bad utf-8", {0x62, 0xc3, 0x28}, "invalid UTF-8 in text string"},
        {"overlong utf-8", {0x62, 0xc0, 0xaf}, "invalid UTF-8 in text string"},
        {"surrogate", {0x63, 0xed, 0xa0, 0x80}, "invalid UTF-8 in text string"},
        {"mixed chunks", {0x5f, 0x61, 'a', 0xff}, "invalid chunk in indefinite-length string"},
        {"unterminated indefinite", {0x9f, 0x01}, "unexpected end of input"},
        {"map ends after a key", {0xbf, 0x01, 0xff}, "map ends between a key and its value"},
        {"two-byte simple below 32", {0xf8, 0x10}, "invalid two-byte simple value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = read(c.input);
        // Kind names and error texts share one column, so an input that parses when it should fail
        // shows up as a mismatch naming the kind.
        EXPECT_EQ(r ? std::string(r->value.kind_name()) : r.error(), c.expect);
    }
    const auto chunks = read(Bytes{0x5f, 0x41, 0x01, 0x42, 0x02, 0x03, 0xff});
    EXPECT_EQ(chunks->value.bytes, (Bytes{1, 2, 3}));
    // 0xc400 has the sign bit set, exponent 17 and a zero fraction: -(2^(17 - 15)) = -4.
    EXPECT_EQ(read(Bytes{0xf9, 0xc4, 0x00})->value.floating, -4.0);
    // The reader keeps the raw argument n of a negative integer, whose value is -1 - n.
    EXPECT_EQ(read(Bytes{0x38, 0x63})->value.number, 99u);  // -100
}

// Each 0x81 opens an array of one element and the final 0x00 is the innermost integer, so the
// result is well-formed at any depth and only the limit can reject it.
Bytes nested_arrays(std::size_t depth) {
    Bytes out(depth, 0x81);
    out.push_back(0x00);
    return out;
}

TEST(CborReader, NestingLimit) {
    EXPECT_TRUE(read(nested_arrays(MAX_NESTING)).has_value());
    const auto too_deep = read(nested_arrays(MAX_NESTING + 1));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "nesting deeper than 256 levels");
    // Tags count as levels too, and a deep input far past the limit stops without recursing.
    Bytes tags(100'000, 0xc1);
    tags.push_back(0x00);
    EXPECT_EQ(read(tags).error(), "nesting deeper than 256 levels");
}

// Random and mutated inputs: the reader must return a value or an error, never crash, read
// out of bounds (the sanitizer builds watch that) or allocate by a declared length.
TEST(CborReader, RandomInputsNeverCrash) {
    // The fixed seed makes each run repeat the same inputs. Taking remainders of the raw engine
    // output, not a library distribution, keeps them the same across standard libraries.
    std::mt19937_64 rng(20261231);
    const std::vector<Bytes> seeds = {
        {0xa2, 0x64, 't', 'y', 'p', 'e', 0x64, 'a', 'u', 't',  'h', 0x64, 'd',  'a', 't',  'a',
         0xa2, 0x67, 's', 'e', 's', 's', 'i',  'o', 'n', 0x42, 1,   2,    0x71, 'a', 'g',  'e',
         'n',  't',  '_', 'm', 'a', 'x', '_',  's', 't', 'r',  'e', 'a',  'm',  's', 0x18, 0x40},
        {0x9f, 0xbf, 0x5f, 0x41, 0x00, 0xff, 0xc1, 0xf9, 0x00, 0x01, 0xff, 0xff},
        nested_arrays(300),
    };
    std::size_t values = 0;
    for (int i = 0; i < 20'000; ++i) {
        Bytes input;
        if (i % 2 == 0) {
            // Lengths run from 0 to 63, so empty input is covered too.
            input.resize(rng() % 64);
            for (auto& b : input) {
                b = static_cast<std::uint8_t>(rng());
            }
        } else {
            // A fresh copy each time keeps the seeds intact. None of them is empty, so the
            // remainder by input.size() below is defined.
            input = seeds[rng() % seeds.size()];
            for (int m = 0; m < 3; ++m) {
                input[rng() % input.size()] = static_cast<std::uint8_t>(rng());
            }
        }
        const auto r = read(input);
        if (r) {
            ++values;
            EXPECT_LE(r->consumed, input.size());
        }
    }
    // Guards against a run in which every input fails and the check on consumed is never reached.
    EXPECT_GT(values, 0u);
}

}  // namespace
}  // namespace norvik::protocol::cbor

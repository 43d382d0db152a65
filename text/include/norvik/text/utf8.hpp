// UTF-8 encoding, decoding and checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvik::text {

// Appends the UTF-8 encoding of the scalar value `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

// One UTF-8 sequence read from a text.
struct Sequence {
    // Bytes taken: for a valid sequence its length; for an invalid one the bytes that one
    // U+FFFD replaces (its longest prefix that could still have begun a valid sequence, at least
    // 1).
    std::size_t length;
    bool valid;
    char32_t scalar;  // the decoded value of a valid sequence, 0 otherwise
};

// The sequence that starts at `text[at]` (`at` < `text.size()`). Overlong forms, surrogates and
// values past U+10FFFF are invalid.
Sequence next_sequence(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8.
bool valid(std::string_view text);

// `text` with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// Number of code points of UTF-8 text (the bytes that are not continuation bytes).
std::size_t scalar_count(std::string_view text);

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace norvik::text

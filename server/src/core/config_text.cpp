/*
 * Checks, trims, counts and quotes UTF-8 text, leaving decoding and escaping to norvik::text.
 * Trimming is the one algorithm worked out here: it decodes forwards from the front, then steps
 * backwards from the end one code point at a time. The functions keep no state, and the trimmed
 * result is a view into the caller's text.
 */
#include "config_text.hpp"

#include "norvik/text/escape.hpp"
#include "norvik/text/utf8.hpp"

namespace norvik::server::config_text {
namespace {

// Start of the code point that ends at text[end - 1].
std::size_t previous_start(std::string_view text, std::size_t end) {
    // Needs end > 0. It goes back at most three continuation bytes, the most a UTF-8 sequence can
    // have.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

bool is_utf8(std::string_view text) {
    return norvik::text::valid(text);
}

std::string_view trim_whitespace(std::string_view text) {
    using norvik::text::is_white_space;
    using norvik::text::next_sequence;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto sequence = next_sequence(text, begin);
        if (!sequence.valid || !is_white_space(sequence.scalar)) break;
        begin += sequence.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t start = previous_start(text, end);
        const auto sequence = next_sequence(text, start);
        // The decoded sequence must end exactly at `end`, or stray bytes would be cut. For "a"
        // plus U+3000 (E3 80 80), end is 4, start is 1 and the length 3 fits, so end becomes 1.
        if (!sequence.valid || start + sequence.length != end || !is_white_space(sequence.scalar))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
    return norvik::text::scalar_count(text);
}

// Written as a TOML basic string, which is also a JSON string.
std::string json_quote(std::string_view text) {
    return norvik::text::quote(text, norvik::text::Escapes::toml);
}

std::string toml_quote(std::string_view text) {
    return norvik::text::toml_quote(text);
}

}  // namespace norvik::server::config_text

// Text for the operator's terminal: texts that come from a peer (agents choose sub-domains and
// names; whatever answers on the dashboard port chooses the rest) are shown with their control
// characters escaped, so that they cannot move the cursor or rewrite the screen, and table cells
// are cut and padded by Unicode scalar values. Used by the instance client's messages and the
// query subcommands' tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::server {

// `text` (invalid UTF-8 replaced by U+FFFD) with every control character (U+0000 to U+001F,
// U+007F, U+0080 to U+009F) written as an escape: \t, \n, \r, else \u{hex}. Everything else,
// the backslash included, stays as it is.
std::string shown(std::string_view text);
// The same, keeping line feeds and tabs, for texts of several lines.
std::string shown_lines(std::string_view text);

// The number of Unicode scalar values of a UTF-8 text.
std::size_t scalar_count(std::string_view text);

// `text` if it has at most `n` scalar values, else its first n - 1 and "…", n in all.
std::string truncate_cell(std::string_view text, std::size_t n);
// `text`, then spaces up to `width` scalar values; nothing is added to a longer text.
std::string pad_right(std::string_view text, std::size_t width);
// Spaces up to `width` scalar values, then `text`.
std::string pad_left(std::string_view text, std::size_t width);

// `text` (valid UTF-8) without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);
// The pieces of `text` (valid UTF-8) between runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

}  // namespace norvik::server

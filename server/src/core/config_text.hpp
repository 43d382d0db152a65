// Text helpers of the configuration module: UTF-8 checks, Unicode white-space trimming and the
// string quoting of its TOML and JSON writers.
#pragma once

#include <string>
#include <string_view>

namespace norvik::server::config_text {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property).
std::string_view trim_whitespace(std::string_view text);

// Number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);

// A JSON string literal, quotes included.
std::string json_quote(std::string_view text);

// A TOML string literal: a literal string ('...') when that needs no escape and the text holds a
// backslash or a double quote, else a basic string ("...") with escapes.
std::string toml_quote(std::string_view text);

}  // namespace norvik::server::config_text

// The string escapes of our JSON and TOML writers and of texts shown in messages. They share the
// short escapes and differ, on purpose, in how they write the other control characters; each
// output is relied on (by peers, stored files or messages), so a style never changes.
#pragma once

#include <string>
#include <string_view>

namespace norvik::text {

enum class Escapes {
    // JSON writer: \" \\ \b \f \n \r \t, the other C0 controls as \u00xx (lower-case hex); DEL and
    // everything else as is.
    json,
    // TOML basic strings (also valid JSON): the same short escapes, the other C0 controls and DEL
    // as \uXXXX (upper-case hex).
    toml,
    // Texts shown in messages: \" \\ \n \r \t \0, the other C0 controls and DEL as \u{x}.
    shown,
};

// Appends `text` to `out` with the escapes of `style`, without quotes.
void append_escaped(std::string& out, std::string_view text, Escapes style);

// `text` between double quotes, with the escapes of `style`.
std::string quote(std::string_view text, Escapes style);

// A TOML string: a literal string ('...') when that needs no escape and the text holds a backslash
// or a double quote, else a basic string ("...").
std::string toml_quote(std::string_view text);

}  // namespace norvik::text

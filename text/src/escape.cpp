#include "norvik/text/escape.hpp"

#include <algorithm>

namespace norvik::text {
namespace {

// The escape of a byte that has one of its own in `style`, nullptr for the others.
const char* short_escape(unsigned char u, Escapes style) {
    switch (u) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        case '\b':
            return style == Escapes::shown ? nullptr : "\\b";
        case '\f':
            return style == Escapes::shown ? nullptr : "\\f";
        case '\0':
            return style == Escapes::shown ? "\\0" : nullptr;
        default:
            return nullptr;
    }
}

bool needs_escape(unsigned char u, Escapes style) {
    return u < 0x20 || u == '"' || u == '\\' || (u == 0x7F && style != Escapes::json);
}

void append_hex_escape(std::string& out, unsigned char u, Escapes style) {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    switch (style) {
        case Escapes::json:
            out.append("\\u00");
            out.push_back(lower[u >> 4]);
            out.push_back(lower[u & 0xF]);
            break;
        case Escapes::toml:
            out.append("\\u00");
            out.push_back(upper[u >> 4]);
            out.push_back(upper[u & 0xF]);
            break;
        case Escapes::shown:
            out.append("\\u{");
            if (u >> 4) out.push_back(lower[u >> 4]);
            out.push_back(lower[u & 0xF]);
            out.push_back('}');
            break;
    }
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Escapes style) {
    std::size_t run = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (!needs_escape(u, style)) continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        if (const char* escape = short_escape(u, style)) {
            out.append(escape);
        } else {
            append_hex_escape(out, u, style);
        }
    }
    out.append(text.substr(run));
}

std::string quote(std::string_view text, Escapes style) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, style);
    out.push_back('"');
    return out;
}

std::string toml_quote(std::string_view text) {
    const bool literal_ok = std::ranges::none_of(text, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F || c == '\'';
    });
    const bool has_quote_or_backslash = text.find_first_of("\"\\") != std::string_view::npos;
    if (has_quote_or_backslash && literal_ok) return "'" + std::string(text) + "'";
    return quote(text, Escapes::toml);
}

}  // namespace norvik::text

#include "norvik/server/admin/terminal_text.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "norvik/server/core/utf8.hpp"
#include "norvik/text/utf8.hpp"

namespace norvik::server {
namespace {

// The scalar value that starts at `text[i]` of a valid UTF-8 text; `i` moves past it.
char32_t next_scalar(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
        c = (c << 6) | (byte(i + k) & 0x3F);
    i += length;
    return c;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string escape_controls(std::string_view raw, bool keep_lines) {
    std::string text = utf8::lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = next_scalar(text, i);
        if (!is_control(c) || (keep_lines && (c == '\n' || c == '\t'))) {
            out.append(text, start, i - start);
            continue;
        }
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                break;
        }
    }
    return out;
}

// The byte length of the first `n` scalar values of a valid UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k)
        (void)next_scalar(text, i);
    return std::min(i, text.size());
}

}  // namespace

std::string shown(std::string_view text) {
    return escape_controls(text, false);
}

std::string shown_lines(std::string_view text) {
    return escape_controls(text, true);
}

std::size_t scalar_count(std::string_view text) {
    return norvik::text::scalar_count(text);
}

std::string truncate_cell(std::string_view text, std::size_t n) {
    if (scalar_count(text) <= n) return std::string(text);
    if (n == 0) return {};
    std::string out(text.substr(0, prefix_bytes(text, n - 1)));
    out += "…";
    return out;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t count = scalar_count(text);
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t count = scalar_count(text);
    std::string out(count < width ? width - count : 0, ' ');
    out += text;
    return out;
}

bool is_unicode_space(char32_t c) {
    return norvik::text::is_white_space(c);
}

std::string_view trim_unicode_space(std::string_view text) {
    // Leading: skip scalars while they are white space.
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_space(next_scalar(text, next))) break;
        begin = std::min(next, text.size());
    }
    // Trailing: walk the scalars once and remember where the last non-space one ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        char32_t c = next_scalar(text, i);
        i = std::min(i, text.size());
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t piece_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        bool space = is_unicode_space(next_scalar(text, i));
        i = std::min(i, text.size());
        if (space && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, start - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = start;
        }
    }
    if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
    return pieces;
}

}  // namespace norvik::server

#include "norvik/server/core/utf8.hpp"

#include <cstddef>

#include "config_text.hpp"

namespace norvik::server::utf8 {
namespace {

struct Sequence {
    std::size_t length;  // bytes taken; for an invalid one, the bytes one U+FFFD replaces
    bool valid;
};

Sequence next_sequence(std::string_view text, std::size_t at) {
    auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {1, true};
    std::size_t continuation;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (at + k >= text.size())
            return {k, false};
        auto byte = static_cast<unsigned char>(text[at + k]);
        if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF))
            return {k, false};
    }
    return {continuation + 1, true};
}

}  // namespace

bool valid(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto sequence = next_sequence(text, at);
        if (!sequence.valid)
            return false;
        at += sequence.length;
    }
    return true;
}

std::string lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto sequence = next_sequence(text, at);
        if (sequence.valid) {
            out.append(text.substr(at, sequence.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += sequence.length;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) {
    return config_text::trim_whitespace(text);
}

}  // namespace norvik::server::utf8

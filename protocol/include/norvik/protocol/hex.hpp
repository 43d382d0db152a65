// Hexadecimal digits, shared by every reader and writer of hex text (keys, ids, escapes).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace norvik::protocol {

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of one lower-case hexadecimal digit, or -1.
constexpr int lower_hex_digit_value(char c) {
    return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
}

// Bytes as lower-case hexadecimal, two digits each.
inline std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace norvik::protocol

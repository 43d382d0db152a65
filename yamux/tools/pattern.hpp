// Test data shared by the peer program and the benchmarks: a position-independent pseudo-random
// byte pattern (64-bit words, little-endian), so a receiver can check any range it gets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvik::yamux::testing {

inline std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = seed ^ (index * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline std::uint8_t pattern_byte(std::uint64_t seed, std::uint64_t offset) {
    return static_cast<std::uint8_t>(pattern_word(seed, offset / 8) >> (8 * (offset % 8)));
}

// Fills out[0, n) with the pattern bytes at [offset, offset + n).
inline void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::uint8_t* out,
                         std::size_t n) {
    std::size_t i = 0;
    while (i < n && (offset + i) % 8 != 0)
        out[i] = pattern_byte(seed, offset + i), ++i;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = pattern_word(seed, (offset + i) / 8);
        std::memcpy(out + i, &w, 8);  // little-endian hosts only, like the rest of our targets
    }
    for (; i < n; ++i)
        out[i] = pattern_byte(seed, offset + i);
}

// True when in[0, n) equals the pattern at [offset, offset + n).
inline bool check_pattern(std::uint64_t seed, std::uint64_t offset, const std::uint8_t* in,
                          std::size_t n) {
    std::size_t i = 0;
    for (; i < n && (offset + i) % 8 != 0; ++i)
        if (in[i] != pattern_byte(seed, offset + i))
            return false;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, in + i, 8);
        if (w != pattern_word(seed, (offset + i) / 8))
            return false;
    }
    for (; i < n; ++i)
        if (in[i] != pattern_byte(seed, offset + i))
            return false;
    return true;
}

}  // namespace norvik::yamux::testing

#include "norvik/protocol/login.hpp"

#include <algorithm>

#include "norvik/protocol/peer.hpp"

namespace norvik::protocol {

std::vector<std::uint8_t> login_signing_bytes(
    std::span<const std::uint8_t, LOGIN_NONCE_BYTES> nonce,
    std::span<const std::uint8_t, LOGIN_SERVER_ID_BYTES> server_id, std::uint64_t ts) {
    std::vector<std::uint8_t> out;
    out.reserve(LOGIN_SIGNING_BYTES);
    out.insert(out.end(), LOGIN_TAG.begin(), LOGIN_TAG.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), server_id.begin(), server_id.end());
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(ts >> shift));
    }
    return out;
}

bool is_valid_label(std::string_view name) {
    if (name.empty() || name.size() > MAX_LABEL_BYTES) {
        return false;
    }
    const bool allowed = std::ranges::all_of(
        name, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    return allowed && name.front() != '-' && name.back() != '-';
}

std::string random_label() {
    return random_identifier(RANDOM_LABEL_LENGTH);
}

}  // namespace norvik::protocol

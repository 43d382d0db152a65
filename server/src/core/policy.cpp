#include "norvik/server/core/policy.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace norvik::server {
namespace {

// The label rule and random label generator of the wire protocol, applied to sub-domains.
bool is_label(std::string_view text) {
    if (text.empty() || text.size() > 63)
        return false;
    bool allowed = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
    return allowed && text.front() != '-' && text.back() != '-';
}

std::string make_random_label() {
    constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t length = 8;
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    std::string label(length, '\0');
    for (char& c : label) {
        c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
    }
    return label;
}

}  // namespace

AccountPolicy BuiltinTunnelPolicy::account_policy(std::string_view) const {
    return {};
}

void BuiltinTunnelPolicy::note_traffic(std::string_view, std::uint64_t, std::uint64_t) {}

bool BuiltinTunnelPolicy::admit_request(std::string_view) const {
    return true;
}

Result<std::string> BuiltinTunnelPolicy::choose_sub_domain(
    std::string_view, std::optional<std::string_view> requested) const {
    if (!requested)
        return make_random_label();
    if (!is_label(*requested))
        return fail("requested sub-domain is not a valid label");
    return std::string(*requested);
}

}  // namespace norvik::server

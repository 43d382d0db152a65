#pragma once
// The bytes an agent signs to answer a key-pair challenge, and the DNS label rule and generator
// used for sub-domains and peer-to-peer service names. The control channel builds and verifies
// the login payload; the tunnel policy checks and draws labels.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::protocol {

// Names the login scheme and its version and keeps login signatures apart from any other use
// of an account key. Agents sign with the same 15 bytes.
inline constexpr std::string_view LOGIN_TAG = "norvik-login-v1";
static_assert(LOGIN_TAG.size() == 15);

inline constexpr std::size_t LOGIN_NONCE_BYTES = 32;
inline constexpr std::size_t LOGIN_SERVER_ID_BYTES = 32;
inline constexpr std::size_t LOGIN_SIGNING_BYTES =
    LOGIN_TAG.size() + LOGIN_NONCE_BYTES + LOGIN_SERVER_ID_BYTES + 8;
static_assert(LOGIN_SIGNING_BYTES == 87);

// LOGIN_TAG, the nonce, the server id, then `ts` as a 64-bit big-endian integer: 87 bytes.
std::vector<std::uint8_t> login_signing_bytes(
    std::span<const std::uint8_t, LOGIN_NONCE_BYTES> nonce,
    std::span<const std::uint8_t, LOGIN_SERVER_ID_BYTES> server_id, std::uint64_t ts);

inline constexpr std::size_t MAX_LABEL_BYTES = 63;
inline constexpr std::size_t RANDOM_LABEL_LENGTH = 8;

// 1 to 63 bytes of a-z, 0-9 and "-", neither starting nor ending with "-".
bool is_valid_label(std::string_view name);

// 8 characters from a-z and 0-9; always a valid label.
std::string random_label();

}  // namespace norvik::protocol

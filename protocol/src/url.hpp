#pragma once
// A small absolute-URL parser for relay addresses, after the WHATWG URL Standard: it accepts
// absolute URLs only, lower-cases scheme and host, reads WHATWG IPv4 forms and IPv6 hosts,
// drops a scheme's default port, resolves dot segments, percent-encodes what the standard
// encodes, and writes an empty path of a special scheme as "/". International domain names are
// refused rather than converted.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::protocol::detail {

std::optional<std::string> normalize_url(std::string_view text);

// RFC 5952 text of an IPv6 address: lower case, no leading zeros, the first longest run of two
// or more zero groups written as "::"; with `dotted_mapped`, IPv4-mapped addresses end in the
// dotted IPv4 form.
std::string format_ipv6(const std::array<std::uint8_t, 16>& address, bool dotted_mapped);

}  // namespace norvik::protocol::detail

/*
 * Turns a raw URL into one normal spelling, or returns nullopt when it cannot be parsed.
 * normalize_url drives the work: it cuts the text from left to right into scheme, authority, path,
 * query and fragment, and builds the output from the encoded pieces. The scheme lookup steers the
 * later steps: whether a backslash counts as a slash, how the host is read and which port is
 * dropped. parse_authority splits off userinfo and port and hands the host to parse_host, which
 * picks the IPv6, IPv4, domain or opaque form. Many helpers take or return views, so the text
 * behind them must outlive their use.
 */
#include "url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace norvik::protocol::detail {
namespace {

struct SpecialScheme {
    std::string_view name;
    int default_port;  // -1: none
};

constexpr std::array<SpecialScheme, 6> SPECIAL_SCHEMES{{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// The comparison is case-sensitive, so the scheme must be lower-cased first. The result points
// into the static table and stays valid; nullptr means a non-special scheme.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : SPECIAL_SCHEMES) {
        if (s.name == scheme) {
            return &s;
        }
    }
    return nullptr;
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool is_c0_control_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// '%' belongs to none of the sets, so escapes already in the input survive: "%41" stays "%41" and
// does not become "%2541".
bool needs_encoding(unsigned char c, EncodeSet set) {
    // Bytes from 0x80 up are escaped in every set, one escape per byte, so the UTF-8 pair C3 A9
    // becomes "%C3%A9".
    if (c < 0x20 || c > 0x7e) {
        return true;
    }
    if (set == EncodeSet::c0_control) {
        return false;
    }
    const std::string_view fragment = " \"<>`";
    const std::string_view query = " \"#<>";
    const std::string_view path = " \"#<>?`{}";
    const std::string_view userinfo = " \"#<>?`{}/:;=@[\\]^|";
    switch (set) {
        case EncodeSet::fragment:
            return fragment.find(static_cast<char>(c)) != std::string_view::npos;
        case EncodeSet::query:
            return query.find(static_cast<char>(c)) != std::string_view::npos;
        case EncodeSet::special_query:
            return c == '\'' || query.find(static_cast<char>(c)) != std::string_view::npos;
        case EncodeSet::path:
            return path.find(static_cast<char>(c)) != std::string_view::npos;
        case EncodeSet::userinfo:
            return userinfo.find(static_cast<char>(c)) != std::string_view::npos;
        case EncodeSet::c0_control:
            break;
    }
    return false;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// The caller must have checked the character with is_hex or is_digit; others give a meaningless
// number, such as 16 for 'g'.
int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return to_lower(c) - 'a' + 10;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A malformed or cut-off escape is copied literally, so "%4" stays "%4". In a domain the
        // leftover '%' then makes parse_host refuse the host.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// One part of a WHATWG IPv4 address: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The size checks keep a lone "0" decimal. A bare "0x" yields 0, and "08" is refused because 8
    // is not an octal digit.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        const bool valid = radix == 16 ? is_hex(c) : (is_digit(c) && c - '0' < radix);
        if (!valid) {
            return std::nullopt;
        }
        // The cap below keeps this from overflowing: starting from at most 2^40, one more hex
        // digit stays under 2^45. The cap itself exceeds the largest limit in parse_ipv4_host,
        // 2^32, so a capped value is still refused there.
        value =
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
        value = std::min<std::uint64_t>(value, std::uint64_t{1} << 40);  // saturate: too big anyway
    }
    return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept: "a..b" gives "a", "" and "b". The views point into the given text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto pos = text.find(sep, start);
        parts.push_back(text.substr(start, pos == std::string_view::npos ? pos : pos - start));
        if (pos == std::string_view::npos) {
            return parts;
        }
        start = pos + 1;
    }
}

// Decides whether a domain has to be an IPv4 address, ignoring one trailing dot. A true result is
// binding for parse_host, so "example.1" is refused instead of being kept as a name.
bool ends_in_number(std::string_view host) {
    auto labels = split(host, '.');
    if (labels.size() > 1 && labels.back().empty()) {
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) {
        return true;
    }
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           std::ranges::all_of(last.substr(2), is_hex);
}

std::optional<std::string> parse_ipv4_host(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) {
            return std::nullopt;
        }
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last part fills all bytes the others leave: with four parts its limit is 2^8, with two
    // 2^24, with one 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    // The earlier parts take one byte each from the top. For "1.2" the sum is 2 + (1 << 24), which
    // prints as 1.0.0.2.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", address >> 24 & 0xff, address >> 16 & 0xff,
                       address >> 8 & 0xff, address & 0xff);
}

std::optional<std::string> parse_ipv6_host(std::string_view inside_brackets) {
    std::array<std::uint8_t, 16> addr{};
    if (inet_pton(AF_INET6, std::string(inside_brackets).c_str(), addr.data()) != 1) {
        return std::nullopt;
    }
    return "[" + format_ipv6(addr, false) + "]";
}

bool is_forbidden_host_char(char c) {
    constexpr std::string_view forbidden = " #/:<>?@[\\]^|";
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' ||
           forbidden.find(c) != std::string_view::npos;
}

// The check runs on percent-decoded text, so a '%' found here comes from a broken escape or from
// "%25"; both are refused.
bool is_forbidden_domain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) {
            return std::nullopt;
        }
        return parse_ipv6_host(input.substr(1, input.size() - 2));
    }
    // Hosts of non-special schemes are neither decoded, lower-cased nor read as IPv4, so "EX%41"
    // keeps its spelling.
    if (!special) {
        if (std::ranges::any_of(input, is_forbidden_host_char)) {
            return std::nullopt;
        }
        return percent_encode(input, EncodeSet::c0_control);
    }
    // Decoding must come before the checks, or an escaped delimiter would go unnoticed: "a%2Fb"
    // becomes "a/b" and is refused, while "%65x.com" becomes "ex.com".
    std::string domain = percent_decode(input);
    if (domain.empty()) {
        return std::nullopt;
    }
    for (char& c : domain) {
        // International names would need IDNA processing; they are refused instead.
        if (static_cast<unsigned char>(c) >= 0x80 || is_forbidden_domain_char(c)) {
            return std::nullopt;
        }
        c = to_lower(c);
    }
    // Needs the decoded, lower-cased text, so that escaped digits count too. "0x7f.1" comes out as
    // 127.0.0.1.
    if (ends_in_number(domain)) {
        return parse_ipv4_host(domain);
    }
    return domain;
}

// Escaped dots count as dots, since percent_encode would otherwise carry "%2e" into the output
// unresolved.
bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s.size() == 2) {
        return s == "..";
    }
    std::string lower(s);
    std::ranges::transform(lower, lower.begin(), to_lower);
    return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A path that starts with "/" (or is empty), with dot segments resolved and encoded.
std::string normalize_path(std::string_view path, bool special) {
    std::string unified(path);
    if (special) {
        // This has to precede the split, so that a backslash separates segments in special
        // schemes. Elsewhere it is an ordinary character.
        std::ranges::replace(unified, '\\', '/');
    }
    if (unified.empty()) {
        return special ? "/" : "";
    }
    // Skipping the leading slash avoids an empty first segment. The views refer to unified, which
    // must not change from here on.
    auto segments_in = split(std::string_view(unified).substr(1), '/');
    std::vector<std::string> segments;
    for (std::size_t i = 0; i < segments_in.size(); ++i) {
        const bool last = i + 1 == segments_in.size();
        const auto segment = segments_in[i];
        if (is_double_dot(segment)) {
            // At the root there is nothing to remove, so "/../a" gives "/a".
            if (!segments.empty()) {
                segments.pop_back();
            }
            // A dot segment in last place leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." gives "/a/", not "/a".
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot(segment)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(percent_encode(segment, EncodeSet::path));
        }
    }
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

struct Authority {
    std::string userinfo;  // serialised with its "@", or empty
    std::string host;
    std::string port;  // serialised with its ":", or empty
};

std::optional<Authority> parse_authority(std::string_view text, const SpecialScheme* special) {
    Authority out;
    std::string_view hostport = text;
    // The last '@' ends the userinfo. Earlier ones belong to it and are escaped, so "a@b@host"
    // gives "a%40b@host".
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = text.substr(0, at);
        hostport = text.substr(at + 1);
        // Only the first colon separates user and password; "u:p:q" becomes "u:p%3Aq".
        const auto colon = info.find(':');
        const std::string user = percent_encode(info.substr(0, colon), EncodeSet::userinfo);
        const std::string pass = colon == std::string_view::npos
                                     ? std::string()
                                     : percent_encode(info.substr(colon + 1), EncodeSet::userinfo);
        // Empty userinfo vanishes together with its '@', and an empty password loses its colon:
        // "u:@h" becomes "u@h".
        if (!user.empty() || !pass.empty()) {
            out.userinfo = pass.empty() ? user + "@" : user + ":" + pass + "@";
        }
    }
    std::string_view host = hostport;
    std::string_view port;
    bool has_port = false;
    // Colons inside an IPv6 literal do not start a port, so the search begins at the closing
    // bracket. If that bracket is missing, the result is npos and parsing fails.
    const std::size_t search_from = hostport.starts_with('[') ? hostport.find(']') : 0;
    if (search_from == std::string_view::npos) {
        return std::nullopt;
    }
    if (const auto colon = hostport.find(':', search_from); colon != std::string_view::npos) {
        host = hostport.substr(0, colon);
        port = hostport.substr(colon + 1);
        has_port = true;
    }
    const bool needs_host = special != nullptr && special->name != "file";
    // An empty host passes only for file and non-special schemes, and only with neither userinfo
    // nor a port colon.
    if (host.empty()) {
        if (needs_host || has_port || !out.userinfo.empty()) {
            return std::nullopt;
        }
        return out;
    }
    auto parsed_host = parse_host(host, special != nullptr);
    if (!parsed_host) {
        return std::nullopt;
    }
    out.host = std::move(*parsed_host);
    if (special != nullptr && special->name == "file" && out.host == "localhost") {
        out.host.clear();
    }
    // A colon with nothing after it is accepted and dropped, so "h:" equals "h".
    if (!port.empty()) {
        if (!std::ranges::all_of(port, is_digit)) {
            return std::nullopt;
        }
        const auto significant = port.find_first_not_of('0');
        const std::string_view digits =
            significant == std::string_view::npos ? "0" : port.substr(significant);
        // Leading zeros are gone, so this counts significant digits. It keeps the value at 99999
        // or less, which std::stoi can convert without throwing.
        if (digits.size() > 5) {
            return std::nullopt;
        }
        const int value = std::stoi(std::string(digits));
        if (value > 65535) {
            return std::nullopt;
        }
        // For https, ":00443" is read as 443 and dropped. Non-special schemes have no default, so
        // their port is written out.
        if (special == nullptr || value != special->default_port) {
            out.port = fmt::format(":{}", value);
        }
    }
    return out;
}

std::string strip_url_whitespace(std::string_view text) {
    while (!text.empty() && is_c0_control_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_control_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    // Tabs and line breaks go from the middle of the text too, so one inside "http" does not spoil
    // the scheme. Inner spaces stay for the later steps.
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string format_ipv6(const std::array<std::uint8_t, 16>& a, bool dotted_mapped) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // The high byte comes first: 0x20, 0x01 form the group 0x2001.
        groups[i] = static_cast<unsigned>(a[2 * i]) << 8 | a[2 * i + 1];
    }
    const bool mapped =
        std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
        groups[5] == 0xffff;
    if (dotted_mapped && mapped) {
        return fmt::format("::ffff:{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
    }
    std::size_t best_start = 8, best_len = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // Strictly greater, so the first of equally long runs wins: 2001:db8:0:0:1:0:0:1 becomes
        // 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // Index 8 is never reached by the output loop, so a single zero group is written as "0".
    if (best_len < 2) {
        best_start = 8;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment makes the last step past the run.
            i += best_len - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

std::optional<std::string> normalize_url(std::string_view raw) {
    // All views below point into this string, so it must live until the function returns.
    const std::string input = strip_url_whitespace(raw);
    std::string_view text = input;
    if (text.empty() || !is_alpha(text.front())) {
        return std::nullopt;
    }
    std::size_t colon = 0;
    while (colon < text.size() &&
           (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
            text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon == text.size() || text[colon] != ':') {
        return std::nullopt;
    }
    std::string scheme(text.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), to_lower);
    const SpecialScheme* special = find_special(scheme);
    std::string_view rest = text.substr(colon + 1);

    const auto is_slash = [&](char c) { return c == '/' || (special != nullptr && c == '\\'); };
    std::optional<Authority> authority;
    if (special != nullptr && special->name != "file") {
        while (!rest.empty() && is_slash(rest.front())) {
            rest.remove_prefix(1);
        }
    }
    const bool has_authority = (special != nullptr && special->name != "file") ||
                               (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]));
    if (has_authority) {
        // Here exactly two slashes are known to lead; the other special schemes lost theirs above.
        if (!(special != nullptr && special->name != "file")) {
            rest.remove_prefix(2);
        }
        const std::string_view ends = special != nullptr ? "/\\?#" : "/?#";
        const auto end = std::min(rest.find_first_of(ends), rest.size());
        authority = parse_authority(rest.substr(0, end), special);
        if (!authority) {
            return std::nullopt;
        }
        rest.remove_prefix(end);
    } else if (special != nullptr) {
        authority = Authority{};  // file: URLs always carry an (empty) host
    }

    const auto path_end = std::min(rest.find_first_of("?#"), rest.size());
    const std::string_view path = rest.substr(0, path_end);
    rest.remove_prefix(path_end);
    std::string out = scheme + ":";
    if (authority) {
        out += "//" + authority->userinfo + authority->host + authority->port;
    }
    if (authority || special != nullptr || path.starts_with('/')) {
        std::string p(path);
        if (!p.empty() && !is_slash(p.front())) {
            p.insert(p.begin(), '/');
        }
        out += normalize_path(p, special != nullptr);
    } else {
        out += percent_encode(path, EncodeSet::c0_control);  // an opaque path
    }
    // A bare '?' is kept even with nothing after it, and so is a bare '#' below.
    if (rest.starts_with('?')) {
        const auto hash = std::min(rest.find('#'), rest.size());
        out +=
            "?" + percent_encode(rest.substr(1, hash - 1),
                                 special != nullptr ? EncodeSet::special_query : EncodeSet::query);
        rest.remove_prefix(hash);
    }
    if (rest.starts_with('#')) {
        out += "#" + percent_encode(rest.substr(1), EncodeSet::fragment);
    }
    return out;
}

}  // namespace norvik::protocol::detail

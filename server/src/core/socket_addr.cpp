#include "norvik/server/core/socket_addr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace norvik::server {
namespace {

// One or more decimal digits and nothing else, at most `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
    if (text.empty())
        return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        return std::nullopt;
    return static_cast<T>(value);
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
    if (!port)
        return std::nullopt;
    auto host = text.substr(0, colon);

    SocketAddr addr;
    addr.port_ = *port;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (auto percent = host.find('%'); percent != std::string_view::npos) {
            auto scope = parse_decimal<std::uint32_t>(host.substr(percent + 1), UINT32_MAX);
            if (!scope)
                return std::nullopt;
            addr.scope_id_ = *scope;
            host = host.substr(0, percent);
        }
        addr.v6_ = true;
        if (::inet_pton(AF_INET6, std::string(host).c_str(), addr.bytes_.data()) != 1) {
            return std::nullopt;
        }
        return addr;
    }
    // glibc's inet_pton takes exactly four dotted decimal parts and refuses leading zeros.
    if (::inet_pton(AF_INET, std::string(host).c_str(), addr.bytes_.data()) != 1) {
        return std::nullopt;
    }
    return addr;
}

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    SocketAddr addr;
    std::memcpy(addr.bytes_.data(), ip.data(), ip.size());
    addr.port_ = port;
    return addr;
}

std::string SocketAddr::ip_text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buffer, sizeof buffer);
    std::string text = buffer;
    if (v6_ && scope_id_ != 0)
        text += "%" + std::to_string(scope_id_);
    return text;
}

std::string SocketAddr::to_string() const {
    auto port = std::to_string(port_);
    return v6_ ? "[" + ip_text() + "]:" + port : ip_text() + ":" + port;
}

}  // namespace norvik::server

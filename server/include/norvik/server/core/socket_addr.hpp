// IP socket addresses as the configuration and the listeners hold them: an IPv4 or IPv6 address
// and a port, never a host name. Read by the configuration reader; the listeners convert them to
// endpoints of the runtime with bytes(), scope_id() and port().
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::server {

class SocketAddr {
  public:
    // "a.b.c.d:port" or "[ipv6]:port" (the IPv6 address optionally with "%" and a numeric scope
    // id); the port is decimal, 0 to 65535. nullopt for anything else, host names included.
    static std::optional<SocketAddr> parse(std::string_view text);
    static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);

    bool is_v6() const { return v6_; }
    // The address in network byte order: the first four bytes for IPv4, all sixteen for IPv6.
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::uint32_t scope_id() const { return scope_id_; }
    std::uint16_t port() const { return port_; }

    // The address without the port: dotted decimal, or the RFC 5952 form (with "%" and the scope
    // id when one is set) without brackets.
    std::string ip_text() const;
    // "a.b.c.d:port" or "[ipv6]:port".
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

  private:
    SocketAddr() = default;

    bool v6_ = false;
    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t scope_id_ = 0;
    std::uint16_t port_ = 0;
};

}  // namespace norvik::server

#include "norvik/server/core/relay_config.hpp"

#include <cstdint>

#include "config_text.hpp"

namespace norvik::server {

SocketAddr relay_quic_addr(const RelayConfig& relay) {
    return relay.quic_addr.value_or(SocketAddr::v4({0, 0, 0, 0}, 7842));
}

namespace {

std::string url_of(std::string_view scheme, std::string_view host, std::uint16_t port) {
    const std::uint16_t default_port = scheme == "https" ? 443 : 80;
    std::string url = std::string(scheme) + "://" + std::string(host);
    if (port != default_port)
        url += ":" + std::to_string(port);
    return url;
}

}  // namespace

std::optional<std::string> relay_public_url(const RelayConfig& relay,
                                            std::string_view public_host) {
    if (relay.url)
        return *relay.url;
    if (!relay.serve)
        return std::nullopt;
    const std::uint16_t https_port = relay.https_addr ? relay.https_addr->port() : 443;
    if (!relay.acme.empty() && !relay.acme.front().empty()) {
        return url_of("https", relay.acme.front(), https_port);
    }
    auto host = config_text::trim_whitespace(public_host);
    if (host.empty())
        return std::nullopt;
    if (relay.https_addr)
        return url_of("https", host, https_port);
    return url_of("http", host, relay.serve->port());
}

}  // namespace norvik::server

// Settings of the embedded peer-to-peer relay (the `relay` table of server.toml) and the values
// derived from them. Read by the configuration loader, the serve path and the relay start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/server/core/socket_addr.hpp"

namespace norvik::server {

struct RelayConfig {
    // The relay runs only when `serve` is set.
    std::optional<SocketAddr> serve;
    std::optional<std::string> url;
    std::optional<std::filesystem::path> tls_cert;
    std::optional<std::filesystem::path> tls_key;
    std::optional<SocketAddr> https_addr;
    std::optional<SocketAddr> quic_addr;
    // A non-empty list selects ACME; the first name also gives the derived relay URL.
    std::vector<std::string> acme;
    std::optional<std::string> acme_email;
    bool acme_staging = false;
    std::optional<std::filesystem::path> acme_cache;

    friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

// The listen address of the QUIC address-discovery service: `quic_addr`, else 0.0.0.0:7842.
SocketAddr relay_quic_addr(const RelayConfig& relay);

// The relay URL told to agents: `url` when set; none when the relay does not run; else
// "https://" and the first ACME name, or the trimmed `public_host` with "https://" when
// `https_addr` is set and "http://" otherwise; the port follows a colon unless it is the
// scheme's default. None when no host is known.
std::optional<std::string> relay_public_url(const RelayConfig& relay, std::string_view public_host);

}  // namespace norvik::server

// The relay's ACME client: obtains the HTTPS listener's certificate from an ACME certificate
// authority, answering its TLS-ALPN-01 challenges on that listener, keeps the certificate and
// the account key in a cache directory, and renews the certificate at two thirds of its
// lifetime. Started by the relay start in ACME mode, run as a task of the relay server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/server/core/error.hpp"
#include "norvik/server/relay/tls.hpp"

namespace norvik::server::relay {

inline constexpr std::string_view acme_production_directory =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view acme_staging_directory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
// Test knobs: a directory URL that replaces the configured one, and a PEM file of the
// certificate authorities trusted for that server's HTTPS (besides the system's).
inline constexpr const char* acme_directory_env = "NORVIK_ACME_DIRECTORY";
inline constexpr const char* acme_ca_file_env = "NORVIK_ACME_CA_FILE";

struct AcmeSettings {
    std::string directory_url;
    std::vector<std::string> domains;
    // "mailto:" entries; empty for an account without contact.
    std::vector<std::string> contact;
    std::filesystem::path cache_dir;
    std::optional<std::filesystem::path> ca_file;
};

// Where in a certificate's lifetime it is renewed: two thirds of the way from its start to its
// end.
std::chrono::system_clock::time_point renewal_time(std::chrono::system_clock::time_point not_before,
                                                   std::chrono::system_clock::time_point not_after);

// The cached certificate of `settings`' domains, when the cache holds a usable one (it names
// every domain, its key matches, it has not expired).
std::optional<CertifiedKey> load_cached_certificate(const AcmeSettings& settings);

// The TLS-ALPN-01 challenge certificate of `domain`: self-signed, the domain as its only name,
// and the critical acmeIdentifier extension holding the SHA-256 of `key_authorization`.
Result<CertifiedKey> challenge_certificate(const std::string& domain,
                                           std::string_view key_authorization);

// For the relay's life: installs a cached certificate or obtains one, then renews it at its
// renewal time. Failures are logged and retried with a growing pause.
boost::asio::awaitable<void> run_acme(AcmeSettings settings,
                                      std::shared_ptr<CertResolver> resolver);

}  // namespace norvik::server::relay

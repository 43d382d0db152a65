// The relay's ACME client: obtains the HTTPS listener's certificate from an ACME certificate
// authority, answering its TLS-ALPN-01 challenges on that listener, keeps the certificate and
// the account key in a cache directory, and renews the certificate at two thirds of its
// lifetime. Started by the relay start in ACME mode, run as a task of the relay server.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Makes the cache directory, or takes the one there is, with access for its owner alone: it
// holds the account key and the certificates' keys.
Result<> prepare_cache_dir(const std::filesystem::path& dir);

// Begins an operation with `start`, which gets the handler to call once with its result, and
// waits for that result at most `limit`; nullopt when the limit comes first. The operation then
// goes on with no one waiting: for one that cannot be interrupted, such as the system's name
// resolution. Run on a strand, the executor of the handler's call.
template <class T>
boost::asio::awaitable<std::optional<T>> wait_at_most(
    std::chrono::steady_clock::duration limit, std::function<void(std::function<void(T)>)> start) {
    auto executor = co_await boost::asio::this_coro::executor;
    struct Waiting {
        explicit Waiting(const boost::asio::any_io_executor& e) : wake(e) {}
        boost::asio::steady_timer wake;
        std::optional<T> result;
    };
    auto waiting = std::make_shared<Waiting>(executor);
    waiting->wake.expires_after(limit);
    start([waiting, executor](T result) {
        boost::asio::dispatch(executor, [waiting, result = std::move(result)]() mutable {
            waiting->result = std::move(result);
            waiting->wake.cancel();
        });
    });
    if (!waiting->result)
        co_await waiting->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return std::move(waiting->result);
}

// For the relay's life: installs a cached certificate or obtains one, then renews it at its
// renewal time. Failures are logged and retried with a growing pause, and so is a certificate
// that is due for renewal as it comes.
boost::asio::awaitable<void> run_acme(AcmeSettings settings,
                                      std::shared_ptr<CertResolver> resolver);

}  // namespace norvik::server::relay

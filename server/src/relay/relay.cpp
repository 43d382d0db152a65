/*
 * Turns the relay section of the configuration into a running relay server in one of three modes:
 * certificates obtained by ACME, a certificate and key from files, or plain HTTP. The chosen mode
 * fills one server configuration, from which the server is started. In ACME mode a resolver is
 * shared between the TLS context and a background task, which is spawned once the server exists.
 * Failures on the way are logged and yield a null pointer.
 */
#include "norvik/server/relay/relay.hpp"

#include <cstdlib>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/relay/relay_server.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server";

// The relay's name in the three start events.
constexpr std::string_view relay_name = "norvik";

// Members are destroyed in reverse order, so `server` has to stay declared after `resolver`.
class RunningRelay final : public EmbeddedRelay {
  public:
    // The resolver outlives the server, whose TLS settings call into it.
    std::shared_ptr<relay::CertResolver> resolver;
    std::unique_ptr<relay::RelayServer> server;
};

// The names as a bracketed list of quoted, escaped names: ["a.example", "b.example"].
std::string debug_list(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) text += ", ";
        text += '"';
        for (char c : names[i]) {
            switch (c) {
                case '"':
                    text += "\\\"";
                    break;
                case '\\':
                    text += "\\\\";
                    break;
                case '\n':
                    text += "\\n";
                    break;
                case '\r':
                    text += "\\r";
                    break;
                case '\t':
                    text += "\\t";
                    break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                        text += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                    else
                        text += c;
            }
        }
        text += '"';
    }
    return text + "]";
}

// An empty variable counts as unset, so it cannot blank out a configured value.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Produces the two halves of an ACME setup: TLS settings for the server and account settings for
// the task that obtains certificates. Only creating the TLS settings can return an error here.
Result<RelayAcme> configure_relay_acme(const Config& config) {
    auto tls = relay::new_tls_server_settings();
    if (!tls) return std::unexpected(tls.error());
    relay::AcmeSettings settings;
    settings.directory_url = config.relay.acme_staging ? relay::acme_staging_directory
                                                       : relay::acme_production_directory;
    // Applied after the choice above, so the environment wins over `acme_staging`.
    if (auto directory = env_text(relay::acme_directory_env)) settings.directory_url = *directory;
    if (auto ca_file = env_text(relay::acme_ca_file_env)) settings.ca_file = *ca_file;
    settings.domains = config.relay.acme;
    if (config.relay.acme_email)
        settings.contact.push_back("mailto:" + *config.relay.acme_email);
    else
        log::warn(target,
                  "relay config has no `acme_email`; some ACME servers reject such accounts");
    settings.cache_dir = acme_cache_dir(config);
    return RelayAcme{std::move(settings), std::move(*tls)};
}

// Needs `config.relay.serve` to hold a value, as every mode has the HTTP listener. The caller
// learns of a failure only as null; the reason is in the log.
std::unique_ptr<EmbeddedRelay> start_embedded_relay(const Config& config) {
    const auto& relay_table = config.relay;
    auto running = std::make_unique<RunningRelay>();
    relay::RelayServerConfig server_config{.http_addr = *relay_table.serve};
    // Filled in ACME mode only; whether it holds a value decides at the end if the certificate
    // task is spawned.
    std::optional<relay::AcmeSettings> acme;

    // ACME is tested first, so with any domain listed here `tls_cert` and `tls_key` are not looked
    // at.
    if (!relay_table.acme.empty()) {
        if (!relay_table.https_addr) {
            log::error(target, "relay config: `https_addr` is required with `acme`");
            return nullptr;
        }
        auto configured = configure_relay_acme(config);
        if (!configured) {
            log::error(target, "failed to configure relay ACME: " + configured.error().to_string());
            return nullptr;
        }
        auto quic = relay_quic_addr(relay_table);
        log::info(target,
                  fmt::format("embedded {} relay: ACME (Let's Encrypt) + QUIC address discovery",
                              relay_name),
                  "domains", debug_list(relay_table.acme), "staging", relay_table.acme_staging,
                  "https_addr", relay_table.https_addr->to_string(), "quic", quic.to_string());
        running->resolver = std::make_shared<relay::CertResolver>();
        // Has to happen before `configured->tls` is moved into the server configuration below.
        running->resolver->install(*configured->tls.context);
        server_config.https_addr = relay_table.https_addr;
        server_config.quic_addr = quic;
        server_config.tls = std::move(configured->tls);
        acme = std::move(configured->settings);
    } else if (!relay_table.tls_cert || !relay_table.tls_key) {
        // Also reached when just one of `tls_cert` and `tls_key` is set. The HTTPS and QUIC
        // addresses are not passed on, so the server opens the HTTP listener alone, even if
        // `https_addr` is configured.
        log::info(target, fmt::format("embedded {} relay listening over plain HTTP", relay_name),
                  "http_addr", relay_table.serve->to_string());
    } else {
        if (!relay_table.https_addr) {
            log::error(target, "relay config: `https_addr` is required with `tls_cert`/`tls_key`");
            return nullptr;
        }
        auto tls = relay::load_relay_tls(*relay_table.tls_cert, *relay_table.tls_key);
        if (!tls) {
            log::error(target, "failed to load relay TLS material: " + tls.error().to_string());
            return nullptr;
        }
        auto quic = relay_quic_addr(relay_table);
        log::info(target,
                  fmt::format("embedded {} relay: HTTPS + QUIC address discovery", relay_name),
                  "https_addr", relay_table.https_addr->to_string(), "quic", quic.to_string());
        server_config.https_addr = relay_table.https_addr;
        server_config.quic_addr = quic;
        server_config.tls = std::move(*tls);
    }

    // The listeners are bound inside this call, so an address already in use shows up here as an
    // error. On failure `running` is dropped with its resolver.
    auto server = relay::RelayServer::start(std::move(server_config));
    if (!server) {
        log::error(target, fmt::format("failed to start embedded {} relay: {}", relay_name,
                                       server.error().to_string()));
        return nullptr;
    }
    running->server = std::move(*server);
    // The task runs on the server's own threads and so can be spawned only after the start; it
    // ends with the server. HTTPS connections may arrive before it has done any work.
    if (acme) running->server->spawn(relay::run_acme(std::move(*acme), running->resolver), "ACME");
    return running;
}

}  // namespace norvik::server

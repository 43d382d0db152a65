// The server configuration: the `Config` record read from server.toml, its defaults, the
// port-range grammar, the values derived from it, the four forms in which it is written back,
// the search for the file, loading, the start-up log events and the process-wide slot.
// The serve path loads it and fills the slot; the listeners read global_config(); the
// command-line client loads, prints and checks configuration files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvik/server/core/error.hpp"
#include "norvik/server/core/relay_config.hpp"
#include "norvik/server/core/socket_addr.hpp"

namespace norvik::server {

// Public TCP ports for TCP tunnels; both ends inclusive, start <= end.
struct PortRange {
    std::uint16_t start = 18000;
    std::uint16_t end = 18100;

    bool contains(std::uint16_t port) const { return start <= port && port <= end; }
    friend bool operator==(const PortRange&, const PortRange&) = default;
};

// "START-END": split at the first "-", each side trimmed of white space and read as a decimal
// port with an optional "+". The error is the message text ("expected START-END, got ...",
// "bad port ...", "start A > end B").
std::expected<PortRange, std::string> parse_port_range(std::string_view text);
// "START-END" in decimal, no spaces.
std::string format_port_range(const PortRange& range);

struct Config {
    // Empty here; default_config() fills in the home directory joined with ".norvik".
    std::filesystem::path dataroot;
    SocketAddr control_addr = SocketAddr::v4({0, 0, 0, 0}, 9009);
    SocketAddr ingress_addr = SocketAddr::v4({0, 0, 0, 0}, 8080);
    SocketAddr data_addr = SocketAddr::v4({0, 0, 0, 0}, 9008);
    // Domain suffix of HTTP tunnel host names; empty means not set.
    std::string public_host;
    PortRange tcp_port_range;
    RelayConfig relay;

    friend bool operator==(const Config&, const Config&) = default;
};

// Environment lookup: the value of a variable as raw bytes, nullopt when unset. Injectable so
// that the search and the defaults can be tested without touching the process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// Every default; `dataroot` is HOME (else USERPROFILE, else ".") joined with ".norvik".
Config default_config(const EnvLookup& env = process_env);

// dataroot / "server.sqlite".
std::filesystem::path database_path(const Config& config);
// `relay.acme_cache` when set, else dataroot / "acme".
std::filesystem::path acme_cache_dir(const Config& config);

// Reads configuration text. Errors are the reader's report: "TOML parse error at line L,
// column C", the source line with carets under the offending text, then the reason. No file
// access, no "~" expansion. A UTF-8 byte-order mark at the start is ignored.
Result<Config> parse_config_text(std::string_view text, const EnvLookup& env = process_env);

// The same report for a text that is not TOML at all, so that every reader of the file shows a
// syntax error alike; nothing when the text is TOML (whatever keys it holds).
std::optional<std::string> toml_syntax_report(std::string_view text);

// The written forms. Unset optional relay keys are left out; `acme` and `acme_staging` are
// always written. The only failure is a path that is not valid UTF-8 ("path contains invalid
// UTF-8 characters").
//   TOML text: top-level keys in declaration order, then a [relay] section.
Result<std::string> to_toml_string(const Config& config);
//   JSON text indented by two spaces, members in declaration order, no final line feed.
Result<std::string> to_json_string(const Config& config);

// A JSON value tree; objects are maps, so members come out in ascending byte order of name.
struct ConfigJson {
    using Array = std::vector<ConfigJson>;
    using Object = std::map<std::string, ConfigJson>;
    std::variant<bool, std::string, Array, Object> value;

    // Compact JSON text.
    std::string dump() const;
    friend bool operator==(const ConfigJson&, const ConfigJson&) = default;
};
Result<ConfigJson> to_json_value(const Config& config);
// The TOML value tree form is to_toml_value in config_toml.hpp (it needs the TOML library).

// A leading "~" component replaced by the home directory (HOME, else USERPROFILE); unchanged
// when neither is set or the first component is anything else ("~user", "/", ".").
std::filesystem::path expand_home(const std::filesystem::path& path,
                                  const EnvLookup& env = process_env);

// The configuration file to use: the option, else the legacy positional path, else
// NORVIK_SERVER_CONFIG (all through expand_home; an empty variable gives an empty path), else
// the first regular file among config_candidates(), else "server.toml". Never fails and does
// not check the chosen path.
std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config,
                                          const std::optional<std::filesystem::path>& legacy,
                                          const EnvLookup& env = process_env);
// "server.toml", "/etc/norvik/server.toml", then HOME (else USERPROFILE) joined with
// ".norvik/server.toml" when either is set.
std::vector<std::filesystem::path> config_candidates(const EnvLookup& env = process_env);

// Reads and parses the file at expand_home(path), then expands "~" in dataroot, tls_cert,
// tls_key and acme_cache. Errors: "cannot read config P" (missing file included) or
// "cannot parse config P", with the cause below.
Result<Config> load_config(const std::filesystem::path& path, const EnvLookup& env = process_env);

// relay_public_url of the configuration; logs a warning when the relay is to run without one.
std::optional<std::string> check_relay_url(const Config& config);
// Logs "server config loaded" with the listener addresses, range, public host and relay.
void log_config_loaded(const Config& config);

// The process-wide configuration: filled once; a second value is discarded.
void set_global_config(Config config);
// The stored configuration. Before set_global_config it ends the process (status 101) with
// "server config not initialized".
const Config& global_config();
// The stored configuration, or nullptr while the slot is empty.
const Config* try_global_config();

}  // namespace norvik::server

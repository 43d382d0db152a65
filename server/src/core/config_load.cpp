// Finding, reading and announcing the configuration file, and the process-wide slot.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config_text.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/log.hpp"

namespace norvik::server {

namespace {

// The target starts with norvik_server, so the default log filter lets its info and warning events
// through.
constexpr std::string_view log_target = "norvik_server::config";

// USERPROFILE is asked only when the lookup has no HOME at all.
std::optional<std::string> home_dir(const EnvLookup& env) {
    if (auto home = env("HOME"))
        return home;
    return env("USERPROFILE");
}

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(os_error_text(errno));
    std::string data;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal cut the call short before any byte was read, so the same read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close() may overwrite errno, so the read's error is kept first.
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error_text(error));
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

void expand_in_place(std::optional<std::filesystem::path>& path, const EnvLookup& env) {
    if (path)
        path = expand_home(*path, env);
}

}  // namespace

// Returns a copy, because a later change to the environment may invalidate the pointer from
// getenv().
std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Expands only a lone "~" or a leading "~/": with HOME=/home/u, "~/a.toml" becomes
// "/home/u/a.toml", while "~bob/a.toml" and "a~b" come back unchanged. Without a known home
// directory the path also stays as written.
std::filesystem::path expand_home(const std::filesystem::path& path, const EnvLookup& env) {
    const std::string& text = path.native();
    if (!text.starts_with('~') || (text.size() > 1 && text[1] != '/'))
        return path;
    auto home = home_dir(env);
    if (!home)
        return path;
    std::string_view rest = std::string_view(text).substr(1);
    // All leading slashes must go, since appending an absolute path with operator/ would discard
    // the home directory: "~//x" has to join "x", not "/x".
    while (rest.starts_with('/'))
        rest.remove_prefix(1);
    if (rest.empty())
        return std::filesystem::path(*home);
    return std::filesystem::path(*home) / rest;
}

// The order is the precedence, because resolve_config_path() takes the first regular file: working
// directory, then /etc, then home, which is listed only when a home directory is known.
std::vector<std::filesystem::path> config_candidates(const EnvLookup& env) {
    std::vector<std::filesystem::path> candidates = {"server.toml", "/etc/norvik/server.toml"};
    if (auto home = home_dir(env)) {
        candidates.push_back(std::filesystem::path(*home) / ".norvik/server.toml");
    }
    return candidates;
}

std::filesystem::path resolve_config_path(const std::optional<std::filesystem::path>& config,
                                          const std::optional<std::filesystem::path>& legacy,
                                          const EnvLookup& env) {
    // A path given by argument or environment is returned without checking that it exists. A
    // mistyped one therefore fails in load_config() under its own name instead of silently giving
    // way to another file.
    if (config)
        return expand_home(*config, env);
    if (legacy)
        return expand_home(*legacy, env);
    if (auto from_env = env("NORVIK_SERVER_CONFIG"))
        return expand_home(*from_env, env);
    for (auto& candidate : config_candidates(env)) {
        // With an error_code, a candidate that cannot be examined counts as absent instead of
        // throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec))
            return candidate;
    }
    // Nothing was found, so the caller still gets a name to open, and the read error will mention
    // it.
    return "server.toml";
}

// Each failure is returned with the expanded path in its context. The bytes are checked as UTF-8
// before the parser sees them.
Result<Config> load_config(const std::filesystem::path& path, const EnvLookup& env) {
    const std::filesystem::path expanded = expand_home(path, env);
    const std::string name = expanded.native();
    auto data = read_file(expanded);
    if (!data)
        return std::unexpected(Error(data.error()).context("cannot read config " + name));
    if (!config_text::is_utf8(*data)) {
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context("cannot read config " + name));
    }
    auto config = with_context(parse_config_text(*data, env), "cannot parse config " + name);
    if (!config)
        return config;
    // The parsed paths may start with "~" too; they are expanded here, with the same lookup that
    // located the file.
    config->dataroot = expand_home(config->dataroot, env);
    expand_in_place(config->relay.tls_cert, env);
    expand_in_place(config->relay.tls_key, env);
    expand_in_place(config->relay.acme_cache, env);
    return config;
}

// An unknown URL is worth a warning only when the embedded relay is served; otherwise the empty
// result is returned silently.
std::optional<std::string> check_relay_url(const Config& config) {
    auto url = relay_public_url(config.relay, config.public_host);
    if (!url && config.relay.serve) {
        log::warn(log_target,
                  "内嵌中继在跑,但不知道它的公网 URL;客户端会退回使用点对点网络库自带的默认中继。"
                  "请在配置文件里设置 [relay] url 或 public_host。");
    }
    return url;
}

void log_config_loaded(const Config& config) {
    const auto& serve = config.relay.serve;
    log::info(log_target, "server config loaded", "dataroot", config.dataroot.string(), "control",
              config.control_addr.to_string(), "ingress", config.ingress_addr.to_string(), "data",
              config.data_addr.to_string(), "tcp_range", format_port_range(config.tcp_port_range),
              "public_host", config.public_host.empty() ? "(none)" : config.public_host,
              "embedded_relay", serve ? "Some(" + serve->to_string() + ")" : std::string("None"));
}

namespace {
std::atomic<const Config*> global_slot{nullptr};
}  // namespace

// The first call wins. A later one finds the slot filled, deletes its own copy and leaves the
// published one alone, so references from global_config() stay valid until the process ends. The
// release half of the exchange makes the finished Config visible to the acquire load in
// try_global_config().
void set_global_config(Config config) {
    auto* value = new Config(std::move(config));
    const Config* expected = nullptr;
    if (!global_slot.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
        delete value;
    }
}

const Config* try_global_config() {
    return global_slot.load(std::memory_order_acquire);
}

const Config& global_config() {
    if (const Config* config = try_global_config())
        return *config;
    // Reading before the serve path has filled the slot is a programming error.
    std::fputs("server config not initialized\n", stderr);
    // _Exit() runs no destructors or exit handlers and need not flush streams, so the message is
    // flushed by hand.
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace norvik::server

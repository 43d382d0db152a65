// The server configuration file the shell starts norvik-server with: where it is, the commented
// default written on first use, and the dashboard address read from its control_addr. The
// supervisor calls all three before it starts the server; the window and tray code call
// dashboard_address() whenever they need the URL and ensure_server_config() to open the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "norvik/app/prefs.hpp"
#include "norvik/server/core/socket_addr.hpp"

namespace norvik::app {

using norvik::server::SocketAddr;

// Where the configuration comes from: the folder of the shell's own files and the value of
// NORVIK_SERVER_CONFIG when it is set (even to an empty text).
struct ConfigLocation {
    std::filesystem::path config_dir;
    std::optional<std::filesystem::path> override_path;

    // The location of this process: config_dir() and its environment.
    static ConfigLocation from_environment();
};

// The override when set, else server.toml in config_dir. The file need not exist.
std::filesystem::path server_config_path(const ConfigLocation& location);

// The default file for `path`, with `dataroot` set to `config_dir`.
std::string default_server_config(const std::filesystem::path& path,
                                  const std::filesystem::path& config_dir);

// The path of an existing configuration file. A missing default file is created (its folder
// too) with default_server_config(), exclusively, so that a file that appears meanwhile is never
// overwritten; a file named by NORVIK_SERVER_CONFIG is never created. Errors are the Chinese
// texts the supervisor reports.
Result<std::filesystem::path> ensure_server_config(const ConfigLocation& location);

struct DashboardAddress {
    std::string url;  // "http://127.0.0.1:9009", no trailing slash
    SocketAddr addr;  // where the probe connects
};

// The server's default control_addr, 0.0.0.0:9009.
inline constexpr std::string_view default_control_addr = "0.0.0.0:9009";

// The dashboard address for a control_addr text: a wildcard address becomes loopback of its
// family, the port stays; an IPv6 scope is dropped. nullopt when the text is no socket address.
std::optional<DashboardAddress> dashboard_address_for(std::string_view control_addr);
// From the file at `path`: its control_addr, or the default one when the file cannot be read,
// is no valid TOML, or control_addr is missing, not a text or not a socket address.
DashboardAddress dashboard_address_from_file(const std::filesystem::path& path);
DashboardAddress dashboard_address(const ConfigLocation& location);

}  // namespace norvik::app

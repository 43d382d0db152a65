#include "norvik/server/config_path.hpp"

namespace norvik::server {

std::filesystem::path resolve_config_path(const Cli& cli) {
    if (cli.config)
        return *cli.config;
    if (cli.legacy_config)
        return *cli.legacy_config;
    return "server.toml";
}

}  // namespace norvik::server

/*
 * Passes the two config options of the parsed command line to the overload that takes them
 * separately.
 */
#include "norvik/server/admin/config_path.hpp"

#include "norvik/server/core/config.hpp"

namespace norvik::server {

std::filesystem::path resolve_config_path(const Cli& cli) {
    return resolve_config_path(cli.config, cli.legacy_config);
}

}  // namespace norvik::server

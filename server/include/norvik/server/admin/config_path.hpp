// Finds the configuration file that a command works on. Called once by the process entry.
#pragma once

#include <filesystem>

#include "norvik/server/admin/cli.hpp"

namespace norvik::server {

// The --config option, the legacy positional path, NORVIK_SERVER_CONFIG, then the usual
// locations (see config.hpp). Cannot fail and does not check the chosen file.
std::filesystem::path resolve_config_path(const Cli& cli);

}  // namespace norvik::server

// Finds the configuration file that a command works on, from the command line (and, in its full
// form, the environment and the usual locations). Called once by the process entry.
#pragma once

#include <filesystem>

#include "norvik/server/cli.hpp"

namespace norvik::server {

// The --config option, else the legacy positional path, else "server.toml". Cannot fail and
// does not check that the file exists.
std::filesystem::path resolve_config_path(const Cli& cli);

}  // namespace norvik::server

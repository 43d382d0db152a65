// The command-line client: every subcommand except `serve`, run once by the process entry. It
// queries a running instance or works on the configuration file and prints the result.
#pragma once

#include <filesystem>

#include "norvik/server/admin/cli.hpp"
#include "norvik/server/core/error.hpp"

namespace norvik::server {

// Runs `command` against the configuration at `config_path`; `json` selects JSON output.
// Returns once the output is printed.
Result<> run_cli_client(const CliCommand& command, const std::filesystem::path& config_path,
                        bool json);

}  // namespace norvik::server

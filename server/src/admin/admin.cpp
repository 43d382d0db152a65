#include "norvik/server/admin/admin.hpp"

#include "norvik/server/admin/config_command.hpp"

#include <fmt/format.h>

namespace norvik::server {

Result<> run_cli_client(const CliCommand& command, const std::filesystem::path& config_path,
                        bool json) {
    if (const auto* config = std::get_if<ConfigCommand>(&command))
        return run_config_command(config_path, *config, json);
    return fail(fmt::format("subcommand `{}` is not available yet", command_name(command)));
}

}  // namespace norvik::server

#include "norvik/server/admin/admin.hpp"

#include <fmt/format.h>

#include "norvik/server/admin/config_command.hpp"
#include "norvik/server/admin/query.hpp"

namespace norvik::server {

Result<> run_cli_client(const CliCommand& command, const std::filesystem::path& config_path,
                        bool json) {
    if (is_query_command(command)) return run_query_command(command, config_path, json);
    if (const auto* config = std::get_if<ConfigCommand>(&command))
        return run_config_command(config_path, *config, json);
    return fail(fmt::format("subcommand `{}` is not available yet", command_name(command)));
}

}  // namespace norvik::server

#include "norvik/server/admin/admin.hpp"

#include <fmt/format.h>

namespace norvik::server {

Result<> run_cli_client(const CliCommand& command, const std::filesystem::path&, bool) {
    return fail(fmt::format("subcommand `{}` is not available yet", command_name(command)));
}

}  // namespace norvik::server

// The serve path: loads the configuration, fills the process-wide state, opens the account store
// and runs the control and dashboard server, the public ingress and the data plane together until
// one of them fails. Called once by the process entry.
#pragma once

#include <filesystem>

#include "norvik/server/core/error.hpp"

namespace norvik::server {

Result<> serve(const std::filesystem::path& config_path);

}  // namespace norvik::server

// The serve path: loads the configuration, fills the process-wide state and runs the control,
// dashboard, ingress and data listeners until one of them fails. Called by the process entry.
#pragma once

#include <filesystem>

#include "norvik/server/error.hpp"

namespace norvik::server {

Result<> serve(const std::filesystem::path& config_path);

}  // namespace norvik::server

// The serve path: loads the configuration, fills the process-wide state, opens the account store
// and runs the control and dashboard server, the public ingress and the data plane together until
// one of them fails (the error is returned) or SIGTERM or SIGINT arrives. On the signal it logs
// "signal received in task, starting graceful shutdown", closes every listener, cancels the open
// connections, gives them a few seconds to end and returns success; a second signal meanwhile
// ends the process by that signal. Called once by the process entry.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "norvik/server/core/error.hpp"

namespace norvik::server {

// The runtime's threads cannot be started: "Failed building the Runtime: " and the cause. The
// process entry reports it and exits with 101.
struct RuntimeBuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Result<> serve(const std::filesystem::path& config_path);

}  // namespace norvik::server

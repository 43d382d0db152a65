// The embedded relay for the agents' peer-to-peer endpoints, started by the serve path when the
// configuration's relay table asks for it.
#pragma once

#include "norvik/server/core/config.hpp"

namespace norvik::server {

// Starts the embedded relay that `config.relay` describes. Failures are logged and never end
// start-up: the server runs on without the relay.
void start_embedded_relay(const Config& config);

}  // namespace norvik::server

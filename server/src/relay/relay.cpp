#include "norvik/server/relay/relay.hpp"

#include "norvik/server/core/log.hpp"

namespace norvik::server {

// The embedded relay is not part of this build: a configured one is reported and the server
// runs on without it.
void start_embedded_relay(const Config&) {
    log::error("norvik_server",
               "failed to start embedded norvik relay: this build has no relay server");
}

}  // namespace norvik::server

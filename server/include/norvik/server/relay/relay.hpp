// The embedded relay for the agents' peer-to-peer endpoints, started by the serve path when the
// configuration's relay table asks for it: the choice of mode (ACME, TLS files, plain HTTP), its
// checks and log events, and the handle that keeps the relay running.
#pragma once

#include <memory>

#include "norvik/server/core/config.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/relay/acme.hpp"
#include "norvik/server/relay/tls.hpp"

namespace norvik::server {

// A running embedded relay; destroying it closes every relay listener and connection.
class EmbeddedRelay {
  public:
    virtual ~EmbeddedRelay() = default;
};

// Starts the embedded relay that `config.relay` describes. Failures are logged and give no
// relay; they never end start-up.
std::unique_ptr<EmbeddedRelay> start_embedded_relay(const Config& config);

// The ACME settings of `config` and the TLS server settings the obtained certificates go into;
// may log the missing-contact warning.
struct RelayAcme {
    relay::AcmeSettings settings;
    relay::TlsSettings tls;
};
Result<RelayAcme> configure_relay_acme(const Config& config);

}  // namespace norvik::server

// The control channel: the HTTP routes of the control port (/api/tunnel, the agents' WebSocket,
// and /api/healthz) and the control session that runs one agent's or lookup-only peer's
// connection. The serve path merges control_routes() into its router.
#pragma once

#include <chrono>

#include "norvik/server/core/http.hpp"

namespace norvik::server {

// Time limits of a control connection; tests shorten them.
struct ControlOptions {
    std::chrono::milliseconds first_frame{10'000};
    std::chrono::milliseconds login_message{10'000};
    std::chrono::milliseconds idle{90'000};
    std::chrono::milliseconds ping_period{30'000};
    // A login not finished by then ends; a frame the peer does not take by then ends the
    // connection.
    std::chrono::milliseconds login_total{30'000};
    std::chrono::milliseconds write_limit{30'000};
};

// /api/tunnel (WebSocket upgrade into a control session) and /api/healthz ("ok"). An upgraded
// connection gives its slot in the port's budget back once it has logged in.
Router control_routes(ControlOptions options = {});

}  // namespace norvik::server

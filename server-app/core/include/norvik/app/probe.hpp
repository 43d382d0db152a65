// What answers on the control port: our norvik-server, another program, or nothing. One small
// blocking HTTP/1.0 exchange for /api/instance with short time-outs, so that the supervisor can
// poll with it and the window code can call it on the main thread. Stateless; calls may overlap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "norvik/server/core/socket_addr.hpp"

namespace norvik::app {

struct ProbeOutcome {
    enum class Kind { ours, foreign, not_listening };
    Kind kind = Kind::not_listening;
    // Foreign only: the reply's Server header, when present and not empty.
    std::optional<std::string> server;

    bool operator==(const ProbeOutcome&) const = default;
};

inline constexpr std::string_view expected_app = "norvik-server";
inline constexpr std::string_view probe_request =
    "GET /api/instance HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";
inline constexpr std::size_t max_probe_reply = 8192;

struct ProbeTimeouts {
    std::chrono::milliseconds connect{500};
    std::chrono::milliseconds io{500};  // each blocked send or receive
    // The whole exchange after the connection, so that a peer trickling bytes cannot hold a
    // caller for long.
    std::chrono::milliseconds exchange{2000};
};

// Judges the bytes of a reply (what arrived, at most max_probe_reply of them).
ProbeOutcome judge_probe_reply(std::string_view reply);

// Connects to `addr`, asks for the instance record and judges the reply.
ProbeOutcome instance_probe(const norvik::server::SocketAddr& addr,
                            const ProbeTimeouts& timeouts = {});

}  // namespace norvik::app

// The life of one yamux stream as a pure state machine: opening, half-closes in each direction,
// reset. The session drives it; it holds no I/O so that its table can be tested on its own.
#pragma once

#include <cstdint>

namespace norvik::yamux {

enum class stream_phase : std::uint8_t {
    syn_sent,       // we opened it; no ACK yet
    established,    // open both ways
    local_closed,   // we sent FIN; the peer may still send
    remote_closed,  // the peer sent FIN; we may still send
    closed,         // both FINs exchanged
    reset,          // RST sent or received
};

enum class stream_event : std::uint8_t {
    ack_received,
    fin_sent,
    fin_received,
    rst_sent,
    rst_received
};

struct stream_state {
    stream_phase phase = stream_phase::established;

    // Applies an event; returns false (and changes nothing) when it is not allowed in this phase.
    // An ACK after a FIN (the peer acknowledged late) is allowed and changes nothing.
    bool apply(stream_event e);

    bool can_send() const {
        return phase == stream_phase::syn_sent || phase == stream_phase::established ||
               phase == stream_phase::remote_closed;
    }
    bool can_receive() const {
        return phase == stream_phase::syn_sent || phase == stream_phase::established ||
               phase == stream_phase::local_closed;
    }
    bool finished() const { return phase == stream_phase::closed || phase == stream_phase::reset; }
};

}  // namespace norvik::yamux

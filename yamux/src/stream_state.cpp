/*
 * Moves a stream's phase on each event; false means the event was refused and the phase is
 * unchanged, and nothing leaves reset.
 */
#include "norvik/yamux/stream_state.hpp"

namespace norvik::yamux {

bool stream_state::apply(stream_event e) {
    using enum stream_phase;
    if (phase == reset)
        return false;
    switch (e) {
        case stream_event::ack_received:
            // In any other phase an ACK changes nothing but still counts as accepted.
            if (phase == syn_sent)
                phase = established;
            return true;
        case stream_event::rst_sent:
        case stream_event::rst_received:
            phase = reset;
            return true;
        case stream_event::fin_sent:
            if (!can_send())
                return false;
            // The second FIN closes fully: from remote_closed to closed, otherwise to
            // local_closed.
            phase = phase == remote_closed ? closed : local_closed;
            return true;
        case stream_event::fin_received:
            if (!can_receive())
                return false;
            phase = phase == local_closed ? closed : remote_closed;
            return true;
    }
    return false;
}

}  // namespace norvik::yamux

// The stream state machine, as a table of phase, event and outcome.
#include <gtest/gtest.h>

#include "norvik/yamux/stream_state.hpp"

namespace norvik::yamux {
namespace {

// Checks the per-stream state machine with two tables. One feeds a single event to a fresh state
// and compares both the returned verdict and the phase left behind; the other reads the three
// query methods for a phase without feeding an event. Closing one direction and then the other
// ends in closed, so local_closed plus fin_received gives closed. Rows share no state, so their
// order does not matter.
TEST(StreamState, Transitions) {
    using enum stream_phase;
    using enum stream_event;
    struct row {
        stream_phase from;
        stream_event event;
        bool allowed;
        stream_phase to;
    };
    // A refused event must leave the phase as it was, so every false row repeats its starting
    // phase. A true result does not imply a move: local_closed accepts ack_received and stays
    // local_closed.
    const row rows[] = {
        {syn_sent, ack_received, true, established},
        {syn_sent, fin_sent, true, local_closed},
        {syn_sent, fin_received, true, remote_closed},
        {syn_sent, rst_received, true, reset},
        {established, ack_received, true, established},
        {established, fin_sent, true, local_closed},
        {established, fin_received, true, remote_closed},
        {established, rst_sent, true, reset},
        {local_closed, fin_sent, false, local_closed},
        {local_closed, fin_received, true, closed},
        {local_closed, ack_received, true, local_closed},
        {remote_closed, fin_received, false, remote_closed},
        {remote_closed, fin_sent, true, closed},
        {remote_closed, rst_received, true, reset},
        {closed, fin_sent, false, closed},
        {closed, fin_received, false, closed},
        {closed, rst_received, true, reset},
        {reset, fin_received, false, reset},
        {reset, rst_received, false, reset},
        {reset, ack_received, false, reset},
    };
    for (const auto& r : rows) {
        stream_state s{r.from};
        EXPECT_EQ(s.apply(r.event), r.allowed)
            << static_cast<int>(r.from) << " + " << static_cast<int>(r.event);
        EXPECT_EQ(s.phase, r.to) << static_cast<int>(r.from) << " + " << static_cast<int>(r.event);
    }
}

// Data may flow both ways in syn_sent, before any ack. A half-closed phase keeps one direction
// open, so finished is expected only where both send and receive are false.
TEST(StreamState, WhatEachPhaseAllows) {
    using enum stream_phase;
    struct row {
        stream_phase phase;
        bool send, receive, finished;
    };
    const row rows[] = {
        {syn_sent, true, true, false},      {established, true, true, false},
        {local_closed, false, true, false}, {remote_closed, true, false, false},
        {closed, false, false, true},       {reset, false, false, true},
    };
    for (const auto& r : rows) {
        stream_state s{r.phase};
        EXPECT_EQ(s.can_send(), r.send) << static_cast<int>(r.phase);
        EXPECT_EQ(s.can_receive(), r.receive) << static_cast<int>(r.phase);
        EXPECT_EQ(s.finished(), r.finished) << static_cast<int>(r.phase);
    }
}

}  // namespace
}  // namespace norvik::yamux

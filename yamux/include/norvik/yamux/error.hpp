// Error codes of the multiplexer: what stream and session operations fail with, and the reasons a
// session ends. Used by the session, its streams and everyone who calls them.
#pragma once

#include <boost/system/error_code.hpp>
#include <system_error>

namespace norvik::yamux {

enum class error {
    // opening: too many of our SYNs are still unacknowledged by the peer; try again later
    not_ready = 1,
    // opening or accepting: the stream limit or the receive budget of the session is exhausted
    too_many_streams,
    // the session has ended; every further operation fails with this
    session_closed,
    // the stream was reset (by us or by the peer)
    stream_reset,
    // writing after our half-close
    write_closed,
    // another read (or write) is already pending on the stream
    operation_in_progress,
    // the peer did not acknowledge a stream we opened within options::open_timeout
    open_timeout,
    // session end reasons
    local_close,            // our close()
    protocol_error,         // the peer broke the protocol; we sent Go Away(1)
    keepalive_timeout,      // our ping was not answered in time
    remote_go_away,         // the peer sent Go Away with code 0 (normal end)
    remote_protocol_error,  // the peer sent Go Away(1)
    remote_internal_error,  // the peer sent Go Away(2) or an unknown code
};

const boost::system::error_category& error_category() noexcept;

inline boost::system::error_code make_error_code(error e) noexcept {
    return {static_cast<int>(e), error_category()};
}

}  // namespace norvik::yamux

template <>
struct boost::system::is_error_code_enum<norvik::yamux::error> : std::true_type {};

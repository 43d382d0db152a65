/*
 * Gives yamux error values their own Boost.System category, whose one shared object turns a value
 * into its message text.
 */
#include "norvik/yamux/error.hpp"

#include <string>

namespace norvik::yamux {
namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class category final : public boost::system::error_category {
  public:
    const char* name() const noexcept override { return "yamux"; }
    std::string message(int value) const override {
        // With no default case, the compiler can warn when a new enumerator lacks a text.
        switch (static_cast<error>(value)) {
            case error::not_ready:
                return "too many unacknowledged streams, not ready yet";
            case error::too_many_streams:
                return "too many streams";
            case error::session_closed:
                return "session closed";
            case error::stream_reset:
                return "stream reset";
            case error::write_closed:
                return "stream closed for writing";
            case error::operation_in_progress:
                return "operation already in progress";
            case error::open_timeout:
                return "stream not acknowledged by the peer in time";
            case error::local_close:
                return "session closed locally";
            case error::protocol_error:
                return "protocol error from peer";
            case error::keepalive_timeout:
                return "keep-alive timeout";
            case error::remote_go_away:
                return "peer ended the session";
            case error::remote_protocol_error:
                return "peer reported a protocol error";
            case error::remote_internal_error:
                return "peer reported an internal error";
        }
        // Reached for an integer that matches no case, since an error code can carry any int.
        return "unknown yamux error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& error_category() noexcept {
    // Built on first use, thread-safely. Boost compares a category without an id by address, so a
    // second instance would make equal errors compare unequal.
    static const category instance;
    return instance;
}

}  // namespace norvik::yamux

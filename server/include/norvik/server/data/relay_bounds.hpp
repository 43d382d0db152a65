// The bounds of the relays that carry public connections to agents: their time bounds, and the
// process-wide bound on relay buffer memory, which counts what the relays hold in their copy
// buffers and pipes and what the data connections' streams hold in their receive buffers or have
// granted as window growth. The relays (agent_relay.cpp) and every data connection (data.cpp)
// read them.
//
// Past the bound nothing grows: relays read their fast side one base-sized chunk at a time,
// behind their slow side, and grown stream windows fall back to the initial one. What a relay
// needs to move at all (one base-sized buffer per direction) and what the protocol obliges a
// stream to take (its initial window) is counted but never refused, so that no relay ever waits
// on memory that another relay holds: a stalled client's memory does not drain, and a wait for
// it would let stalled clients stop every tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "norvik/yamux/session.hpp"

namespace norvik::server {

class RelayMemory final : public yamux::memory_account {
  public:
    explicit RelayMemory(std::size_t limit) : limit_(limit) {}

    void charge(std::size_t bytes) noexcept override;
    bool try_charge(std::size_t bytes) noexcept override;
    void release(std::size_t bytes) noexcept override;
    bool over() const noexcept override;

    std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const noexcept { return limit_; }

  private:
    std::atomic<std::size_t> used_{0};
    const std::size_t limit_;
};

// The bound the server runs with: 512 MiB, or a quarter of the machine's memory where that is
// less. 512 MiB holds what a thousand stalled downloads must keep (the protocol's 256 KiB
// window each) and leaves as much again for the large buffers of about a hundred bulk transfers
// at full speed.
std::size_t default_relay_memory_limit();

// The process's account, with default_relay_memory_limit() as its bound.
RelayMemory& relay_memory();

// How long a relay, and the wait for its stream, may last without progress.
struct RelayTimes {
    // From the request for a stream until the agent has acknowledged it; past it an HTTP client
    // gets the 503 of an unavailable tunnel, a TCP client a close. Agents acknowledge at once: the
    // bound leaves room for a slow, busy link.
    std::chrono::milliseconds open{10'000};
    // A relay whose client has ended its side (its request is all sent) and whose agent then
    // sends nothing for this long is closed.
    std::chrono::milliseconds half_closed{60'000};
    // An HTTP relay with no byte in either direction for this long is closed: between the 60 s
    // of the strictest common proxies and the 100 s of the most lenient, above the long polls
    // written for a 60 s proxy.
    std::chrono::milliseconds http_idle{90'000};
    // A TCP tunnel's client whose host stops answering (no FIN, no reset) is found within this
    // long: keep-alive probes begin after half of it, and the connection is dropped once it has
    // gone unanswered for all of it. Idle sessions of live clients are kept, as they answer.
    std::chrono::milliseconds keepalive{120'000};
};

// A test knob, never for production: "open=300,half_closed=1000,..." in milliseconds replaces
// the bounds it names.
inline constexpr const char* relay_times_env = "NORVIK_TEST_RELAY_TIMES";

// The defaults with the bounds `text` names replaced; nothing when it is not a list of
// name=milliseconds with known names and positive values.
std::optional<RelayTimes> parse_relay_times(std::string_view text);

// The process's bounds: the defaults, or those of relay_times_env (read once; a malformed value
// is ignored with a warning).
const RelayTimes& relay_times();

}  // namespace norvik::server

// The data plane: the agents' data connections. Each accepted TCP connection on `data_addr` is
// at once a yamux session in which the server is the server side. The agent opens exactly one
// stream on it, the signalling stream, and logs in there with the session token the control
// channel gave it (length-prefixed CBOR frames, protocol/stream.hpp); after `ok` the agent
// registry holds the session's queue under the agent id, and every further stream is opened by
// the server. The serve path runs data_plane_server; the ingress and the TCP tunnels reach an
// agent with data_connection_sender (core/registry.hpp) and open_stream below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/yamux/session.hpp"

namespace norvik::server {

class DbPool;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Requests a data session's queue holds before senders wait.
inline constexpr std::size_t data_request_capacity = 8;
// Open requests a session keeps waiting for a stream; further ones fail at once.
inline constexpr std::size_t max_pending_opens = 1024;

inline constexpr std::string_view data_connection_gone = "data connection is gone";
inline constexpr std::string_view data_connection_dropped_open =
    "data connection dropped the open request";
inline constexpr std::string_view too_many_pending_opens = "too many pending stream opens";
inline constexpr std::string_view streams_all_taken = "the agent's streams are all taken";

// The relays that run over one data connection. Their number stays below the connection's
// stream cap: at the cap a new one takes the place of the relay whose client has ended its side
// and whose agent has said nothing since for longest (that relay's stream is reset), so that such
// dead clients never hold the last streams; the room left under the stream cap absorbs the
// relays that are displaced and still winding down. Thread-safe.
class RelayRoster : public std::enable_shared_from_this<RelayRoster> {
    struct Entry;

  public:
    // `cap` relays at most, and `headroom` more while displaced ones wind down.
    RelayRoster(std::size_t cap, std::size_t headroom);

    // One relay's place, held for as long as the relay runs.
    class Place {
      public:
        Place(Place&&) noexcept;
        Place& operator=(Place&&) = delete;
        ~Place();
        // The relay's client has ended its side: from now on the relay may be displaced (by a
        // reset of `stream`, which must outlive the place) while it is quiet.
        void linger(yamux::stream& stream);
        // Whether the agent has sent nothing lately; set by the lingering relay's own watch.
        void set_quiet(bool quiet);
        // No longer displaceable: before the stream given to linger goes.
        void stop_lingering();

      private:
        friend class RelayRoster;
        Place(std::shared_ptr<RelayRoster> roster, std::unique_ptr<Entry> entry);
        std::shared_ptr<RelayRoster> roster_;
        std::unique_ptr<Entry> entry_;
    };

    // A place, displacing a quiet lingering relay at the cap; none when every place is taken by
    // relays that cannot be displaced.
    std::optional<Place> enter();
    std::size_t size() const;
    // Runs `on_empty` (on whatever thread the last relay ends on) once no relay is left, at once
    // when none is. One callback at a time.
    void when_empty(std::function<void()> on_empty);

  private:
    struct Entry {
        yamux::stream* stream = nullptr;
        std::atomic<bool> quiet{false};
        bool displaced = false;
        std::list<Entry*>::iterator at;
        bool lingering = false;
    };
    void leave(Entry& entry);

    const std::size_t cap_;
    const std::size_t headroom_;
    mutable std::mutex mutex_;
    std::size_t active_ = 0;       // relays not displaced
    std::size_t displacing_ = 0;   // displaced, not yet ended
    std::list<Entry*> lingering_;  // in the order their clients ended their side
    std::function<void()> on_empty_;
};

// How many relays a data connection with `max_streams` streams carries: all but the signalling
// stream and a headroom of a sixty-fourth, which displaced relays use while they wind down.
std::size_t relay_cap(std::size_t max_streams);
std::size_t relay_headroom(std::size_t max_streams);

// The queue of one data session: the registry stores it as the agent's DataSessionSender, and
// every requester holds a reference for the time of its request. Thread-safe.
class DataRequestQueue final : public DataSessionQueue {
  public:
    // `executor`: the data session's; its runtime must outlive the queue. `max_streams`: the
    // data connection's stream cap, which its relays stay below (relays()).
    DataRequestQueue(const asio::any_io_executor& executor, std::size_t max_streams);
    ~DataRequestQueue() override;

    // Asks the session to end, without waiting. Never lost, not even when the queue is full:
    // the session sees it at its next turn. Does nothing once the session has ended.
    void request_close() override;
    // True once the session has ended; requests fail with data_connection_gone from then on.
    bool is_closed() const;

    struct State;
    State& state() { return *state_; }
    RelayRoster& relays() { return *relays_; }

  private:
    std::unique_ptr<State> state_;
    std::shared_ptr<RelayRoster> relays_;
};

// The yamux settings of every data connection: server side, 4096 streams, a 1 GiB connection
// receive window, 16 KiB data frames; its streams count in relay_memory() and must be
// acknowledged within relay_times().open.
yamux::options data_connection_yamux_options();

// What a data session depends on; data_plane_server fills it from the process-wide state.
// Tests give their own store, registry and shorter times.
struct DataPlaneContext {
    std::shared_ptr<DbPool> db;
    Registry* registry = nullptr;
    // The agent must open its signalling stream within this time of the connection's start...
    std::chrono::milliseconds signalling_deadline{5'000};
    // ...and send its auth frame within this time of opening it...
    std::chrono::milliseconds auth_timeout{5'000};
    // ...and be logged in within this time of the connection's start; else it is closed.
    std::chrono::milliseconds login_deadline{10'000};
    // After a refused login (or none in time) the agent's reply gets this long to be taken
    // (the agent's end of the signalling stream ends the wait sooner); then the connection is
    // closed.
    std::chrono::milliseconds refusal_linger{1'000};
    // The server pings the agent on the signalling stream this long after the login, then at
    // this interval.
    std::chrono::milliseconds ping_interval{30'000};
    // Overrides data_connection_yamux_options() (tests).
    std::optional<yamux::options> yamux;
};

// The data-plane listener: logs "data plane listening (yamux over TCP)" with `addr`, then accepts
// for ever, one data session per connection, each with a slot of data_login_budget() (past it,
// or past its source's share, a connection is shed as it is accepted). Returns only with an
// error (the listener's local address cannot be read, or accepting failed for good).
asio::awaitable<Result<>> data_plane_server(tcp::acceptor acceptor);
// The same with an explicit context (tests).
asio::awaitable<Result<>> data_plane_server(tcp::acceptor acceptor, DataPlaneContext context);

// One agent's data connection, from accept to close. Runs until the connection fails or closes,
// the agent opens no signalling stream in time or a second stream, it is not logged in within
// the login deadline, its login was refused (shortly after the reply), or a close is requested;
// then it unregisters its own registry entry (only its own: a newer connection of the same
// agent keeps its entry) and fails every open request still waiting. Started on the socket's
// executor, which must run one handler at a time; it runs on it as a chain of handlers, and a
// shutdown ends it like a close request. `slot` is the connection's place in the data port's
// budget of connections before login, held until the login succeeds or the session ends.
void start_data_session(tcp::socket socket, std::shared_ptr<const DataPlaneContext> context,
                        BudgetSlot slot);

// Asks the data session behind `sender` for a new stream to the agent; nothing is written on it.
// Waits while the session's queue holds data_request_capacity requests, and for the stream
// without a time-out of its own (cancel the awaitable to give up; a stream that arrives after
// that is reset). Failures, as the message of the Error:
//   - data_connection_gone: no sender, or the session has ended;
//   - data_connection_dropped_open: the session ended while the request waited;
//   - too_many_pending_opens: max_pending_opens requests already wait for a stream;
//   - the multiplexer's own text when opening the stream failed.
asio::awaitable<Result<yamux::stream>> request_stream(DataSessionSender sender);

// What the ingress and the TCP tunnels call: request_stream, then the stream target header
// naming `service` (2-byte big-endian length, then the name) written in full. On success the
// caller owns a yamux stream to the agent positioned just after the header: the next bytes the
// caller writes are the tunnelled connection's first bytes, and the first bytes it reads are
// the agent's reply. The stream is not half-closed; dropping it resets it, and
// async_close_write ends the caller's direction.
//
// Failures: a service name above 256 bytes fails first, with the message header_write_failed and
// the cause "service name too long (N bytes)", and nothing is requested; any failure of
// request_stream is passed on unchanged (no stream was obtained: the ingress answers 503); a
// failed header write fails with the message header_write_failed and the stream error's text as
// its cause, and the stream is reset.
asio::awaitable<Result<yamux::stream>> open_stream(DataSessionSender sender,
                                                   std::string_view service);

inline constexpr std::string_view header_write_failed = "failed to write the stream target header";

}  // namespace norvik::server

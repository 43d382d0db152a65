// One yamux session over a TCP socket and the streams multiplexed on it: opening, accepting,
// reading, writing, half-closing and resetting streams, flow control with auto-tuned windows
// inside a session-wide receive budget (and, where one is given, a memory account shared with
// other sessions), a bound on the wait for the peer to acknowledge our streams, keep-alive
// pings, and the end of the session with its reason. The data plane of the server runs one session
// per agent connection (server side); tests and benchmarks also run the client side.
//
// Threading rule: a session owns a strand (made from the socket's executor); its reader, its
// writer and its keep-alive run there and the socket is touched only there. Every public member
// of `session` and `stream` may be called from any thread or strand: the shared state sits behind
// one mutex that is never held across a suspension point, and completions are delivered through
// the completion handler's associated executor (for a coroutine: its own strand), never inside the
// call that starts the operation. A handler whose executor is the session's own strand may run in
// the reader's or the writer's turn there, once the mutex is released (as a dispatch would).
// Each operation honours per-operation cancellation (e.g. `co_await (op || timer.async_wait())`).
// A stream allows one pending read and one pending write at a time (the rule of an Asio stream);
// both may be pending together. Dropping the last handle of a stream that is not yet closed both
// ways resets it.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "norvik/yamux/error.hpp"
#include "norvik/yamux/frame.hpp"

namespace norvik::yamux {

namespace asio = boost::asio;
using boost::system::error_code;

// Memory shared by several sessions (and whatever else its owner counts in it): what their
// streams' receive buffers hold and the window growth they grant. Called from any thread, often
// under a session's lock: implementations are lock-free and never call back into a session.
class memory_account {
  public:
    virtual ~memory_account() = default;
    // Counts `bytes` whatever the bound: memory the protocol obliges us to take.
    virtual void charge(std::size_t bytes) noexcept = 0;
    // Counts `bytes` only while they fit under the bound; false (nothing counted) otherwise.
    virtual bool try_charge(std::size_t bytes) noexcept = 0;
    virtual void release(std::size_t bytes) noexcept = 0;
    // More is counted than the bound allows: what can be given back should be.
    virtual bool over() const noexcept = 0;
};

struct options {
    // The client opens odd stream ids, the server even ones.
    bool client = false;
    // Streams open at once, both directions together; further inbound SYNs are refused with RST.
    std::size_t max_streams = 4096;
    // Local bound on the sum of the receive windows granted to the peer over all streams.
    std::uint64_t connection_window = std::uint64_t{4096} * initial_stream_window;
    // A stream's receive window starts at 256 KiB and may grow up to this when auto-tuning finds
    // the window limits the transfer; growth beyond 256 KiB takes at most half the budget.
    std::uint32_t max_stream_window = 16 * 1024 * 1024;
    bool auto_tune = true;
    // Outgoing data frames carry at most this many payload bytes.
    std::uint32_t frame_size = 16 * 1024;
    // Opening fails with error::not_ready while this many of our SYNs are unacknowledged.
    std::size_t max_unacked_opens = 256;
    // A stream we opened that the peer has not acknowledged within this time is reset; its
    // operations fail with error::open_timeout. Zero: no bound.
    std::chrono::milliseconds open_timeout{0};
    // Where the streams' receive buffers and window growth are counted (nullptr: nowhere). A
    // window grows only while the growth fits under the account's bound, and an active stream's
    // grown window falls back to the initial one while the account is over it.
    memory_account* memory = nullptr;
    // Bytes of stream writes waiting for the socket beyond which stream::write_room reports none.
    std::size_t write_backlog = 2 * 1024 * 1024;
    // Inbound streams waiting for async_accept; further ones are refused with RST.
    std::size_t accept_backlog = 256;
    // Our own pings: one every interval, the session ends when one is not answered within the
    // timeout. A zero interval sends only the first ping (which measures the round trip).
    std::chrono::milliseconds keepalive_interval{30'000};
    std::chrono::milliseconds keepalive_timeout{10'000};
    // Control frames that may wait for the socket (12 bytes each). A frame the peer makes us
    // send (a ping answer, the reply to its SYN) past this many breaks the protocol: the peer
    // does not read. The default leaves room for a few frames per stream of max_streams.
    std::size_t max_control_frames = 16384;
    // After the end of the session its last frames (Go Away) get this long to reach the socket;
    // then the socket is closed whether or not the peer reads.
    std::chrono::milliseconds close_timeout{3'000};
};

// Why a session ended: one of error::local_close, protocol_error, keepalive_timeout,
// remote_go_away, remote_protocol_error, remote_internal_error, or the socket's error
// (asio::error::eof when the peer closed the connection).
struct session_end {
    error_code reason;
};

namespace detail {
class session_impl;
struct stream_impl;
// A type-erased completion handler with the executor it is to run on.
template <typename Signature>
struct completion {
    asio::any_completion_handler<Signature> handler;
    asio::any_io_executor executor;
    completion() = default;
    completion(asio::any_completion_handler<Signature> h, asio::any_io_executor ex)
        : handler(std::move(h)), executor(std::move(ex)) {}
    completion(completion&&) noexcept = default;
    explicit operator bool() const { return bool(handler); }
    // (spelled out: the handler's own move assignment recurses in Boost 1.81)
    completion& operator=(completion&& other) noexcept {
        asio::any_completion_handler<Signature> taken(std::move(other.handler));
        handler.swap(taken);
        executor = std::move(other.executor);
        return *this;
    }
};
asio::any_io_executor session_executor(const std::shared_ptr<session_impl>&);
template <typename Signature, typename Handler>
completion<Signature> make_completion(Handler&& h, const std::shared_ptr<session_impl>& se) {
    asio::any_io_executor ex = asio::get_associated_executor(h, session_executor(se));
    return {asio::any_completion_handler<Signature>(std::forward<Handler>(h)), std::move(ex)};
}
using io_handler = completion<void(error_code, std::size_t)>;
// The buffers one read or write takes (later ones are left to the next call, as a read_some or
// write_some may); each stream keeps room for one read's and one write's for its whole life.
inline constexpr std::size_t max_op_buffers = 8;
template <typename Buffer>
struct buffer_list {
    std::array<Buffer, max_op_buffers> items{};
    std::size_t count = 0;
};
template <typename Buffer, typename Sequence>
buffer_list<Buffer> make_buffer_list(const Sequence& seq) {
    buffer_list<Buffer> out;
    for (auto it = asio::buffer_sequence_begin(seq);
         it != asio::buffer_sequence_end(seq) && out.count < max_op_buffers; ++it) {
        Buffer b(*it);
        if (b.size() > 0) out.items[out.count++] = b;
    }
    return out;
}
}  // namespace detail

class stream;
namespace detail {
using stream_handler = completion<void(error_code, stream)>;
using end_handler = completion<void(session_end)>;
void start_read(const std::shared_ptr<session_impl>&, const std::shared_ptr<stream_impl>&,
                buffer_list<asio::mutable_buffer>, io_handler, asio::cancellation_slot);
void start_write(const std::shared_ptr<session_impl>&, const std::shared_ptr<stream_impl>&,
                 buffer_list<asio::const_buffer>, io_handler, asio::cancellation_slot);
void start_write_from_pipe(const std::shared_ptr<session_impl>&,
                           const std::shared_ptr<stream_impl>&, int pipe_fd, std::size_t n,
                           io_handler, asio::cancellation_slot);
void start_close_write(const std::shared_ptr<session_impl>&, const std::shared_ptr<stream_impl>&,
                       io_handler, asio::cancellation_slot);
void start_open(const std::shared_ptr<session_impl>&, stream_handler);
void start_accept(const std::shared_ptr<session_impl>&, stream_handler, asio::cancellation_slot);
void start_wait_end(const std::shared_ptr<session_impl>&, end_handler, asio::cancellation_slot);
void start_wait_open_ready(const std::shared_ptr<session_impl>&, io_handler,
                           asio::cancellation_slot);
}  // namespace detail

// A handle to one stream; move-only. Models AsyncReadStream and AsyncWriteStream, so
// asio::async_read, async_write and friends work on it. Reads return asio::error::eof after the
// peer's FIN and the last buffered byte, error::stream_reset after a reset.
class stream {
  public:
    using executor_type = asio::any_io_executor;

    stream() = default;
    stream(std::shared_ptr<detail::session_impl> session, std::shared_ptr<detail::stream_impl> s);
    stream(stream&&) noexcept = default;
    stream& operator=(stream&& other) noexcept;
    ~stream();

    bool is_open() const { return state_ != nullptr; }
    std::uint32_t id() const;
    executor_type get_executor() const;

    template <typename MutableBuffers,
              typename Token = asio::default_completion_token_t<executor_type>>
    auto async_read_some(const MutableBuffers& buffers, Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [se = session_, st = state_](auto handler,
                                         detail::buffer_list<asio::mutable_buffer> bufs) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_read(
                    se, st, bufs,
                    detail::make_completion<void(error_code, std::size_t)>(std::move(handler), se),
                    slot);
            },
            token, detail::make_buffer_list<asio::mutable_buffer>(buffers));
    }

    // Completes once the bytes it reports have been handed to the socket; it may report fewer
    // bytes than given when the peer's window runs out.
    template <typename ConstBuffers,
              typename Token = asio::default_completion_token_t<executor_type>>
    auto async_write_some(const ConstBuffers& buffers, Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [se = session_, st = state_](auto handler,
                                         detail::buffer_list<asio::const_buffer> bufs) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_write(
                    se, st, bufs,
                    detail::make_completion<void(error_code, std::size_t)>(std::move(handler), se),
                    slot);
            },
            token, detail::make_buffer_list<asio::const_buffer>(buffers));
    }

    // A write whose bytes are the first `n` waiting in a pipe (`pipe_fd` is its read end), for
    // bytes that never need to pass through user memory: where the system has splice they move
    // from the pipe to the socket without a copy, elsewhere the session reads and sends them.
    // Completes as async_write_some does, with the bytes taken from the pipe (fewer than `n` when
    // the peer's window runs out; the rest stay in the pipe). The pipe must hold `n` bytes when
    // the write starts, and no one else may read from it before the write completes; a session
    // that finds fewer ends, as the frame it announced cannot be finished. Bytes may be added to
    // the pipe meanwhile.
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_write_some_from_pipe(int pipe_fd, std::size_t n, Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [se = session_, st = state_](auto handler, int fd, std::size_t size) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_write_from_pipe(
                    se, st, fd, size,
                    detail::make_completion<void(error_code, std::size_t)>(std::move(handler), se),
                    slot);
            },
            token, pipe_fd, n);
    }

    // Half-close: sends FIN after the data already written; completes when FIN is on the socket.
    // A cancelled wait leaves the FIN queued. Fails while a write is pending.
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_close_write(Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [se = session_, st = state_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_close_write(
                    se, st,
                    detail::make_completion<void(error_code, std::size_t)>(std::move(handler), se),
                    slot);
            },
            token);
    }

    // Sends RST (unless the stream is already finished) and fails pending and later operations
    // with error::stream_reset. Does not wait.
    void reset();

    // Bytes a write could hand to the socket soon: none while the peer grants no window or the
    // session's writes already wait for more than options::write_backlog, else what is left of
    // that backlog. A hint for sizing reads that feed this stream; writes never need it.
    std::size_t write_room() const;

  private:
    void release();
    std::shared_ptr<detail::session_impl> session_;
    std::shared_ptr<detail::stream_impl> state_;
};

class session {
  public:
    using executor_type = asio::any_io_executor;

    session(asio::ip::tcp::socket socket, options opts);
    session(session&&) noexcept = default;
    session& operator=(session&&) noexcept = default;
    // Closes the session (Go Away(0)) if it is still running.
    ~session();

    // Starts the reader and the keep-alive; call once.
    void start();

    executor_type get_executor() const;

    // Opens a stream at once (SYN is queued; data may follow before the ACK). Fails with
    // error::not_ready, error::too_many_streams or error::session_closed.
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_open(Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, stream)>(
            [impl = impl_](auto handler) {
                detail::start_open(impl, detail::make_completion<void(error_code, stream)>(
                                             std::move(handler), impl));
            },
            token);
    }

    // Waits for the next inbound stream (already acknowledged to the peer).
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_accept(Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, stream)>(
            [impl = impl_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_accept(
                    impl,
                    detail::make_completion<void(error_code, stream)>(std::move(handler), impl),
                    slot);
            },
            token);
    }

    // Waits for the end of the session and reports its reason.
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_wait_end(Token&& token = {}) {
        return asio::async_initiate<Token, void(session_end)>(
            [impl = impl_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_wait_end(
                    impl, detail::make_completion<void(session_end)>(std::move(handler), impl),
                    slot);
            },
            token);
    }

    // Waits until async_open would no longer fail with error::not_ready: fewer than
    // max_unacked_opens of our SYNs wait for the peer's answer. Completes with
    // error::session_closed once the session has ended. One wait at a time.
    template <typename Token = asio::default_completion_token_t<executor_type>>
    auto async_wait_open_ready(Token&& token = {}) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [impl = impl_](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                detail::start_wait_open_ready(
                    impl,
                    detail::make_completion<void(error_code, std::size_t)>(std::move(handler),
                                                                           impl),
                    slot);
            },
            token);
    }

    // Ends the session: Go Away(0), then the socket is closed (within options::close_timeout
    // even when the peer reads nothing); every stream fails.
    void close();

    bool is_closed() const;
    // Why the session ended (as async_wait_end reports it); empty while it runs.
    error_code end_reason() const;
    std::size_t stream_count() const;
    // Latest measured round trip (zero until the first ping came back).
    std::chrono::nanoseconds rtt() const;
    // Sum of the receive windows currently granted to the peer over all streams.
    std::uint64_t granted_window() const;

  private:
    std::shared_ptr<detail::session_impl> impl_;
};

}  // namespace norvik::yamux

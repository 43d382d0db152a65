#include "norvik/server/data/agent_relay.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <tuple>

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/core/budget.hpp"
#include "norvik/server/data/data.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::ingress";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// One direction's copy buffers. A chunk is written out of one while the next is read into the
// other; the second is taken only while reads fill the buffer (a bulk transfer) and given back
// on the first short read, so a quiet connection holds one. Their size starts at
// relay_buffer_size, doubles while reads fill it and halves when they come back under an eighth
// of it.
class CopyBuffers {
  public:
    // Buffer `i` (0 or 1) at the current size, for a read; it must hold no chunk being written.
    asio::mutable_buffer space(int i) {
        auto& b = slots_[i];
        if (b.size != size_) {
            b.data = std::make_unique_for_overwrite<char[]>(size_);
            b.size = size_;
        }
        return {b.data.get(), b.size};
    }
    asio::const_buffer chunk(int i, std::size_t n) const { return {slots_[i].data.get(), n}; }
    // Takes note of a read of `n` bytes into buffer `i`; true when it filled the buffer.
    bool filled(int i, std::size_t n) {
        const bool full = n == slots_[i].size;
        if (full && size_ < max_relay_buffer_size)
            size_ *= 2;
        else if (n < slots_[i].size / 8 && size_ > relay_buffer_size)
            size_ /= 2;
        if (!full) slots_[1 - i] = {};
        return full;
    }
    void release() { slots_ = {}; }

  private:
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };
    std::size_t size_ = relay_buffer_size;
    std::array<Slot, 2> slots_;
};

// The relay is over and the pump was stopped.
bool cancelled(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

struct PumpEnd {
    boost::system::error_code read_ec;
    boost::system::error_code write_ec;
};

struct WriteResult {
    boost::system::error_code ec;
    std::size_t n = 0;
};

// A failed write stops the read beside it: nothing it brings could go anywhere, and it may
// wait for ever on a quiet peer.
struct StopReadOnFailedWrite {
    asio::cancellation_type_t operator()(const WriteResult& w) const {
        return w.ec ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const boost::system::error_code&, std::size_t) const {
        return asio::cancellation_type::none;
    }
};

// Writes what a non-blocking socket takes at once, without a turn of the loop: a message of an
// HTTP exchange mostly fits the socket's send buffer, and its write then costs no posted
// completion and no resumption. Nothing is written when the socket would block or fails (the
// asynchronous write that follows then meets the same error); a stream is always written
// asynchronously, where its session completes the write in the same turn.
std::size_t write_now(tcp::socket& to, asio::const_buffer chunk) {
    if (!to.non_blocking()) return 0;
    boost::system::error_code ec;
    const std::size_t n = to.write_some(chunk, ec);
    return ec ? 0 : n;
}
std::size_t write_now(yamux::stream&, asio::const_buffer) {
    return 0;
}

// Copies `from` to `to` until a read brings nothing or either side fails; `carried` counts the
// bytes written, `got_bytes` is set on the first byte read. While reads fill the buffer the
// next read runs beside the write of the chunk before it, so neither side waits for the other.
template <typename From, typename To>
asio::awaitable<PumpEnd> pump(From& from, To& to, CopyBuffers& buffers, std::uint64_t& carried,
                              bool* got_bytes = nullptr) {
    PumpEnd end;
    int cur = 0;
    std::size_t n = 0;
    std::tie(end.read_ec, n) = co_await from.async_read_some(buffers.space(cur), no_throw);
    while (n > 0) {
        if (got_bytes) *got_bytes = true;
        const bool full = buffers.filled(cur, n);
        WriteResult w;
        boost::system::error_code read_ec = end.read_ec;
        std::size_t next = 0;
        if (full && !end.read_ec) {
            auto write = asio::async_write(
                to, buffers.chunk(cur, n),
                asio::deferred([](boost::system::error_code ec, std::size_t written) {
                    return asio::deferred.values(WriteResult{ec, written});
                }));
            std::array<std::size_t, 2> order;
            std::tie(order, w, read_ec, next) =
                co_await asio::experimental::make_parallel_group(
                    std::move(write), from.async_read_some(buffers.space(1 - cur), asio::deferred))
                    .async_wait(StopReadOnFailedWrite{}, asio::use_awaitable);
            cur = 1 - cur;
        } else {
            w.n = write_now(to, buffers.chunk(cur, n));
            if (w.n < n) {
                auto [ec, rest] = co_await asio::async_write(
                    to, asio::buffer(buffers.chunk(cur, n) + w.n), no_throw);
                w.ec = ec;
                w.n += rest;
            }
            if (!w.ec && !end.read_ec)
                std::tie(read_ec, next) =
                    co_await from.async_read_some(buffers.space(cur), no_throw);
        }
        carried += w.n;
        if (w.ec) {
            end.write_ec = w.ec;
            break;
        }
        end.read_ec = read_ec;
        n = next;
    }
    co_return end;
}

#ifdef __linux__
// A pipe between the client's socket and the stream: the client's bytes move from the socket into
// it and on to the data connection without being copied into our memory. It starts at the
// system's default size and grows to max_relay_buffer_size once a transfer fills it.
class RelayPipe {
  public:
    RelayPipe() = default;
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;
    ~RelayPipe() {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }

    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        read_ = fds[0];
        write_ = fds[1];
        const int size = ::fcntl(write_, F_GETPIPE_SZ);
        capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
        return capacity_ > 0;
    }
    int read_end() const { return read_; }

    // Moves what the socket has, up to the room left, into the pipe: the bytes moved, 0 at the
    // end of the socket's input, -1 with errno set (EAGAIN when nothing is there or the pipe is
    // full).
    ssize_t fill_from(int socket_fd, std::size_t queued) {
        if (queued >= capacity_) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t r = ::splice(socket_fd, nullptr, write_, nullptr, capacity_ - queued,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0 && queued + static_cast<std::size_t>(r) == capacity_ &&
            capacity_ < max_relay_buffer_size) {
            const int size = ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(max_relay_buffer_size));
            if (size > 0) capacity_ = static_cast<std::size_t>(size);
        }
        return r;
    }

  private:
    int read_ = -1;
    int write_ = -1;
    std::size_t capacity_ = 0;
};

// Client to agent through a pipe, as pump does it by copying. Nothing when splice does not
// apply to these sockets before any byte moved: the caller copies instead.
asio::awaitable<std::optional<PumpEnd>> splice_pump(tcp::socket& from, yamux::stream& to,
                                                    std::uint64_t& carried) {
    PumpEnd end;
    // A quiet connection holds no pipe: it is made once the client's first bytes are there.
    std::tie(end.read_ec) = co_await from.async_wait(tcp::socket::wait_read, no_throw);
    if (end.read_ec) co_return end;
    // The pipe's two descriptors come out of the public budget; without them, or without a
    // pipe, the relay copies.
    const auto descriptors = public_budget().take_extra(2);
    if (!descriptors) co_return std::nullopt;
    RelayPipe pipe;
    boost::system::error_code ec;
    if (!pipe.open()) co_return std::nullopt;
    from.non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    std::size_t queued = 0;  // bytes in the pipe
    bool input_over = false;
    for (;;) {
        if (!input_over) {
            const auto r = pipe.fill_from(from.native_handle(), queued);
            if (r > 0) {
                queued += static_cast<std::size_t>(r);
            } else if (r == 0) {
                input_over = true;
                end.read_ec = asio::error::eof;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (queued == 0) {
                    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, no_throw);
                    if (wait_ec) {
                        end.read_ec = wait_ec;
                        input_over = true;
                    }
                    continue;
                }
            } else if ((errno == EINVAL || errno == ENOSYS) && carried == 0 && queued == 0) {
                co_return std::nullopt;
            } else {
                end.read_ec = boost::system::error_code(errno, boost::system::system_category());
                input_over = true;
            }
        }
        if (queued == 0) co_return end;
        auto [write_ec, n] =
            co_await to.async_write_some_from_pipe(pipe.read_end(), queued, no_throw);
        carried += n;
        queued -= n;
        if (write_ec) {
            end.write_ec = write_ec;
            co_return end;
        }
    }
}
#endif

// Client to agent. The client's end of input becomes the stream's half-close, and the pump then
// holds until the other direction ends the relay, which cancels it. A failed read (a reset)
// resets the stream and ends the relay.
// A TCP tunnel's client (`may_splice`) sends its bytes through a pipe where the system allows it.
asio::awaitable<void> copy_client_to_agent(tcp::socket& client, yamux::stream& stream,
                                           RelayTotals& totals, bool& agent_write_closed,
                                           bool may_splice) {
    CopyBuffers buffers;
    std::optional<PumpEnd> spliced;
#ifdef __linux__
    if (may_splice) spliced = co_await splice_pump(client, stream, totals.in_bytes);
#else
    (void)may_splice;
#endif
    if (!spliced) spliced = co_await pump(client, stream, buffers, totals.in_bytes);
    const auto [read_ec, write_ec] = *spliced;
    if (cancelled(read_ec) || cancelled(write_ec)) co_return;
    buffers.release();
    // A client that reset its connection is not ending its input: the agent hears a reset too
    // (a half-close would keep the stream open for as long as its service ignores the end).
    if (read_ec && read_ec != asio::error::eof) {
        stream.reset();
        co_return;
    }
    co_await stream.async_close_write(no_throw);
    agent_write_closed = true;
    asio::steady_timer hold(client.get_executor(), asio::steady_timer::time_point::max());
    co_await hold.async_wait(no_throw);
}

// Agent to client, until the agent's end of the stream or an error on either side.
asio::awaitable<void> copy_agent_to_client(yamux::stream& stream, tcp::socket& client,
                                           RelayTotals& totals) {
    CopyBuffers buffers;
    co_await pump(stream, client, buffers, totals.out_bytes, &totals.replied);
}

// The client's socket on the event loop of `executor` (the data connection's), so that the
// relay's copies run beside the multiplexer instead of handing every chunk to another thread.
// Stays where it is when it is already there or cannot be moved.
tcp::socket home_on(tcp::socket& socket, const asio::any_io_executor& executor) {
    if (&asio::query(socket.get_executor(), asio::execution::context) ==
        &asio::query(executor, asio::execution::context))
        return std::move(socket);
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::move(socket);
    const auto handle = socket.release(ec);
    if (ec) return std::move(socket);
    tcp::socket moved(executor);
    moved.assign(local.protocol(), handle, ec);
    if (ec) ::close(handle);
    return moved;
}

// No data path, or no stream could be opened.
asio::awaitable<void> refuse_unavailable(tcp::socket& client, bool http_mode,
                                         std::string_view agent_id, std::string_view service,
                                         std::string_view key) {
    log::warn(target, "no data path for this agent", "agent_id", agent_id, "target", service, "key",
              key);
    if (http_mode) co_await write_error_reply(client, "503", "Tunnel data path unavailable");
    finish_refusal(client);
}

}  // namespace

bool is_http_key(std::string_view key) {
    return key.starts_with("http:");
}

std::string error_reply(std::string_view status, std::string_view message) {
    const std::string body = "Error: " + std::string(message);
    std::string reply;
    reply.reserve(96 + body.size());
    reply.append("HTTP/1.1 ").append(status).append("\r\n");
    reply.append("Content-Type: text/plain\r\n");
    reply.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    reply.append("Connection: close\r\n\r\n");
    reply.append(body);
    return reply;
}

asio::awaitable<boost::system::error_code> write_error_reply(tcp::socket& socket,
                                                             std::string_view status,
                                                             std::string_view message) {
    const std::string reply = error_reply(status, message);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), no_throw);
    (void)n;
    co_return ec;
}

void finish_refusal(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink;
    for (int round = 0; round < 16 && !ec; ++round)
        socket.receive(asio::buffer(sink), 0, ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

asio::awaitable<RelayTotals> relay_streams(tcp::socket& client, yamux::stream& stream,
                                           bool http_mode) {
    using namespace asio::experimental::awaitable_operators;
    RelayTotals totals;
    bool agent_write_closed = false;
    // Writes to the client are tried at once before they wait (write_now); a socket that cannot
    // be made non-blocking is only written asynchronously.
    boost::system::error_code nb_ec;
    client.non_blocking(true, nb_ec);
    co_await (copy_agent_to_client(stream, client, totals) ||
              copy_client_to_agent(client, stream, totals, agent_write_closed, !http_mode));
    if (!agent_write_closed) co_await stream.async_close_write(no_throw);
    if (http_mode && !totals.replied)
        co_await asio::async_write(client, asio::buffer(fallback_502_reply), no_throw);
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    co_return totals;
}

asio::awaitable<void> relay_to_agent(tcp::socket client, std::string agent_id, std::string service,
                                     std::string key) {
    const bool http_mode = is_http_key(key);
    // Small writes (an HTTP reply's head, a keystroke) go out at once, not after the client's
    // delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    client.set_option(tcp::no_delay(true), nodelay_ec);
    auto& policy = global_tunnel_policy();
    if (!policy.admit_request(agent_id)) {
        log::warn(target, "quota exhausted; refusing a new connection", "agent_id", agent_id, "key",
                  key);
        if (http_mode) co_await write_error_reply(client, "402", "Monthly traffic quota exhausted");
        finish_refusal(client);
        co_return;
    }

    auto sender = data_connection_sender(global_registry(), agent_id);
    if (!sender) {
        co_await refuse_unavailable(client, http_mode, agent_id, service, key);
        co_return;
    }
    auto stream = co_await open_stream(sender, service);
    if (!stream) {
        log::warn(target, "cannot open a data stream: " + stream.error().to_string(), "agent_id",
                  agent_id);
        sender.reset();
        co_await refuse_unavailable(client, http_mode, agent_id, service, key);
        co_return;
    }

    log::debug(target, "routing over the data plane", "agent_id", agent_id, "target", service,
               "key", key);
    connection_opened();
    RelayTotals totals;
    try {
        // An HTTP exchange, small and waiting on each answer, runs on the data connection's loop
        // while it has a seat free, without a thread switch per message. A TCP tunnel's relay
        // copies where the client is: its bulk transfers then take a thread each for reading
        // the client, reading ahead while the multiplexer writes, instead of all of one agent's
        // transfers sharing the data connection's thread.
        auto seat = http_mode ? take_relay_seat(stream->get_executor()) : std::nullopt;
        const auto executor = seat ? stream->get_executor() : client.get_executor();
        auto homed = home_on(client, executor);
        totals = co_await asio::co_spawn(executor, relay_streams(homed, *stream, http_mode),
                                         asio::use_awaitable);
        boost::system::error_code ec;
        homed.close(ec);
    } catch (...) {
        connection_closed();
        throw;
    }
    record_traffic(key, totals.in_bytes, totals.out_bytes);
    policy.note_traffic(agent_id, totals.in_bytes, totals.out_bytes);
    connection_closed();
}

}  // namespace norvik::server

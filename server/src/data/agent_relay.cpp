#include "norvik/server/data/agent_relay.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/data/data.hpp"

namespace norvik::server {
namespace {

using std::chrono_literals::operator""ms;
constexpr std::string_view target = "norvik_server::ingress";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Bytes a public socket keeps unsent at most (beyond what is in flight to the client): a
// stalled client then holds little of the kernel's socket memory, which every connection of the
// machine shares (a thousand stalled downloads with the kernel's own limit of 4 MiB each would
// push it into memory pressure, where every connection slows down), while a bulk transfer still
// finds room for a large chunk whenever it writes.
constexpr int max_unsent_bytes = 256 * 1024;

void limit_unsent(tcp::socket& socket) {
#ifdef TCP_NOTSENT_LOWAT
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &max_unsent_bytes,
                 sizeof max_unsent_bytes);
#else
    (void)socket;
#endif
}

// What a destination can take soon: bytes to which the reads feeding it are limited once they
// are larger than the base, so that a relay never holds more than its slow side drains. A
// public socket's room under max_unsent_bytes and in its send buffer; a stream's room in its
// session's writer (see yamux::stream).
std::size_t room_of(tcp::socket& to) {
#ifdef __linux__
    const int fd = to.native_handle();
    int unsent = 0;
    int queued = 0;
    int buffer = 0;
    socklen_t size = sizeof buffer;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0)
        return max_relay_buffer_size;
    // What may wait unsent, and what the send buffer (sent bytes not yet acknowledged count in
    // it) still takes: a slow client's buffer may be the smaller.
    const int room = std::min(max_unsent_bytes - unsent, buffer - queued);
    return room > 0 ? static_cast<std::size_t>(room) : 0;
#else
    (void)to;
    return max_relay_buffer_size;
#endif
}
std::size_t room_of(yamux::stream& to) {
    return to.write_room();
}

// One direction's copy buffers. A chunk is written out of one while the next is read into the
// other; the second is taken only while reads fill the first (a bulk transfer) and given back on
// the first short read, so a quiet connection holds one. Reads start at relay_buffer_size (the
// base), double while they fill the buffer and drop back to the base when they come back under
// an eighth of it; a read larger than the base is never larger than the destination's room, and
// takes memory only within the bound. The base buffer is counted but never refused; every
// larger one shrinks back to the base once the reads are back there, or at once while the
// account is over its bound.
class CopyBuffers {
  public:
    explicit CopyBuffers(RelayMemory& memory) : memory_(memory) {}
    CopyBuffers(const CopyBuffers&) = delete;
    CopyBuffers& operator=(const CopyBuffers&) = delete;
    ~CopyBuffers() { release(); }

    // Buffer `i` (0 or 1) for the next read; it must hold no chunk being written. `room()` is
    // asked only for a read larger than the base.
    template <class Room>
    asio::mutable_buffer space(int i, Room&& room) {
        std::size_t size = relay_buffer_size;
        if (want_ > relay_buffer_size && !memory_.over()) size = std::min(want_, fit(room()));
        read_[i] = hold(i, size, false);
        return {slots_[i].data.get(), read_[i]};
    }

    // The other buffer, for a read beside the write of buffer `i`'s chunk of `n` bytes; empty
    // when that read would only hold memory (the destination has no room past the chunk) or the
    // bound leaves none.
    template <class Room>
    asio::mutable_buffer space_ahead(int i, std::size_t n, Room&& room) {
        if (memory_.over()) return {};
        const std::size_t free = room();
        if (free < n || free - n < relay_buffer_size) return {};
        const int j = 1 - i;
        read_[j] = hold(j, std::min(want_, fit(free - n)), true);
        return {slots_[j].data.get(), read_[j]};
    }

    asio::const_buffer chunk(int i, std::size_t n) const { return {slots_[i].data.get(), n}; }

    // Takes note of a read of `n` bytes into buffer `i`; true when it filled it.
    bool filled(int i, std::size_t n) {
        const bool full = n == read_[i];
        if (full && want_ < max_relay_buffer_size)
            want_ *= 2;
        else if (!full && n < read_[i] / 8)
            want_ = relay_buffer_size;
        if (!full) drop(1 - i);
        return full;
    }

    void release() {
        drop(0);
        drop(1);
    }

  private:
    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // The read size for `room` bytes: a power of two, at least the base.
    static std::size_t fit(std::size_t room) {
        return room <= relay_buffer_size ? relay_buffer_size : std::bit_floor(room);
    }

    // Makes slot `i` fit for a read of `size` bytes and returns the bytes that read may use. A
    // larger read keeps a larger slot, or grows the slot within the bound, or else reads what
    // the slot holds or the base. A base-sized read gets a base-sized slot, counted whatever the
    // bound unless `optional` (then 0 when the bound refuses it).
    std::size_t hold(int i, std::size_t size, bool optional) {
        auto& slot = slots_[i];
        if (size > relay_buffer_size) {
            if (size <= slot.size) return size;
            if (memory_.try_charge(size - slot.size)) {
                replace(slot, size);
                return size;
            }
            if (slot.size > 0) return slot.size;
        }
        if (slot.size == relay_buffer_size) return relay_buffer_size;
        if (slot.size > relay_buffer_size) {
            memory_.release(slot.size - relay_buffer_size);
        } else if (!optional) {
            memory_.charge(relay_buffer_size);
        } else if (!memory_.try_charge(relay_buffer_size)) {
            return 0;
        }
        replace(slot, relay_buffer_size);
        return relay_buffer_size;
    }

    static void replace(Slot& slot, std::size_t size) {
        slot.data = std::make_unique_for_overwrite<char[]>(size);
        slot.size = size;
    }

    void drop(int i) {
        auto& slot = slots_[i];
        if (slot.size > 0) memory_.release(slot.size);
        slot = {};
    }

    RelayMemory& memory_;
    std::size_t want_ = relay_buffer_size;
    std::array<Slot, 2> slots_;
    std::array<std::size_t, 2> read_{};  // the size of the last read into each slot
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

// Copies `from` to `to` until a read brings nothing or either side fails; `written(n)` learns of
// every chunk written, `got_bytes` is set on the first byte read. While reads fill the buffer the
// next read runs beside the write of the chunk before it, so neither side waits for the other.
template <typename From, typename To, typename Written>
asio::awaitable<PumpEnd> pump(From& from, To& to, CopyBuffers& buffers, Written written,
                              bool* got_bytes = nullptr) {
    auto room = [&to] { return room_of(to); };
    PumpEnd end;
    int cur = 0;
    std::size_t n = 0;
    std::tie(end.read_ec, n) = co_await from.async_read_some(buffers.space(cur, room), no_throw);
    while (n > 0) {
        if (got_bytes) *got_bytes = true;
        const bool full = buffers.filled(cur, n);
        WriteResult w;
        boost::system::error_code read_ec = end.read_ec;
        std::size_t next = 0;
        asio::mutable_buffer ahead;
        if (full && !end.read_ec) ahead = buffers.space_ahead(cur, n, room);
        if (ahead.size() > 0) {
            auto write = asio::async_write(
                to, buffers.chunk(cur, n),
                asio::deferred([](boost::system::error_code ec, std::size_t done) {
                    return asio::deferred.values(WriteResult{ec, done});
                }));
            std::array<std::size_t, 2> order;
            std::tie(order, w, read_ec, next) =
                co_await asio::experimental::make_parallel_group(
                    std::move(write), from.async_read_some(ahead, asio::deferred))
                    .async_wait(StopReadOnFailedWrite{}, asio::use_awaitable);
            cur = 1 - cur;
            written(w.n);
        } else {
            w.n = write_now(to, buffers.chunk(cur, n));
            if (w.n < n) {
                auto [ec, rest] = co_await asio::async_write(
                    to, asio::buffer(buffers.chunk(cur, n) + w.n), no_throw);
                w.ec = ec;
                w.n += rest;
            }
            written(w.n);  // before the next read, which may wait long
            if (!w.ec && !end.read_ec)
                std::tie(read_ec, next) =
                    co_await from.async_read_some(buffers.space(cur, room), no_throw);
        }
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
// system's default size and grows to max_relay_buffer_size once a transfer fills it, while the
// stream has room for that much and the memory bound allows it.
class RelayPipe {
  public:
    explicit RelayPipe(RelayMemory& memory) : memory_(memory) {}
    RelayPipe(const RelayPipe&) = delete;
    RelayPipe& operator=(const RelayPipe&) = delete;
    ~RelayPipe() {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
        memory_.release(grown_);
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
    // full). `room()` is the stream's (see room_of).
    template <class Room>
    ssize_t fill_from(int socket_fd, std::size_t queued, Room&& room) {
        if (queued >= capacity_) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t r = ::splice(socket_fd, nullptr, write_, nullptr, capacity_ - queued,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r > 0 && queued + static_cast<std::size_t>(r) == capacity_) grow(room);
        return r;
    }

  private:
    template <class Room>
    void grow(Room&& room) {
        if (capacity_ >= max_relay_buffer_size || memory_.over() || room() <= capacity_) return;
        const std::size_t more = max_relay_buffer_size - capacity_;
        if (!memory_.try_charge(more)) return;
        const int size = ::fcntl(write_, F_SETPIPE_SZ, static_cast<int>(max_relay_buffer_size));
        if (size > 0 && static_cast<std::size_t>(size) > capacity_) {
            const std::size_t added = static_cast<std::size_t>(size) - capacity_;
            memory_.release(more - std::min(more, added));
            grown_ += std::min(more, added);
            capacity_ = static_cast<std::size_t>(size);
        } else {
            memory_.release(more);
        }
    }

    RelayMemory& memory_;
    int read_ = -1;
    int write_ = -1;
    std::size_t capacity_ = 0;
    std::size_t grown_ = 0;  // counted beyond the system's default
};

// Client to agent through a pipe, as pump does it by copying. Nothing when splice does not
// apply to these sockets before any byte moved: the caller copies instead.
template <typename Written>
asio::awaitable<std::optional<PumpEnd>> splice_pump(tcp::socket& from, yamux::stream& to,
                                                    RelayMemory& memory, Written written) {
    PumpEnd end;
    // A quiet connection holds no pipe: it is made once the client's first bytes are there.
    std::tie(end.read_ec) = co_await from.async_wait(tcp::socket::wait_read, no_throw);
    if (end.read_ec) co_return end;
    // The pipe's two descriptors come out of the public budget; without them, or without a
    // pipe, the relay copies.
    const auto descriptors = public_budget().take_extra(2);
    if (!descriptors) co_return std::nullopt;
    RelayPipe pipe(memory);
    boost::system::error_code ec;
    if (!pipe.open()) co_return std::nullopt;
    from.non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    auto room = [&to] { return room_of(to); };
    std::size_t queued = 0;  // bytes in the pipe
    bool moved = false;
    bool input_over = false;
    for (;;) {
        if (!input_over) {
            const auto r = pipe.fill_from(from.native_handle(), queued, room);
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
            } else if ((errno == EINVAL || errno == ENOSYS) && !moved && queued == 0) {
                co_return std::nullopt;
            } else {
                end.read_ec = boost::system::error_code(errno, boost::system::system_category());
                input_over = true;
            }
        }
        if (queued == 0) co_return end;
        auto [write_ec, n] =
            co_await to.async_write_some_from_pipe(pipe.read_end(), queued, no_throw);
        moved = moved || n > 0;
        written(n);
        queued -= n;
        if (write_ec) {
            end.write_ec = write_ec;
            co_return end;
        }
    }
}
#endif

// Holds a relay whose client has ended its side while the agent goes on answering, and returns
// (which ends the relay) once the agent has sent nothing for `bound`. Meanwhile the relay may be
// displaced while it is quiet (see RelayRoster).
asio::awaitable<void> linger_half_closed(yamux::stream& stream, const RelayTotals& totals,
                                         std::chrono::milliseconds bound, RelayRoster::Place* place,
                                         bool& bound_hit) {
    struct Lingering {
        RelayRoster::Place* place;
        ~Lingering() {
            if (place) place->stop_lingering();
        }
    } lingering{place};
    if (place) place->linger(stream);
    using clock = std::chrono::steady_clock;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto period = std::max<clock::duration>(bound / 4, std::chrono::milliseconds(1));
    std::uint64_t heard = totals.out_bytes;
    auto heard_at = clock::now();
    for (;;) {
        tick.expires_after(period);
        auto [ec] = co_await tick.async_wait(no_throw);
        if (ec) co_return;  // the relay is over
        const auto now = clock::now();
        const bool quiet = totals.out_bytes == heard;
        if (!quiet) {
            heard = totals.out_bytes;
            heard_at = now;
        }
        if (place) place->set_quiet(quiet);
        if (now - heard_at >= bound) {
            bound_hit = true;
            co_return;
        }
    }
}

// Client to agent. The client's end of input becomes the stream's half-close, and the pump then
// lingers (see linger_half_closed) until the other direction ends the relay, which cancels it, or
// the agent's silence does. A failed read (a reset) resets the stream and ends the relay.
// A TCP tunnel's client (`may_splice`) sends its bytes through a pipe where the system allows it.
asio::awaitable<void> copy_client_to_agent(tcp::socket& client, yamux::stream& stream,
                                           RelayTotals& totals, bool& agent_write_closed,
                                           bool may_splice, const RelayLimits& limits,
                                           bool& bound_hit) {
    auto written = [&totals](std::size_t n) {
        totals.in_bytes += n;
        if (n > 0) totals.client_spoke_last = true;
    };
    CopyBuffers buffers(*limits.memory);
    std::optional<PumpEnd> spliced;
#ifdef __linux__
    if (may_splice) spliced = co_await splice_pump(client, stream, *limits.memory, written);
#else
    (void)may_splice;
#endif
    if (!spliced) spliced = co_await pump(client, stream, buffers, written);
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
    co_await linger_half_closed(stream, totals, limits.times.half_closed, limits.place, bound_hit);
}

// Agent to client, until the agent's end of the stream or an error on either side.
asio::awaitable<void> copy_agent_to_client(yamux::stream& stream, tcp::socket& client,
                                           RelayTotals& totals, RelayMemory& memory) {
    CopyBuffers buffers(memory);
    auto written = [&totals](std::size_t n) {
        totals.out_bytes += n;
        if (n > 0) totals.client_spoke_last = false;
    };
    const auto end = co_await pump(stream, client, buffers, written, &totals.replied);
    if (end.read_ec != asio::error::eof && !cancelled(end.read_ec))
        totals.agent_error = end.read_ec;
}

// How often a draining HTTP relay looks whether its exchange is over.
constexpr auto drain_check = std::chrono::milliseconds(200);

// The watch of an HTTP relay over its own silence: a chain of timer handlers on the relay's
// executor, so that an idle relay holds one pending wait and no task for it. Once no byte has
// moved either way for the idle bound it ends the relay by resetting its stream; during a
// shutdown (drain) it ends it, by cancelling the client's reads, as soon as the relay is quiet
// with no request waiting for its answer. The relay lets go of it with stop() before it ends.
class HttpWatch : public std::enable_shared_from_this<HttpWatch> {
  public:
    using clock = std::chrono::steady_clock;

    HttpWatch(const asio::any_io_executor& executor, std::chrono::milliseconds idle)
        : timer_(executor), period_(std::max<clock::duration>(idle / 6, 1ms)), idle_(idle) {}

    void start(const RelayTotals& totals, tcp::socket& client, yamux::stream& stream) {
        totals_ = &totals;
        client_ = &client;
        stream_ = &stream;
        moved_at_ = clock::now();
        arm();
    }
    void drain() {
        draining_ = true;
        timer_.cancel();  // its handler checks at once
    }
    void stop() {
        totals_ = nullptr;
        timer_.cancel();
    }
    bool bound_hit() const { return hit_; }

  private:
    void arm() {
        timer_.expires_after(draining_ ? clock::duration(drain_check) : period_);
        timer_.async_wait(
            [self = shared_from_this()](const boost::system::error_code&) { self->check(); });
    }

    void check() {
        if (!totals_) return;
        const auto now = clock::now();
        const std::uint64_t total = totals_->in_bytes + totals_->out_bytes;
        const bool quiet = total == moved_;
        if (!quiet) {
            moved_ = total;
            moved_at_ = now;
        }
        if (draining_) {
            if (quiet && !totals_->client_spoke_last) {
                boost::system::error_code ignored;
                client_->cancel(ignored);
                return;
            }
        } else if (now - moved_at_ >= idle_) {
            hit_ = true;
            stream_->reset();
            return;
        }
        arm();
    }

    asio::steady_timer timer_;
    const clock::duration period_;
    const std::chrono::milliseconds idle_;
    const RelayTotals* totals_ = nullptr;
    tcp::socket* client_ = nullptr;
    yamux::stream* stream_ = nullptr;
    std::uint64_t moved_ = 0;
    clock::time_point moved_at_;
    bool draining_ = false;
    bool hit_ = false;
};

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

constexpr std::string_view unavailable_message = "Tunnel data path unavailable";

// No data path, or no stream could be opened.
asio::awaitable<void> refuse_unavailable(tcp::socket& client, bool http_mode,
                                         std::string_view agent_id, std::string_view service,
                                         std::string_view key) {
    log::warn(target, "no data path for this agent", "agent_id", agent_id, "target", service, "key",
              key);
    if (http_mode) co_await write_error_reply(client, "503", unavailable_message);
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
                                           bool http_mode, const RelayLimits& limits) {
    using namespace asio::experimental::awaitable_operators;
    RelayTotals totals;
    bool agent_write_closed = false;
    bool half_closed_bound = false;
    // Writes to the client are tried at once before they wait (write_now); a socket that cannot
    // be made non-blocking is only written asynchronously.
    boost::system::error_code nb_ec;
    client.non_blocking(true, nb_ec);
    std::shared_ptr<HttpWatch> watch;
    std::optional<ShutdownCloser> drain;
    if (http_mode) {
        const auto executor = co_await asio::this_coro::executor;
        watch = std::make_shared<HttpWatch>(executor, limits.times.http_idle);
        watch->start(totals, client, stream);
        // A shutdown lets the exchange under way finish instead of cutting it.
        drain.emplace(executor, [weak = std::weak_ptr<HttpWatch>(watch)] {
            if (auto live = weak.lock()) live->drain();
        });
    }
    co_await (copy_agent_to_client(stream, client, totals, *limits.memory) ||
              copy_client_to_agent(client, stream, totals, agent_write_closed, !http_mode, limits,
                                   half_closed_bound));
    const bool idle_bound = watch && watch->bound_hit();
    if (watch) watch->stop();
    drain.reset();
    totals.bound = half_closed_bound ? "half-closed" : idle_bound ? "idle" : "";
    const bool unacknowledged = totals.agent_error == yamux::error::open_timeout;
    if (!agent_write_closed && !unacknowledged) co_await stream.async_close_write(no_throw);
    // A relay closed by its silence gets no reply: nothing refused the connection.
    if (http_mode && !totals.replied && totals.bound.empty()) {
        if (unacknowledged)
            co_await write_error_reply(client, "503", unavailable_message);
        else
            co_await asio::async_write(client, asio::buffer(fallback_502_reply), no_throw);
    }
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    co_return totals;
}

void keep_alive(tcp::socket& socket, std::chrono::milliseconds bound) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
#ifdef __linux__
    // Probes begin after half the bound, every twelfth of it (whole seconds, at least one), and
    // whatever goes unanswered for the whole bound, probes or data, drops the connection.
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const int fd = socket.native_handle();
    const int idle = std::max<int>(1, static_cast<int>(duration_cast<seconds>(bound / 2).count()));
    const int interval =
        std::max<int>(1, static_cast<int>(duration_cast<seconds>(bound / 12).count()));
    const int probes = 6;
    const unsigned user_timeout = static_cast<unsigned>(bound.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
#endif
}

namespace {

// A stream to the agent within the open bound, or why there is none.
asio::awaitable<Result<yamux::stream>> open_within(DataSessionSender sender,
                                                   std::string_view service,
                                                   std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
    auto opened =
        co_await (open_stream(std::move(sender), service) || deadline.async_wait(no_throw));
    if (opened.index() == 1)
        co_return fail("no stream within " + std::to_string(bound.count()) + " ms");
    co_return std::move(std::get<0>(opened));
}

}  // namespace

asio::awaitable<void> relay_to_agent(tcp::socket client, std::string agent_id, std::string service,
                                     std::string key) {
    const bool http_mode = is_http_key(key);
    const RelayTimes& times = relay_times();
    // Small writes (an HTTP reply's head, a keystroke) go out at once, not after the client's
    // delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    client.set_option(tcp::no_delay(true), nodelay_ec);
    limit_unsent(client);
    // A TCP tunnel keeps an idle session for as long as its client is there; an HTTP relay's
    // idle bound finds a client that has gone.
    if (!http_mode) keep_alive(client, times.keepalive);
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
    auto cannot_open = [&](std::string_view why) -> asio::awaitable<void> {
        log::warn(target, "cannot open a data stream: " + std::string(why), "agent_id", agent_id);
        sender.reset();
        co_await refuse_unavailable(client, http_mode, agent_id, service, key);
    };
    auto* queue = dynamic_cast<DataRequestQueue*>(sender.get());
    auto place = queue ? queue->relays().enter() : std::nullopt;
    if (queue && !place) {
        co_await cannot_open(streams_all_taken);
        co_return;
    }
    auto stream = co_await open_within(sender, service, times.open);
    if (!stream) {
        co_await cannot_open(stream.error().to_string());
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
        RelayLimits limits{times, &relay_memory(), place ? &*place : nullptr};
        auto relay = relay_streams(homed, *stream, http_mode, limits);
        // A shutdown cancels every task: an HTTP relay is not cut by it but drains (see
        // relay_streams), a TCP tunnel's is.
        if (http_mode)
            totals = co_await asio::co_spawn(
                executor, std::move(relay),
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        else
            totals = co_await asio::co_spawn(executor, std::move(relay), asio::use_awaitable);
        boost::system::error_code ec;
        homed.close(ec);
    } catch (...) {
        connection_closed();
        throw;
    }
    if (totals.agent_error == yamux::error::open_timeout) {
        log::warn(target, "cannot open a data stream: " + totals.agent_error.message(), "agent_id",
                  agent_id);
        log::warn(target, "no data path for this agent", "agent_id", agent_id, "target", service,
                  "key", key);
    } else if (!totals.bound.empty()) {
        log::debug(target, "relay closed by its " + std::string(totals.bound) + " time bound",
                   "agent_id", agent_id, "key", key);
    }
    record_traffic(key, totals.in_bytes, totals.out_bytes);
    policy.note_traffic(agent_id, totals.in_bytes, totals.out_bytes);
    connection_closed();
}

}  // namespace norvik::server

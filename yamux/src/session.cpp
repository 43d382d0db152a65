#include "norvik/yamux/session.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "norvik/yamux/stream_state.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace norvik::yamux::detail {
namespace {

using clock = std::chrono::steady_clock;

// One socket write gathers at most this much: large enough for few system calls, small enough
// that a ping answer never waits long behind data.
constexpr std::size_t max_batch_bytes = 1024 * 1024;
constexpr std::size_t max_batch_frames = 128;
// Frames a stream sends per turn of the round robin: fair, yet enough for a receiver to get more
// than one frame per wake-up when many streams are busy.
constexpr int frames_per_turn = 4;
// A session waits for input without a buffer, so that an idle one holds none; once the socket is
// readable, one non-blocking read takes what is there into a large buffer of the reading thread,
// which the reader empties (into the streams) before it waits again.
constexpr std::size_t bulk_read_chunk = 256 * 1024;

std::span<std::uint8_t> thread_read_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bulk_read_chunk);
    return {buffer.get(), bulk_read_chunk};
}
// A window that the reader drained within this many round trips limits the transfer: grow it.
constexpr int tune_rtts = 4;

// Asio's own conditions cap each system call at 64 KiB; a batch goes out in as few as it can.
std::size_t whole_batch(const error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

template <typename Signature, typename... Args>
void post_completion(completion<Signature>&& c, Args... args) {
    auto ex = std::move(c.executor);
    asio::post(ex, [h = std::move(c.handler), ... a = std::move(args)]() mutable {
        std::move(h)(std::move(a)...);
    });
}

std::size_t total_size(const buffer_list<asio::mutable_buffer>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b.count; ++i)
        n += b.items[i].size();
    return n;
}
std::size_t total_size(const buffer_list<asio::const_buffer>& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < b.count; ++i)
        n += b.items[i].size();
    return n;
}

// Copies `src` into the buffers from byte `offset` of theirs on; returns the bytes copied.
std::size_t copy_into(const buffer_list<asio::mutable_buffer>& dst,
                      std::span<const std::uint8_t> src, std::size_t offset = 0) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < dst.count && done < src.size(); ++i) {
        auto* to = static_cast<std::uint8_t*>(dst.items[i].data());
        auto room = dst.items[i].size();
        if (offset >= room) {
            offset -= room;
            continue;
        }
        to += offset;
        room -= offset;
        offset = 0;
        const auto n = std::min(room, src.size() - done);
        std::memcpy(to, src.data() + done, n);
        done += n;
    }
    return done;
}

// Received bytes not yet read; never more than the window granted for the stream. A ring whose
// size is a power of two, made when bytes must wait for their reader. Once the reader has taken
// them all it is kept for the next ones (a bulk transfer would otherwise make it anew at every
// turn), but given back (beyond a small one) at once while its memory account is over its bound,
// and by trim() at the session's next keep-alive turn: a quiet stream holds little. Its memory
// account, if any, learns every change of what it holds.
class recv_buffer {
  public:
    recv_buffer() = default;
    recv_buffer(const recv_buffer&) = delete;
    recv_buffer& operator=(const recv_buffer&) = delete;
    ~recv_buffer() { release(); }

    void set_account(memory_account* account) { account_ = account; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void append(std::span<const std::uint8_t> bytes) {
        reserve(size_ + bytes.size());
        const std::size_t tail = (head_ + size_) & (capacity_ - 1);
        const std::size_t first = std::min(bytes.size(), capacity_ - tail);
        std::memcpy(data_.get() + tail, bytes.data(), first);
        std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
        size_ += bytes.size();
    }

    std::size_t take(const buffer_list<asio::mutable_buffer>& dst) {
        if (size_ == 0) return 0;
        const std::size_t first = std::min(size_, capacity_ - head_);
        std::size_t n = copy_into(dst, {data_.get() + head_, first});
        if (n == first && first < size_) n += copy_into(dst, {data_.get(), size_ - first}, first);
        head_ = (head_ + n) & (capacity_ - 1);
        size_ -= n;
        if (size_ == 0) {
            head_ = 0;
            if (account_ && account_->over()) trim();
        }
        return n;
    }

    // Gives back an empty ring larger than the one kept.
    void trim() {
        if (size_ == 0 && capacity_ > kept_bytes) release();
    }

    void release() {
        if (account_ && capacity_ > 0) account_->release(capacity_);
        data_.reset();
        capacity_ = head_ = size_ = 0;
    }

  private:
    static constexpr std::size_t kept_bytes = 16 * 1024;

    void reserve(std::size_t need) {
        if (need <= capacity_) return;
        // As small as the bytes need: a signalling stream's few frames take a few dozen bytes.
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(need, 64));
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size_ > 0) {
            const std::size_t first = std::min(size_, capacity_ - head_);
            std::memcpy(bigger.get(), data_.get() + head_, first);
            std::memcpy(bigger.get() + first, data_.get(), size_ - first);
        }
        if (account_) account_->charge(capacity - capacity_);
        data_ = std::move(bigger);
        capacity_ = capacity;
        head_ = 0;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    memory_account* account_ = nullptr;
};

// A first-in first-out queue on a ring of slots that doubles when full. Unlike a deque it holds
// nothing while it has never been used, and once drained it gives a large ring back: an idle
// session keeps at most a few slots.
template <typename T>
class ring_queue {
  public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }
    void push_back(T item) {
        grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(item);
        ++count_;
    }
    void push_front(T item) {
        grow();
        head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
        slots_[head_] = std::move(item);
        ++count_;
    }
    void pop_front() {
        slots_[head_] = T{};
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--count_ == 0) drained();
    }
    void clear() {
        std::vector<T>().swap(slots_);
        head_ = count_ = 0;
    }

  private:
    static constexpr std::size_t kept_slots = 4;  // a power of two, as every ring size is

    void grow() {
        if (count_ < slots_.size()) return;
        std::vector<T> bigger(slots_.empty() ? kept_slots : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i)
            bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_.swap(bigger);
        head_ = 0;
    }
    void drained() {
        head_ = 0;
        if (slots_.size() > kept_slots) std::vector<T>().swap(slots_);
    }

    std::vector<T> slots_;  // empty, or a power of two of them
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

header_bytes control_frame(frame_type type, std::uint16_t flags, std::uint32_t id,
                           std::uint32_t length) {
    return encode_header({type, flags, id, length});
}

}  // namespace

struct stream_impl {
    std::uint32_t id = 0;
    stream_state st;
    bool outbound = false;
    bool acked = true;
    bool in_map = true;
    bool in_ready = false;
    bool handle_dropped = false;

    // receiving
    recv_buffer buf;
    std::uint32_t recv_window = initial_stream_window;  // credit the peer still has
    std::uint32_t target_window = initial_stream_window;
    clock::time_point epoch = clock::now();
    io_handler read_h;
    std::size_t read_filled = 0;  // bytes already copied into the pending read's buffers
    buffer_list<asio::mutable_buffer> read_bufs;
    std::uint64_t read_gen = 0;

    // sending
    std::uint32_t send_window = initial_stream_window;
    io_handler write_h;
    buffer_list<asio::const_buffer> write_bufs;
    int write_pipe = -1;           // the write's bytes wait in this pipe (our own descriptor of it)
    std::size_t write_total = 0;   // bytes this write may send
    std::size_t write_offset = 0;  // bytes handed to the writer
    std::size_t write_done = 0;    // bytes on the socket
    std::size_t inflight = 0;      // handed out, socket write not yet complete
    error_code write_error;        // failure to report once nothing is in flight
    std::uint64_t write_gen = 0;

    bool fin_requested = false;
    bool fin_inflight = false;
    io_handler close_h;
    std::uint64_t close_gen = 0;

    error_code reset_reason;  // what operations fail with once the stream is reset

    bool write_pending() const { return bool(write_h) && write_offset < write_total; }

    // The pipe of a write from one, once nothing of it is in flight.
    void drop_write_pipe() {
        if (write_pipe >= 0) ::close(write_pipe);
        write_pipe = -1;
    }

    stream_impl() = default;
    stream_impl(const stream_impl&) = delete;
    stream_impl& operator=(const stream_impl&) = delete;
    ~stream_impl() { drop_write_pipe(); }
};

class session_impl : public std::enable_shared_from_this<session_impl> {
  public:
    session_impl(asio::ip::tcp::socket socket, options opts)
        : strand_(asio::make_strand(socket.get_executor())),
          strand_any_(strand_),
          socket_(std::move(socket)),
          opts_(opts),
          next_id_(opts.client ? 1 : 2),
          timer_(strand_any_) {
        error_code ignored;
        socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    session_impl(const session_impl&) = delete;
    session_impl& operator=(const session_impl&) = delete;
    ~session_impl() {
        for (const int fd : frame_pipe_)
            if (fd >= 0) ::close(fd);
    }

    asio::strand<asio::any_io_executor> strand_;
    // The strand as the type-erased executor, made once: each conversion of the strand allocates.
    asio::any_io_executor strand_any_;

    void start() {
        auto self = shared_from_this();
        asio::post(strand_, [self] {
            self->start_reading();
            self->start_keepalive();
        });
    }

    // ---- operations called by the handles (any thread) ----

    void open(stream_handler h) {
        std::lock_guard lk(mu_);
        if (ended_)
            return post_completion(std::move(h), error_code(error::session_closed), stream{});
        if (unacked_ >= opts_.max_unacked_opens)
            return post_completion(std::move(h), error_code(error::not_ready), stream{});
        if (!admissible() || next_id_ > 0xFFFF'FFFEu)
            return post_completion(std::move(h), error_code(error::too_many_streams), stream{});
        auto s = add_stream(next_id_, true);
        next_id_ += 2;
        ctrl_.push_back(control_frame(frame_type::window_update, flag::syn, s->id, 0));
        kick();
        await_ack(s);
        post_completion(std::move(h), error_code{}, stream(shared_from_this(), std::move(s)));
    }

    void accept(stream_handler h, asio::cancellation_slot slot) {
        std::lock_guard lk(mu_);
        if (!accept_q_.empty()) {
            auto s = std::move(accept_q_.front());
            accept_q_.pop_front();
            return post_completion(std::move(h), error_code{},
                                   stream(shared_from_this(), std::move(s)));
        }
        if (ended_)
            return post_completion(std::move(h), error_code(error::session_closed), stream{});
        if (accept_h_)
            return post_completion(std::move(h), error_code(error::operation_in_progress),
                                   stream{});
        accept_h_ = std::move(h);
        const auto gen = ++accept_gen_;
        if (slot.is_connected())
            slot.assign([w = weak_from_this(), gen](asio::cancellation_type) {
                if (auto self = w.lock()) self->cancel_accept(gen);
            });
    }

    void wait_end(end_handler h, asio::cancellation_slot slot) {
        std::lock_guard lk(mu_);
        if (ended_) return post_completion(std::move(h), session_end{reason_});
        const auto key = ++end_gen_;
        end_waiters_.emplace(key, std::move(h));
        if (slot.is_connected())
            slot.assign([w = weak_from_this(), key](asio::cancellation_type) {
                if (auto self = w.lock()) self->cancel_wait_end(key);
            });
    }

    void wait_open_ready(io_handler h, asio::cancellation_slot slot) {
        std::lock_guard lk(mu_);
        if (ended_)
            return post_completion(std::move(h), error_code(error::session_closed), std::size_t{0});
        if (unacked_ < opts_.max_unacked_opens)
            return post_completion(std::move(h), error_code{}, std::size_t{0});
        if (open_ready_h_)
            return post_completion(std::move(h), error_code(error::operation_in_progress),
                                   std::size_t{0});
        open_ready_h_ = std::move(h);
        const auto gen = ++open_ready_gen_;
        if (slot.is_connected())
            slot.assign([w = weak_from_this(), gen](asio::cancellation_type) {
                if (auto self = w.lock()) self->cancel_open_ready(gen);
            });
    }

    void read(const std::shared_ptr<stream_impl>& s, buffer_list<asio::mutable_buffer> bufs,
              io_handler h, asio::cancellation_slot slot) {
        std::lock_guard lk(mu_);
        if (s->read_h)
            return post_completion(std::move(h), error_code(error::operation_in_progress),
                                   std::size_t{0});
        if (!s->buf.empty() || total_size(bufs) == 0) {
            const auto n = s->buf.take(bufs);
            after_read(s);
            return post_completion(std::move(h), error_code{}, n);
        }
        if (auto ec = read_end_error(*s)) return post_completion(std::move(h), ec, std::size_t{0});
        s->read_h = std::move(h);
        s->read_bufs = bufs;
        s->read_filled = 0;
        const auto gen = ++s->read_gen;
        on_cancel(slot, s, gen, &session_impl::cancel_read);
    }

    void write(const std::shared_ptr<stream_impl>& s, buffer_list<asio::const_buffer> bufs,
               io_handler h, asio::cancellation_slot slot) {
        begin_write(s, bufs, -1, total_size(bufs), std::move(h), slot);
    }

    void write_from_pipe(const std::shared_ptr<stream_impl>& s, int pipe_fd, std::size_t n,
                         io_handler h, asio::cancellation_slot slot) {
        // The writer keeps a descriptor of its own, valid as long as any frame needs it, so the
        // caller's closing of the pipe can never leave a frame unfinished or another file read.
        const int own = n > 0 ? ::fcntl(pipe_fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (n > 0 && own < 0)
            return post_completion(
                std::move(h), error_code(errno, boost::system::system_category()), std::size_t{0});
        begin_write(s, {}, own, n, std::move(h), slot);
    }

    void begin_write(const std::shared_ptr<stream_impl>& s, buffer_list<asio::const_buffer> bufs,
                     int pipe_fd, std::size_t total, io_handler h, asio::cancellation_slot slot) {
        std::unique_lock lk(mu_);
        auto refuse = [&](error_code ec) {
            if (pipe_fd >= 0) ::close(pipe_fd);
            post_completion(std::move(h), ec, std::size_t{0});
        };
        if (s->write_h) return refuse(error::operation_in_progress);
        if (auto ec = write_start_error(*s)) return refuse(ec);
        if (total == 0) return refuse({});
        s->write_h = std::move(h);
        s->write_bufs = bufs;
        s->write_pipe = pipe_fd;
        s->write_total = total;
        s->write_offset = s->write_done = 0;
        s->write_error = {};
        queued_ += total;
        const auto gen = ++s->write_gen;
        // A write made on the strand while the writer is idle starts it here instead of by a
        // post: the bytes go to the socket in this turn (the completion comes from the writer).
        const bool start_writer = !writing_ && !socket_closed_ && strand_.running_in_this_thread();
        if (start_writer) writing_ = true;
        make_ready(s);
        on_cancel(slot, s, gen, &session_impl::cancel_write);
        lk.unlock();
        if (start_writer) write_next();
    }

    void close_write(const std::shared_ptr<stream_impl>& s, io_handler h,
                     asio::cancellation_slot slot) {
        std::lock_guard lk(mu_);
        if (s->st.phase == stream_phase::reset)
            return post_completion(std::move(h), s->reset_reason, std::size_t{0});
        if (s->fin_requested && !s->fin_inflight && !s->st.can_send())
            return post_completion(std::move(h), error_code{}, std::size_t{0});
        if (ended_)
            return post_completion(std::move(h), error_code(error::session_closed), std::size_t{0});
        if (s->write_h || s->close_h)
            return post_completion(std::move(h), error_code(error::operation_in_progress),
                                   std::size_t{0});
        s->fin_requested = true;
        s->close_h = std::move(h);
        const auto gen = ++s->close_gen;
        make_ready(s);
        on_cancel(slot, s, gen, &session_impl::cancel_close);
    }

    void reset(const std::shared_ptr<stream_impl>& s) {
        std::lock_guard lk(mu_);
        reset_locked(s, true);
    }

    void release(const std::shared_ptr<stream_impl>& s) {
        // Once the session has ended there is nothing to tidy. This also spares the lock a handle
        // dropped while the session ends: a completion that the end could not post (its
        // executor already shut down) is destroyed with the lock held, and so is what it owns.
        if (ended_flag_.load(std::memory_order_acquire)) return;
        std::lock_guard lk(mu_);
        s->handle_dropped = true;
        if (!s->st.finished())
            reset_locked(s, true);
        else
            maybe_remove(s);
    }

    void close() {
        std::lock_guard lk(mu_);
        terminate(error::local_close, go_away_code::normal);
    }

    bool is_closed() const {
        std::lock_guard lk(mu_);
        return ended_;
    }
    error_code end_reason() const {
        std::lock_guard lk(mu_);
        return ended_ ? reason_ : error_code{};
    }
    std::size_t stream_count() const {
        std::lock_guard lk(mu_);
        return streams_.size();
    }
    std::uint64_t granted_window() const {
        std::lock_guard lk(mu_);
        return granted_;
    }
    std::size_t write_room(const stream_impl& s) const {
        std::lock_guard lk(mu_);
        if (ended_ || !s.st.can_send() || s.fin_requested || s.send_window == 0) return 0;
        return queued_ >= opts_.write_backlog ? 0 : opts_.write_backlog - queued_;
    }
    std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rtt_ns_.load()); }

  private:
    // ---- cancellation ----

    // Makes a cancellation of the operation numbered `gen` on stream `s` call `cancel`, as long
    // as both the session and the stream still exist.
    void on_cancel(asio::cancellation_slot& slot, const std::shared_ptr<stream_impl>& s,
                   std::uint64_t gen,
                   void (session_impl::*cancel)(const std::shared_ptr<stream_impl>&,
                                                std::uint64_t)) {
        if (!slot.is_connected()) return;
        slot.assign(
            [w = weak_from_this(), ws = std::weak_ptr(s), gen, cancel](asio::cancellation_type) {
                auto self = w.lock();
                auto st = ws.lock();
                if (self && st) ((*self).*cancel)(st, gen);
            });
    }

    void cancel_read(const std::shared_ptr<stream_impl>& s, std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (s->read_h && s->read_gen == gen && s->read_filled > 0)
            complete_filled(*s);
        else if (s->read_h && s->read_gen == gen)
            post_completion(std::move(s->read_h), error_code(asio::error::operation_aborted),
                            std::size_t{0});
    }
    void cancel_write(const std::shared_ptr<stream_impl>& s, std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (s->write_h && s->write_gen == gen) fail_write(*s, asio::error::operation_aborted);
    }
    void cancel_close(const std::shared_ptr<stream_impl>& s, std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (s->close_h && s->close_gen == gen)
            post_completion(std::move(s->close_h), error_code(asio::error::operation_aborted),
                            std::size_t{0});
    }
    void cancel_accept(std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (accept_h_ && accept_gen_ == gen)
            post_completion(std::move(accept_h_), error_code(asio::error::operation_aborted),
                            stream{});
    }
    void cancel_open_ready(std::uint64_t gen) {
        std::lock_guard lk(mu_);
        if (open_ready_h_ && open_ready_gen_ == gen)
            post_completion(std::move(open_ready_h_), error_code(asio::error::operation_aborted),
                            std::size_t{0});
    }
    void cancel_wait_end(std::uint64_t key) {
        std::lock_guard lk(mu_);
        auto it = end_waiters_.find(key);
        if (it == end_waiters_.end()) return;
        auto h = std::move(it->second);
        end_waiters_.erase(it);
        post_completion(std::move(h), session_end{asio::error::operation_aborted});
    }

    // ---- stream bookkeeping (under mu_) ----

    bool admissible() const {
        return streams_.size() < opts_.max_streams &&
               granted_ + initial_stream_window <= opts_.connection_window;
    }

    std::shared_ptr<stream_impl> add_stream(std::uint32_t id, bool outbound) {
        auto s = std::make_shared<stream_impl>();
        s->id = id;
        s->outbound = outbound;
        s->buf.set_account(opts_.memory);
        if (outbound) {
            s->acked = false;
            s->st.phase = stream_phase::syn_sent;
            ++unacked_;
        }
        granted_ += s->target_window;
        streams_.emplace(id, s);
        return s;
    }

    void one_less_unacked() {
        --unacked_;
        if (open_ready_h_ && unacked_ < opts_.max_unacked_opens)
            post_completion(std::move(open_ready_h_), error_code{}, std::size_t{0});
        drop_answered_opens();
    }

    // ---- the bound on the wait for the peer's ACK (under mu_ unless said) ----
    //
    // Our streams wait for their ACK in the order they were opened, and so expire in that order:
    // one queue and one timer serve them all. An acknowledged stream leaves the queue once it
    // is at the front.

    void await_ack(const std::shared_ptr<stream_impl>& s) {
        if (opts_.open_timeout.count() <= 0) return;
        awaiting_ack_.push_back({s, clock::now() + opts_.open_timeout});
        if (ack_timer_armed_) return;
        ack_timer_armed_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->expire_opens(); });
    }

    static bool answered(const std::shared_ptr<stream_impl>& s) {
        return !s || s->acked || s->st.phase != stream_phase::syn_sent;
    }

    void drop_answered_opens() {
        while (!awaiting_ack_.empty() && answered(awaiting_ack_.front().s.lock()))
            awaiting_ack_.pop_front();
    }

    // Resets the streams whose ACK is overdue, then waits for the next one's turn.
    void expire_opens() {  // on the strand
        std::unique_lock lk(mu_);
        drop_answered_opens();
        const auto now = clock::now();
        while (!ended_ && !awaiting_ack_.empty() && awaiting_ack_.front().due <= now) {
            auto s = awaiting_ack_.front().s.lock();
            awaiting_ack_.pop_front();
            if (!answered(s)) reset_locked(s, true, error::open_timeout);
            drop_answered_opens();
        }
        if (ended_ || awaiting_ack_.empty()) {
            ack_timer_armed_ = false;
            return;
        }
        const auto due = awaiting_ack_.front().due;
        lk.unlock();
        if (!ack_timer_) ack_timer_ = std::make_unique<asio::steady_timer>(strand_any_);
        ack_timer_->expires_at(due);
        ack_timer_->async_wait([self = shared_from_this()](error_code ec) {
            if (ec) {
                std::lock_guard guard(self->mu_);
                self->ack_timer_armed_ = false;
                return;
            }
            self->expire_opens();
        });
    }

    // Queues a frame that answers the peer. Its answers wait only while the peer does not read
    // what we send; one that makes them pile up past the bound is dropped.
    void queue_answer(const header_bytes& h, bool urgent) {
        if (ctrl_.size() >= opts_.max_control_frames) return protocol_fail();
        if (urgent)
            ctrl_.push_front(h);
        else
            ctrl_.push_back(h);
        kick();
    }

    void maybe_remove(const std::shared_ptr<stream_impl>& s) {
        if (!s->in_map || !s->st.finished()) return;
        if (!s->buf.empty() && !s->handle_dropped && s->st.phase != stream_phase::reset) return;
        s->in_map = false;
        granted_ -= s->target_window;
        growth_ -= s->target_window - initial_stream_window;
        if (opts_.memory) opts_.memory->release(s->target_window - initial_stream_window);
        if (!s->acked) {
            s->acked = true;
            one_less_unacked();
        }
        streams_.erase(s->id);
    }

    error_code read_end_error(const stream_impl& s) const {
        if (s.st.phase == stream_phase::reset) return s.reset_reason;
        if (!s.st.can_receive()) return asio::error::eof;
        if (ended_) return error::session_closed;
        return {};
    }

    error_code write_start_error(const stream_impl& s) const {
        if (s.st.phase == stream_phase::reset) return s.reset_reason;
        if (ended_) return error::session_closed;
        if (s.fin_requested || !s.st.can_send()) return error::write_closed;
        return {};
    }

    void complete_filled(stream_impl& s) {
        complete_io(std::move(s.read_h), error_code{}, s.read_filled);
        s.read_filled = 0;
    }

    // Completes a stream read or write. While the reader or the writer collects (it holds the
    // lock, on the strand), a handler that runs on this strand is kept and run by it once the lock
    // is released, in the same turn, as a dispatch would; every other handler is posted.
    void complete_io(io_handler&& h, error_code ec, std::size_t n) {
        if (collect_due_) {
            const auto* on = h.executor.target<asio::strand<asio::any_io_executor>>();
            if (on && *on == strand_) {
                due_.push_back({std::move(h), ec, n});
                return;
            }
        }
        post_completion(std::move(h), ec, n);
    }

    // Runs what complete_io kept; on the strand, without the lock.
    void run_due() {
        if (due_.empty()) return;
        std::vector<due_completion> due;
        due.swap(due_);
        for (auto& d : due)
            std::move(d.h.handler)(d.ec, d.n);
        due.clear();
        if (due_.empty()) due_.swap(due);  // keeps the room for the next turn
    }

    void complete_read_if_waiting(stream_impl& s) {
        if (!s.read_h) return;
        if (s.read_filled > 0) {
            complete_filled(s);
        } else if (!s.buf.empty()) {
            const auto n = s.buf.take(s.read_bufs);
            post_completion(std::move(s.read_h), error_code{}, n);
        } else if (auto ec = read_end_error(s)) {
            post_completion(std::move(s.read_h), ec, std::size_t{0});
        }
    }

    // The write hands out no more: what it has not handed out leaves the backlog.
    void unqueue(stream_impl& s) {
        queued_ -= s.write_total - s.write_offset;
        s.write_total = s.write_offset;
    }

    void fail_write(stream_impl& s, error_code ec) {
        unqueue(s);
        if (!s.write_error) s.write_error = ec;
        finish_write_if_done(s);
    }

    void finish_write_if_done(stream_impl& s) {
        if (!s.write_h || s.inflight > 0) return;
        if (s.write_error) {
            complete_io(std::move(s.write_h), s.write_error, s.write_done);
        } else if (s.write_done == s.write_total || (s.send_window == 0 && s.write_done > 0)) {
            unqueue(s);
            complete_io(std::move(s.write_h), error_code{}, s.write_done);
        }
        if (!s.write_h) s.drop_write_pipe();
    }

    void reset_locked(const std::shared_ptr<stream_impl>& s, bool send_rst,
                      error_code reason = error::stream_reset) {
        if (s->st.phase == stream_phase::reset) return;
        const bool was_finished = s->st.finished();
        s->st.apply(stream_event::rst_sent);
        s->reset_reason = reason;
        if (send_rst && !was_finished && !ended_) {
            ctrl_.push_back(control_frame(frame_type::window_update, flag::rst, s->id, 0));
            kick();
        }
        fail_stream(*s, reason);
        s->buf.release();
        maybe_remove(s);
    }

    void fail_stream(stream_impl& s, error_code ec) {
        complete_read_if_waiting(s);
        if (s.write_h) fail_write(s, ec);
        if (s.close_h && !s.fin_inflight) post_completion(std::move(s.close_h), ec, std::size_t{0});
    }

    // After the user took bytes: grant the peer more once half the window has been read.
    void after_read(const std::shared_ptr<stream_impl>& s) {
        if (!s->st.can_receive() || ended_) {
            maybe_remove(s);
            return;
        }
        const std::uint64_t outstanding = std::uint64_t{s->recv_window} + s->buf.size();
        if (opts_.memory && s->target_window > initial_stream_window && opts_.memory->over())
            shrink_window(*s, outstanding);
        if (outstanding + s->target_window / 2 > s->target_window) return;
        const auto now = clock::now();
        const auto rtt = std::chrono::nanoseconds(rtt_ns_.load(std::memory_order_relaxed));
        if (opts_.auto_tune && rtt.count() > 0 && now - s->epoch < tune_rtts * rtt &&
            s->target_window < opts_.max_stream_window) {
            const std::uint32_t grow =
                std::min(s->target_window, opts_.max_stream_window - s->target_window);
            if (growth_ + grow <= opts_.connection_window / 2 &&
                granted_ + grow <= opts_.connection_window &&
                (!opts_.memory || opts_.memory->try_charge(grow))) {
                s->target_window += grow;
                growth_ += grow;
                granted_ += grow;
            }
        }
        s->epoch = now;
        const auto delta = static_cast<std::uint32_t>(s->target_window - outstanding);
        s->recv_window += delta;
        ctrl_.push_back(control_frame(frame_type::window_update, 0, s->id, delta));
        kick();
    }

    // A grown window falls back towards the initial one as the peer uses its credit: it is
    // never cut below what the peer may still send.
    void shrink_window(stream_impl& s, std::uint64_t outstanding) {
        const auto floor =
            static_cast<std::uint32_t>(std::max<std::uint64_t>(initial_stream_window, outstanding));
        if (floor >= s.target_window) return;
        const std::uint32_t give = s.target_window - floor;
        s.target_window = floor;
        growth_ -= give;
        granted_ -= give;
        opts_.memory->release(give);
    }

    // ---- session end (under mu_) ----

    void terminate(error_code reason, std::optional<go_away_code> go_away = std::nullopt) {
        if (ended_) return;
        ended_ = true;
        ended_flag_.store(true, std::memory_order_release);
        reason_ = reason;
        for (auto& [id, s] : streams_) {
            s->in_map = false;
            s->in_ready = false;
            fail_stream(*s, error::session_closed);
            if (opts_.memory) opts_.memory->release(s->target_window - initial_stream_window);
        }
        streams_.clear();
        awaiting_ack_.clear();
        ready_.clear();
        if (accept_h_)
            post_completion(std::move(accept_h_), error_code(error::session_closed), stream{});
        if (open_ready_h_)
            post_completion(std::move(open_ready_h_), error_code(error::session_closed),
                            std::size_t{0});
        for (auto& [key, h] : end_waiters_)
            post_completion(std::move(h), session_end{reason_});
        end_waiters_.clear();
        ctrl_.clear();
        if (go_away && !socket_closed_) {
            ctrl_.push_back(
                control_frame(frame_type::go_away, 0, 0, static_cast<std::uint32_t>(*go_away)));
            close_after_flush_ = true;
            kick();
            asio::post(strand_, [self = shared_from_this()] { self->arm_close_deadline(); });
        } else {
            asio::post(strand_, [self = shared_from_this()] { self->close_socket(); });
        }
    }

    // A peer that reads nothing would keep the Go Away, and the socket, for ever.
    void arm_close_deadline() {  // on the strand
        {
            std::lock_guard lk(mu_);
            if (socket_closed_) return;
        }
        if (!close_timer_) close_timer_ = std::make_unique<asio::steady_timer>(strand_any_);
        close_timer_->expires_after(opts_.close_timeout);
        close_timer_->async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->close_socket();
        });
    }

    void close_socket() {  // on the strand
        {
            std::lock_guard lk(mu_);
            if (socket_closed_) return;
            socket_closed_ = true;
        }
        error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        timer_.cancel();
        if (close_timer_) close_timer_->cancel();
        if (ack_timer_) ack_timer_->cancel();
    }

    // ---- writer ----

    void make_ready(const std::shared_ptr<stream_impl>& s) {
        if (s->in_ready || !sendable(*s)) return;
        s->in_ready = true;
        ready_.push_back(s);
        kick();
    }

    bool sendable(const stream_impl& s) const {
        if (s.st.phase == stream_phase::reset || ended_) return false;
        if (s.write_pending()) return s.send_window > 0;
        return s.fin_requested && !s.fin_inflight && !s.write_h && s.st.can_send();
    }

    void kick() {
        if (writing_ || socket_closed_ || (ctrl_.empty() && ready_.empty())) return;
        writing_ = true;
        asio::post(strand_, [self = shared_from_this()] { self->write_next(); });
    }

    void write_next() {  // on the strand
        std::unique_lock lk(mu_);
        build_batch();
        if (batch_bufs_.empty()) {
            writing_ = false;
            if (close_after_flush_) {
                lk.unlock();
                close_socket();
            }
            return;
        }
        if (!batch_parts_.empty()) {
            lk.unlock();
            mixed_.reset();
            mixed_.left = batch_parts_.front().n;
            mixed_.via_pipe = !splice_off_ && open_frame_pipe();
            return write_mixed();
        }
        lk.unlock();
        asio::async_write(
            socket_, batch_bufs_, whole_batch,
            asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t) {
                self->on_written(ec);
            }));
    }

    void add_payload(stream_impl& s, std::size_t n) {
        std::size_t skip = s.write_offset;
        for (std::size_t i = 0; i < s.write_bufs.count && n > 0; ++i) {
            const auto& b = s.write_bufs.items[i];
            if (skip >= b.size()) {
                skip -= b.size();
                continue;
            }
            const auto take = std::min(n, b.size() - skip);
            batch_bufs_.emplace_back(static_cast<const char*>(b.data()) + skip, take);
            n -= take;
            skip = 0;
        }
    }

    // A header's buffer has no data pointer until the batch is complete (see point_at_headers).
    void push_header(const header_bytes& h) {
        batch_hdrs_.push_back(h);
        batch_bufs_.emplace_back(nullptr, header_size);
    }

    // Points each header's buffer, in order, at its bytes; no payload buffer is a null one.
    void point_at_headers() {
        std::size_t next = 0;
        for (auto& b : batch_bufs_)
            if (b.data() == nullptr)
                b = asio::const_buffer(batch_hdrs_[next++].data(), header_size);
    }

    // Control frames first, then one data frame per ready stream in turn.
    void build_batch() {
        batch_hdrs_.clear();
        batch_bufs_.clear();
        batch_credits_.clear();
        batch_parts_.clear();
        while (!ctrl_.empty() && batch_hdrs_.size() < max_batch_frames) {
            push_header(ctrl_.front());
            ctrl_.pop_front();
        }
        std::size_t bytes = 0;
        while (!ready_.empty() && bytes < max_batch_bytes &&
               batch_hdrs_.size() < max_batch_frames) {
            auto s = std::move(ready_.front());
            ready_.pop_front();
            s->in_ready = false;
            if (!sendable(*s)) continue;
            if (s->write_pending()) {
                for (int turn = 0; turn < frames_per_turn && s->write_pending() &&
                                   s->send_window > 0 && bytes < max_batch_bytes;
                     ++turn) {
                    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(
                        {opts_.frame_size, s->send_window, s->write_total - s->write_offset}));
                    push_header(encode_header({frame_type::data, 0, s->id, n}));
                    if (s->write_pipe >= 0)
                        batch_parts_.push_back({batch_bufs_.size(), s->write_pipe, n});
                    else
                        add_payload(*s, n);
                    s->send_window -= n;
                    s->write_offset += n;
                    s->inflight += n;
                    queued_ -= n;
                    bytes += n;
                    batch_credits_.push_back({s, n, false});
                }
            } else {
                push_header(encode_header({frame_type::window_update, flag::fin, s->id, 0}));
                s->fin_inflight = true;
                batch_credits_.push_back({s, 0, true});
            }
            if (sendable(*s)) {
                s->in_ready = true;
                ready_.push_back(std::move(s));
            }
        }
        point_at_headers();
    }

    // ---- a batch with payloads in pipes ----
    //
    // Each pipe's payload goes out in its place between the batch's buffers. Normally the whole
    // batch gathers in order in the session's frame pipe (buffers written into it, payloads
    // moved into it from their pipes without a copy) and goes to the socket in a few large
    // splices. Without a frame pipe, the buffers go out with sendmsg and the payloads with a
    // splice each, every call but the last saying that more follows. Where splice does not
    // apply, the payloads are read into memory and sent from there. The batch is written to its
    // end whatever happens meanwhile (a cancelled write, the end of the session), as a frame
    // once begun must be finished; only a failed socket stops it.

    bool open_frame_pipe() {
        if (frame_pipe_[0] >= 0) return true;
#ifdef SPLICE_F_MOVE
        if (::pipe2(frame_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            frame_pipe_[0] = frame_pipe_[1] = -1;
            return false;
        }
        // Room for most of a batch; a fuller one is sent in parts.
        ::fcntl(frame_pipe_[1], F_SETPIPE_SZ, static_cast<int>(max_batch_bytes));
        return true;
#else
        return false;
#endif
    }

    // The buffers from the next one up to `upto` (at most the array's size); returns the count.
    std::size_t gather(std::array<iovec, 64>& iov, std::size_t upto) const {
        std::size_t count = 0;
        for (std::size_t i = mixed_.buf; i < upto && count < iov.size(); ++i, ++count) {
            const auto skip = i == mixed_.buf ? mixed_.offset : 0;
            iov[count].iov_base =
                const_cast<char*>(static_cast<const char*>(batch_bufs_[i].data()) + skip);
            iov[count].iov_len = batch_bufs_[i].size() - skip;
        }
        return count;
    }

    // Where the buffers before the next pipe part end.
    std::size_t buffers_upto() const {
        return mixed_.part < batch_parts_.size() ? batch_parts_[mixed_.part].at
                                                 : batch_bufs_.size();
    }

    void advance_buffers(std::size_t n) {
        while (n > 0) {
            const auto take = std::min(batch_bufs_[mixed_.buf].size() - mixed_.offset, n);
            n -= take;
            mixed_.offset += take;
            if (mixed_.offset == batch_bufs_[mixed_.buf].size()) {
                ++mixed_.buf;
                mixed_.offset = 0;
            }
        }
    }

    void advance_part(std::size_t n) {
        mixed_.left -= n;
        if (mixed_.left == 0 && ++mixed_.part < batch_parts_.size())
            mixed_.left = batch_parts_[mixed_.part].n;
    }

    bool mixed_done() const {
        return mixed_.buf == batch_bufs_.size() && mixed_.part == batch_parts_.size() &&
               mixed_.queued == 0 && mixed_.copy.empty();
    }

    // An empty pipe with a writer says EAGAIN; one that lacks the bytes it was to hold is EPIPE.
    static void blame_empty_pipe(ssize_t r, int pipe_fd) {
        if (r == 0 || ((errno == EAGAIN || errno == EWOULDBLOCK) && pipe_is_empty(pipe_fd)))
            errno = EPIPE;
    }

    // One system call through the frame pipe: the bytes it took, or -1 with errno set (EAGAIN
    // while the socket is full).
    ssize_t frame_pipe_step(int fd) {
        const std::size_t upto = buffers_upto();
        ssize_t r = -1;
        errno = EAGAIN;  // everything is in the frame pipe: send it
        if (mixed_.buf < upto) {
            std::array<iovec, 64> iov;
            const auto count = gather(iov, upto);
            r = ::writev(frame_pipe_[1], iov.data(), static_cast<int>(count));
            if (r > 0) {
                mixed_.queued += static_cast<std::size_t>(r);
                advance_buffers(static_cast<std::size_t>(r));
                return r;
            }
        } else if (mixed_.part < batch_parts_.size()) {
            const int from = batch_parts_[mixed_.part].fd;
#ifdef SPLICE_F_MOVE
            r = ::splice(from, nullptr, frame_pipe_[1], nullptr, mixed_.left,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
#endif
            if (r > 0) {
                mixed_.queued += static_cast<std::size_t>(r);
                advance_part(static_cast<std::size_t>(r));
                return r;
            }
            blame_empty_pipe(r, from);
        }
        // A full frame pipe, or nothing left to add to it: send what it holds.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && mixed_.queued > 0)
            return flush_frame_pipe(fd);
        return -1;
    }

    ssize_t flush_frame_pipe(int fd) {
        const bool more = mixed_.buf < batch_bufs_.size() || mixed_.part < batch_parts_.size();
        ssize_t r = -1;
        if (mixed_.copy.empty()) {
#ifdef SPLICE_F_MOVE
            r = ::splice(frame_pipe_[0], nullptr, fd, nullptr, mixed_.queued,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
#else
            errno = EINVAL;
#endif
            if (r > 0) {
                mixed_.queued -= static_cast<std::size_t>(r);
                return r;
            }
            if (r == 0 || (errno != EINVAL && errno != ENOSYS)) {
                if (r == 0) errno = EPIPE;
                return -1;
            }
            // The socket does not splice: the frame pipe's bytes go through our memory, and
            // later batches are written without it.
            splice_off_ = true;
            if (!read_pipe(frame_pipe_[0], mixed_.queued)) return -1;
        }
        r = send_copy(fd, more);
        if (r > 0) mixed_.queued -= static_cast<std::size_t>(r);
        return r;
    }

    // One system call without the frame pipe.
    ssize_t direct_step(int fd) {
        const std::size_t upto = buffers_upto();
        if (mixed_.buf < upto) {
            std::array<iovec, 64> iov;
            const auto count = gather(iov, upto);
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            const bool more = mixed_.part < batch_parts_.size() || count < upto - mixed_.buf;
            const ssize_t r = ::sendmsg(fd, &msg, send_flags(more));
            if (r > 0) advance_buffers(static_cast<std::size_t>(r));
            return r;
        }
        const auto& part = batch_parts_[mixed_.part];
        const bool more = mixed_.part + 1 < batch_parts_.size() || part.at < batch_bufs_.size();
        ssize_t r = -1;
        errno = EINVAL;  // a part being copied goes on so
        if (mixed_.copy.empty() && !splice_off_) {
#ifdef SPLICE_F_MOVE
            r = ::splice(part.fd, nullptr, fd, nullptr, mixed_.left,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (more ? SPLICE_F_MORE : 0));
#endif
            if (r > 0) {
                advance_part(static_cast<std::size_t>(r));
                return r;
            }
            blame_empty_pipe(r, part.fd);
            if (errno == ENOSYS) errno = EINVAL;
            if (errno == EINVAL) splice_off_ = true;
        }
        if (errno != EINVAL) return -1;
        // This socket does not splice: the part's bytes go through our memory.
        if (mixed_.copy.empty() && !read_pipe(part.fd, mixed_.left)) return -1;
        r = send_copy(fd, more);
        if (r > 0) advance_part(static_cast<std::size_t>(r));
        return r;
    }

    static int send_flags(bool more) {
        int flags = 0;
#ifdef MSG_NOSIGNAL
        flags |= MSG_NOSIGNAL;
#endif
#ifdef MSG_MORE
        if (more) flags |= MSG_MORE;
#endif
        return flags;
    }

    static bool pipe_is_empty(int pipe_fd) {
        int queued = 0;
        return ::ioctl(pipe_fd, FIONREAD, &queued) == 0 && queued <= 0;
    }

    // Reads `n` bytes, which the pipe must hold, into mixed_.copy.
    bool read_pipe(int pipe_fd, std::size_t n) {
        mixed_.copy.resize(n);
        mixed_.copied = 0;
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(pipe_fd, mixed_.copy.data() + got, n - got);
            if (r > 0) {
                got += static_cast<std::size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                if (r == 0 || errno == EAGAIN || errno == EWOULDBLOCK) errno = EPIPE;
                mixed_.copy.clear();
                return false;
            }
        }
        return true;
    }

    // Sends what is left of mixed_.copy.
    ssize_t send_copy(int fd, bool more) {
        const ssize_t r = ::send(fd, mixed_.copy.data() + mixed_.copied,
                                 mixed_.copy.size() - mixed_.copied, send_flags(more));
        if (r > 0) {
            mixed_.copied += static_cast<std::size_t>(r);
            if (mixed_.copied == mixed_.copy.size()) {
                mixed_.copy.clear();
                mixed_.copied = 0;
            }
        }
        return r;
    }

    void write_mixed() {  // on the strand
        const int fd = socket_.native_handle();
        error_code ec;
        if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
        while (!ec && !mixed_done()) {
            if ((mixed_.via_pipe ? frame_pipe_step(fd) : direct_step(fd)) >= 0) continue;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                socket_.async_wait(
                    asio::ip::tcp::socket::wait_write,
                    asio::bind_executor(strand_, [self = shared_from_this()](error_code wait_ec) {
                        if (wait_ec)
                            self->on_written(wait_ec);
                        else
                            self->write_mixed();
                    }));
                return;
            }
            ec = error_code(errno, boost::system::system_category());
        }
        on_written(ec);
    }

    void on_written(error_code ec) {  // on the strand
        std::unique_lock lk(mu_);
        if (ec) terminate(ec);
        collect_due_ = true;
        for (auto& c : batch_credits_) {
            auto& s = *c.s;
            if (c.fin) {
                s.fin_inflight = false;
                if (!ec) s.st.apply(stream_event::fin_sent);
                if (s.close_h)
                    post_completion(std::move(s.close_h),
                                    ec ? error_code(error::session_closed) : error_code{},
                                    std::size_t{0});
                maybe_remove(c.s);
            } else {
                s.inflight -= c.bytes;
                if (!ec) s.write_done += c.bytes;
                finish_write_if_done(s);
                if (s.write_h && s.send_window > 0) make_ready(c.s);
            }
        }
        batch_credits_.clear();
        collect_due_ = false;
        lk.unlock();
        run_due();
        write_next();
    }

    // ---- reader ----

    // The reader is a chain of handlers, not a coroutine, so that an idle session holds only its
    // wait for input; each handler keeps the session alive.
    void start_reading() {
        error_code ec;
        socket_.non_blocking(true, ec);
        wait_readable();
    }

    void wait_readable() {
        socket_.async_wait(asio::ip::tcp::socket::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                               self->on_readable(ec);
                           }));
    }

    void on_readable(error_code ec) {
        try {
            if (ec) {
                take_read(ec, {});
                return;
            }
            const auto bulk = thread_read_buffer();
            const auto n = socket_.read_some(asio::buffer(bulk.data(), bulk.size()), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                wait_readable();
                return;
            }
            if (take_read(ec, {bulk.data(), n})) wait_readable();
        } catch (const std::exception&) {
            std::lock_guard lk(mu_);
            terminate(error::protocol_error, go_away_code::internal_error);
        }
    }

    // Processes one socket read; false when the session is over.
    bool take_read(const error_code& ec, std::span<const std::uint8_t> bytes) {
        std::unique_lock lk(mu_);
        if (ec) {
            terminate(ec);
            return false;
        }
        collect_due_ = true;
        on_bytes(bytes);
        collect_due_ = false;
        const bool going = !ended_;
        lk.unlock();
        run_due();
        return going;
    }

    void protocol_fail() {
        terminate(error::protocol_error, go_away_code::protocol_error);
    }

    // Parses one socket read; reads that got data complete once the whole read is processed, so
    // that one completion carries every frame of that stream in it.
    void on_bytes(std::span<const std::uint8_t> in) {
        while (!ended_) {
            auto ev = parser_.next(in);
            if (!ev) break;
            if (!*ev) {
                protocol_fail();
                break;
            }
            const auto& e = **ev;
            if (e.what == frame_parser::event::kind::header)
                on_header(e.hdr);
            else
                on_payload(e.payload, e.last);
        }
        for (auto& s : filled_) {
            if (s->read_h && s->read_filled > 0) {
                complete_filled(*s);
                after_read(s);
            }
        }
        filled_.clear();
    }

    std::shared_ptr<stream_impl> find(std::uint32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }

    void on_header(const frame_header& h) {
        switch (h.type) {
            case frame_type::ping:
                return on_ping(h);
            case frame_type::go_away:
                return on_go_away(h);
            case frame_type::data:
            case frame_type::window_update:
                break;
        }
        payload_target_.reset();
        auto s = find(h.stream_id);
        if (h.has(flag::syn)) {
            const bool peer_parity = (h.stream_id % 2 == 1) != opts_.client;
            if (s || !peer_parity) return protocol_fail();
            s = accept_inbound(h.stream_id);
        }
        if (!s) return;  // unknown, closed or refused: discard (payload included)
        if (h.has(flag::ack) && !s->acked) {
            s->acked = true;
            one_less_unacked();
            s->st.apply(stream_event::ack_received);
        }
        if (h.type == frame_type::window_update) {
            if (std::uint64_t{s->send_window} + h.length > 0xFFFF'FFFFu) return protocol_fail();
            s->send_window += h.length;
            if (h.length > 0) make_ready(s);
            return apply_close_flags(s, h.flags);
        }
        if (h.length > s->recv_window) return protocol_fail();
        s->recv_window -= h.length;
        if (h.length == 0) return apply_close_flags(s, h.flags);
        payload_target_ = std::move(s);
        payload_flags_ = h.flags;
    }

    void on_payload(std::span<const std::uint8_t> bytes, bool last) {
        auto s = payload_target_;
        if (!s) return;
        if (s->st.can_receive() && s->st.phase != stream_phase::reset) {
            if (s->read_h && s->buf.empty()) {
                const auto n = copy_into(s->read_bufs, bytes, s->read_filled);
                if (s->read_filled == 0 && n > 0) filled_.push_back(s);
                s->read_filled += n;
                bytes = bytes.subspan(n);
                if (s->read_filled == total_size(s->read_bufs)) {
                    complete_filled(*s);
                    after_read(s);
                }
            }
            if (!bytes.empty()) s->buf.append(bytes);
        }
        if (last) {
            payload_target_.reset();
            apply_close_flags(s, payload_flags_);
        }
    }

    void apply_close_flags(const std::shared_ptr<stream_impl>& s, std::uint16_t flags) {
        if (flags & flag::rst) {
            s->st.apply(stream_event::rst_received);
            s->reset_reason = error::stream_reset;
            fail_stream(*s, error::stream_reset);
            s->buf.release();
            maybe_remove(s);
        } else if (flags & flag::fin) {
            if (s->st.apply(stream_event::fin_received)) complete_read_if_waiting(*s);
            maybe_remove(s);
        }
    }

    std::shared_ptr<stream_impl> accept_inbound(std::uint32_t id) {
        if (!admissible() || accept_q_.size() >= opts_.accept_backlog) {
            queue_answer(control_frame(frame_type::window_update, flag::rst, id, 0), false);
            return nullptr;
        }
        queue_answer(control_frame(frame_type::window_update, flag::ack, id, 0), false);
        if (ended_) return nullptr;
        auto s = add_stream(id, false);
        if (accept_h_)
            post_completion(std::move(accept_h_), error_code{}, stream(shared_from_this(), s));
        else
            accept_q_.push_back(s);
        return s;
    }

    void on_ping(const frame_header& h) {
        if (h.has(flag::syn)) {
            queue_answer(control_frame(frame_type::ping, flag::ack, 0, h.length), true);
        } else if (h.has(flag::ack) && ping_outstanding_ && h.length == ping_id_) {
            ping_outstanding_ = false;
            rtt_ns_.store(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - ping_sent_)
                    .count());
        }
    }

    void on_go_away(const frame_header& h) {
        switch (static_cast<go_away_code>(h.length)) {
            case go_away_code::normal:
                return terminate(error::remote_go_away);
            case go_away_code::protocol_error:
                return terminate(error::remote_protocol_error);
            default:
                return terminate(error::remote_internal_error);
        }
    }

    // ---- keep-alive ----

    void send_ping() {
        std::lock_guard lk(mu_);
        if (ended_) return;
        // Once per keep-alive turn, the receive buffers of quiet streams go.
        for (auto& [id, s] : streams_)
            s->buf.trim();
        ++ping_id_;
        ping_outstanding_ = true;
        ping_sent_ = clock::now();
        ctrl_.push_front(control_frame(frame_type::ping, flag::syn, 0, ping_id_));
        kick();
    }

    bool wait_failed() {
        std::lock_guard lk(mu_);
        return ended_;
    }

    // The keep-alive is a chain of timer handlers, not a coroutine, so that an idle session holds
    // no frame for it; each handler keeps the session alive.
    void start_keepalive() {
        send_ping();  // the first answer gives the round trip for window tuning
        if (opts_.keepalive_interval.count() <= 0) return;
        arm_keepalive(true);
    }

    // `check`: the wait for the answer to the last ping (at most the timeout); else the rest of
    // the interval, after which the next ping goes.
    void arm_keepalive(bool check) {
        const auto timeout = std::min(opts_.keepalive_timeout, opts_.keepalive_interval);
        timer_.expires_after(check ? timeout : opts_.keepalive_interval - timeout);
        timer_.async_wait([self = shared_from_this(), check](error_code) {
            if (self->wait_failed()) return;
            if (check) {
                {
                    std::lock_guard lk(self->mu_);
                    if (self->ping_outstanding_) {
                        self->terminate(error::keepalive_timeout);
                        return;
                    }
                }
                self->arm_keepalive(false);
                return;
            }
            self->send_ping();
            self->arm_keepalive(true);
        });
    }

    asio::ip::tcp::socket socket_;
    const options opts_;
    mutable std::mutex mu_;

    std::unordered_map<std::uint32_t, std::shared_ptr<stream_impl>> streams_;
    std::uint32_t next_id_;
    std::size_t unacked_ = 0;
    std::uint64_t granted_ = 0;                         // sum of the target windows of all streams
    std::uint64_t growth_ = 0;                          // the part of it above the initial windows
    std::list<std::shared_ptr<stream_impl>> accept_q_;  // not a deque: empty, it holds nothing
    stream_handler accept_h_;
    std::uint64_t accept_gen_ = 0;
    io_handler open_ready_h_;
    std::uint64_t open_ready_gen_ = 0;
    struct awaiting_ack {
        std::weak_ptr<stream_impl> s;
        clock::time_point due;
    };
    ring_queue<awaiting_ack> awaiting_ack_;  // our streams in the order opened (open_timeout)
    bool ack_timer_armed_ = false;
    std::unique_ptr<asio::steady_timer> ack_timer_;  // made on the first open that needs it
    std::size_t queued_ = 0;  // bytes of stream writes not yet handed to a batch
    std::map<std::uint64_t, end_handler> end_waiters_;
    std::uint64_t end_gen_ = 0;
    bool ended_ = false;
    std::atomic<bool> ended_flag_{false};  // ended_, for a reader without the lock
    error_code reason_;

    // writer
    struct credit {
        std::shared_ptr<stream_impl> s;
        std::size_t bytes;
        bool fin;
    };
    // Rings, not deques: an empty deque holds more than half a KiB.
    ring_queue<header_bytes> ctrl_;
    ring_queue<std::shared_ptr<stream_impl>> ready_;
    bool writing_ = false;
    bool close_after_flush_ = false;
    bool socket_closed_ = false;
    // The headers of the batch being written. The batch's buffers point into it only once it is
    // complete (see build_batch), so that it may grow while the batch is built.
    std::vector<header_bytes> batch_hdrs_;
    std::vector<asio::const_buffer> batch_bufs_;
    std::vector<credit> batch_credits_;
    // Payloads of the batch that wait in pipes: each goes out just before batch_bufs_[at].
    struct pipe_part {
        std::size_t at;
        int fd;
        std::size_t n;
    };
    std::vector<pipe_part> batch_parts_;
    // How far write_mixed has got in the batch.
    struct mixed_progress {
        std::size_t buf = 0;             // the next buffer
        std::size_t offset = 0;          // bytes of it already sent
        std::size_t part = 0;            // the next pipe part
        std::size_t left = 0;            // bytes of it still to send
        bool via_pipe = false;           // through the frame pipe
        std::size_t queued = 0;          // bytes in the frame pipe
        std::vector<std::uint8_t> copy;  // bytes read from a pipe where splice fails
        std::size_t copied = 0;          // of which sent
        void reset() {
            buf = offset = part = left = queued = copied = 0;
            via_pipe = false;
            copy.clear();
        }
    } mixed_;
    bool splice_off_ = false;       // splice failed as unsupported on this socket: copy from now on
    int frame_pipe_[2] = {-1, -1};  // made for the first batch with payloads in pipes
    struct due_completion {
        io_handler h;
        error_code ec;
        std::size_t n;
    };
    std::vector<due_completion> due_;  // kept by complete_io for run_due
    bool collect_due_ = false;

    // reader
    frame_parser parser_;
    std::shared_ptr<stream_impl> payload_target_;
    std::vector<std::shared_ptr<stream_impl>> filled_;  // streams whose read got data
    std::uint16_t payload_flags_ = 0;

    // pings
    std::uint32_t ping_id_ = 0;
    bool ping_outstanding_ = false;
    clock::time_point ping_sent_;
    std::atomic<std::int64_t> rtt_ns_{0};
    asio::steady_timer timer_;
    // Made when a close waits for the flush; a pointer, so that a session without one holds
    // only that.
    std::unique_ptr<asio::steady_timer> close_timer_;
};

asio::any_io_executor session_executor(const std::shared_ptr<session_impl>& se) {
    return se->strand_any_;
}

void start_read(const std::shared_ptr<session_impl>& se, const std::shared_ptr<stream_impl>& st,
                buffer_list<asio::mutable_buffer> b, io_handler h, asio::cancellation_slot slot) {
    se->read(st, b, std::move(h), slot);
}
void start_write(const std::shared_ptr<session_impl>& se, const std::shared_ptr<stream_impl>& st,
                 buffer_list<asio::const_buffer> b, io_handler h, asio::cancellation_slot slot) {
    se->write(st, b, std::move(h), slot);
}
void start_write_from_pipe(const std::shared_ptr<session_impl>& se,
                           const std::shared_ptr<stream_impl>& st, int pipe_fd, std::size_t n,
                           io_handler h, asio::cancellation_slot slot) {
    se->write_from_pipe(st, pipe_fd, n, std::move(h), slot);
}
void start_close_write(const std::shared_ptr<session_impl>& se,
                       const std::shared_ptr<stream_impl>& st, io_handler h,
                       asio::cancellation_slot slot) {
    se->close_write(st, std::move(h), slot);
}
void start_open(const std::shared_ptr<session_impl>& se, stream_handler h) {
    se->open(std::move(h));
}
void start_accept(const std::shared_ptr<session_impl>& se, stream_handler h,
                  asio::cancellation_slot slot) {
    se->accept(std::move(h), slot);
}
void start_wait_end(const std::shared_ptr<session_impl>& se, end_handler h,
                    asio::cancellation_slot slot) {
    se->wait_end(std::move(h), slot);
}
void start_wait_open_ready(const std::shared_ptr<session_impl>& se, io_handler h,
                           asio::cancellation_slot slot) {
    se->wait_open_ready(std::move(h), slot);
}

}  // namespace norvik::yamux::detail

namespace norvik::yamux {

stream::stream(std::shared_ptr<detail::session_impl> session,
               std::shared_ptr<detail::stream_impl> s)
    : session_(std::move(session)), state_(std::move(s)) {}

stream& stream::operator=(stream&& other) noexcept {
    if (this != &other) {
        release();
        session_ = std::move(other.session_);
        state_ = std::move(other.state_);
    }
    return *this;
}

stream::~stream() {
    release();
}

void stream::release() {
    if (session_ && state_) session_->release(state_);
    session_.reset();
    state_.reset();
}

std::uint32_t stream::id() const {
    return state_ ? state_->id : 0;
}

stream::executor_type stream::get_executor() const {
    return session_->strand_any_;
}

void stream::reset() {
    if (session_ && state_) session_->reset(state_);
}

std::size_t stream::write_room() const {
    return session_ && state_ ? session_->write_room(*state_) : 0;
}

session::session(asio::ip::tcp::socket socket, options opts)
    : impl_(std::make_shared<detail::session_impl>(std::move(socket), opts)) {}

session::~session() {
    if (impl_) impl_->close();
}

void session::start() {
    impl_->start();
}
session::executor_type session::get_executor() const {
    return impl_->strand_any_;
}
void session::close() {
    impl_->close();
}
bool session::is_closed() const {
    return impl_->is_closed();
}
error_code session::end_reason() const {
    return impl_->end_reason();
}
std::size_t session::stream_count() const {
    return impl_->stream_count();
}
std::chrono::nanoseconds session::rtt() const {
    return impl_->rtt();
}
std::uint64_t session::granted_window() const {
    return impl_->granted_window();
}

}  // namespace norvik::yamux

#include "norvik/server/data/data.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/protocol/stream.hpp"
#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/data/relay_bounds.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using protocol::Decoded;
using protocol::SignalCodec;
using protocol::SignalError;
using protocol::SignalFrame;
namespace sig = protocol::signalling;

constexpr std::string_view target = "norvik_server::data";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

template <typename... Signatures>
struct BellTraits : asio::experimental::channel_traits<Signatures...> {
    template <typename... NewSignatures>
    struct rebind {
        using other = BellTraits<NewSignatures...>;
    };
    template <typename Element>
    struct container {
        using type = std::list<Element>;
    };
};

// A channel of error codes keeps a run of equal ones as a count, and only a later, different
// one in its container: a list, which holds nothing while empty, not the default deque, which
// holds more than half a KiB. A data connection has two of them for its whole life.
using Bell = asio::experimental::basic_concurrent_channel<asio::any_io_executor, BellTraits<>,
                                                          void(error_code)>;

// "5s", "250ms": the short rendering of a duration in log texts.
std::string short_duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---- open requests -----------------------------------------------------------------------------

namespace {

// What the requester of one stream waits on: filled once, then the bell rings.
struct OpenReply {
    explicit OpenReply(const asio::any_io_executor& executor) : bell(executor, 1) {}
    std::mutex mutex;
    std::optional<yamux::stream> stream;
    std::string error;
    Bell bell;
};

// The session's end of one open request. Dropped unanswered, it tells the requester that the
// session let the request go.
class ReplySlot {
  public:
    explicit ReplySlot(std::shared_ptr<OpenReply> reply) : reply_(std::move(reply)) {}
    ReplySlot(ReplySlot&&) noexcept = default;
    ReplySlot& operator=(ReplySlot&&) noexcept = default;
    ~ReplySlot() {
        if (reply_) fail(std::string(data_connection_dropped_open));
    }

    // A requester that has gone meanwhile leaves the stream to be dropped (reset) with the reply.
    void answer(yamux::stream stream) {
        {
            std::lock_guard lock(reply_->mutex);
            reply_->stream = std::move(stream);
        }
        ring();
    }
    void fail(std::string text) {
        {
            std::lock_guard lock(reply_->mutex);
            reply_->error = std::move(text);
        }
        ring();
    }

  private:
    void ring() {
        auto reply = std::move(reply_);
        reply->bell.try_send(error_code{});
    }
    std::shared_ptr<OpenReply> reply_;
};

}  // namespace

// Senders take one of data_request_capacity tokens before they queue a request and the session
// hands the token back when it takes the request: a full queue makes senders wait, in arrival
// order. The doorbell wakes the session; the close flag makes a close request independent of
// the queue's room.
struct DataRequestQueue::State {
    explicit State(const asio::any_io_executor& executor)
        : doorbell(executor, 1), tokens(executor, data_request_capacity) {
        for (std::size_t i = 0; i < data_request_capacity; ++i)
            tokens.try_send(error_code{});
    }

    std::mutex mutex;
    std::list<ReplySlot> requests;  // lists: an empty deque holds half a KiB
    bool closed = false;
    std::atomic<bool> close_requested{false};
    Bell doorbell;
    Bell tokens;

    void wake() { doorbell.try_send(error_code{}); }

    std::list<ReplySlot> take_requests() {
        std::list<ReplySlot> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(requests);
        }
        for (std::size_t i = 0; i < taken.size(); ++i)
            tokens.try_send(error_code{});
        return taken;
    }

    // The session's end: requests still queued are dropped (their requesters hear so), waiting
    // and later senders find the queue gone.
    void close() {
        std::list<ReplySlot> left;
        {
            std::lock_guard lock(mutex);
            closed = true;
            left.swap(requests);
        }
        tokens.close();
        doorbell.close();
    }
};

DataRequestQueue::DataRequestQueue(const asio::any_io_executor& executor, std::size_t max_streams)
    : state_(std::make_unique<State>(executor)),
      relays_(std::make_shared<RelayRoster>(relay_cap(max_streams), relay_headroom(max_streams))) {}

DataRequestQueue::~DataRequestQueue() = default;

void DataRequestQueue::request_close() {
    state_->close_requested = true;
    state_->wake();
}

bool DataRequestQueue::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

asio::awaitable<Result<yamux::stream>> request_stream(DataSessionSender sender) {
    auto queue = std::dynamic_pointer_cast<DataRequestQueue>(sender);
    sender.reset();
    if (!queue) co_return fail(std::string(data_connection_gone));
    auto& state = queue->state();
    // Not cancelled with the caller: a buffered Asio channel whose only waiter's wait is cancelled
    // refuses every try_send until the next wait begins, so a cancelled wait could cost a token
    // for good. The session hands tokens back as it takes requests, and closing the queue ends
    // the wait.
    auto [token_error] = co_await state.tokens.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), no_throw));
    if (token_error) co_return fail(std::string(data_connection_gone));

    auto executor = co_await asio::this_coro::executor;
    auto reply = std::make_shared<OpenReply>(executor);
    {
        std::lock_guard lock(state.mutex);
        if (state.closed) co_return fail(std::string(data_connection_gone));
        state.requests.emplace_back(reply);
    }
    state.wake();
    queue.reset();

    auto [ring_error] = co_await reply->bell.async_receive(no_throw);
    std::lock_guard lock(reply->mutex);
    if (reply->stream) co_return std::move(*reply->stream);
    if (ring_error) co_return fail(ring_error.message());
    co_return fail(reply->error);
}

asio::awaitable<Result<yamux::stream>> open_stream(DataSessionSender sender,
                                                   std::string_view service) {
    auto header = protocol::encode_stream_target_header(service);
    if (!header)
        co_return std::unexpected(Error(header.error()).context(std::string(header_write_failed)));
    auto stream = co_await request_stream(std::move(sender));
    if (!stream) co_return stream;
    auto [ec, written] = co_await asio::async_write(*stream, asio::buffer(*header), no_throw);
    if (ec) {
        stream->reset();
        co_return std::unexpected(Error(ec.message()).context(std::string(header_write_failed)));
    }
    co_return stream;
}

yamux::options data_connection_yamux_options() {
    yamux::options options;
    options.client = false;
    options.max_streams = 4096;
    options.connection_window = std::uint64_t{1} << 30;  // 4096 streams x 256 KiB
    options.frame_size = 16 * 1024;
    options.memory = &relay_memory();
    options.open_timeout = relay_times().open;
    return options;
}

// ---- the relays of a data connection -----------------------------------------------------------

std::size_t relay_headroom(std::size_t max_streams) {
    return std::max<std::size_t>(1, max_streams / 64);
}

std::size_t relay_cap(std::size_t max_streams) {
    const std::size_t reserved = 1 + relay_headroom(max_streams);
    return max_streams > reserved ? max_streams - reserved : 1;
}

RelayRoster::RelayRoster(std::size_t cap, std::size_t headroom) : cap_(cap), headroom_(headroom) {}

RelayRoster::Place::Place(std::shared_ptr<RelayRoster> roster, std::unique_ptr<Entry> entry)
    : roster_(std::move(roster)), entry_(std::move(entry)) {}

RelayRoster::Place::Place(Place&& other) noexcept
    : roster_(std::move(other.roster_)), entry_(std::move(other.entry_)) {}

RelayRoster::Place::~Place() {
    if (roster_ && entry_) roster_->leave(*entry_);
}

void RelayRoster::Place::linger(yamux::stream& stream) {
    std::lock_guard lock(roster_->mutex_);
    if (entry_->lingering || entry_->displaced) return;
    entry_->stream = &stream;
    entry_->at = roster_->lingering_.insert(roster_->lingering_.end(), entry_.get());
    entry_->lingering = true;
}

void RelayRoster::Place::stop_lingering() {
    std::lock_guard lock(roster_->mutex_);
    if (!entry_->lingering) return;
    roster_->lingering_.erase(entry_->at);
    entry_->lingering = false;
}

void RelayRoster::Place::set_quiet(bool quiet) {
    entry_->quiet.store(quiet, std::memory_order_relaxed);
}

std::optional<RelayRoster::Place> RelayRoster::enter() {
    auto entry = std::make_unique<Entry>();
    std::lock_guard lock(mutex_);
    if (active_ >= cap_) {
        if (active_ + displacing_ >= cap_ + headroom_) return std::nullopt;
        auto victim = std::find_if(lingering_.begin(), lingering_.end(), [](const Entry* e) {
            return e->quiet.load(std::memory_order_relaxed);
        });
        if (victim == lingering_.end()) return std::nullopt;
        Entry& displaced = **victim;
        lingering_.erase(victim);
        displaced.lingering = false;
        displaced.displaced = true;
        --active_;
        ++displacing_;
        // Under the lock: the relay cannot drop its stream meanwhile (it leaves first).
        displaced.stream->reset();
    }
    ++active_;
    return Place(shared_from_this(), std::move(entry));
}

void RelayRoster::leave(Entry& entry) {
    std::function<void()> on_empty;
    {
        std::lock_guard lock(mutex_);
        if (entry.lingering) lingering_.erase(entry.at);
        if (entry.displaced)
            --displacing_;
        else
            --active_;
        if (active_ + displacing_ == 0) on_empty = std::move(on_empty_);
    }
    if (on_empty) on_empty();
}

std::size_t RelayRoster::size() const {
    std::lock_guard lock(mutex_);
    return active_ + displacing_;
}

void RelayRoster::when_empty(std::function<void()> on_empty) {
    {
        std::lock_guard lock(mutex_);
        if (active_ + displacing_ > 0) {
            on_empty_ = std::move(on_empty);
            return;
        }
    }
    on_empty();
}

// ---- signalling stream -------------------------------------------------------------------------

namespace {

// Frames read from the signalling stream. An item, once read, stays in the reader until it is
// taken, so a wait for the next item may lose a race (and be cancelled) without losing a frame.
class SignalReader {
  public:
    struct End {};
    using Item = std::variant<Decoded, SignalError, End>;

    explicit SignalReader(yamux::stream& stream) : stream_(stream) {}

    bool has_item() const { return item_.has_value(); }
    Item take() { return std::exchange(item_, std::nullopt).value(); }

    // Waits until an item is there (or the wait is cancelled: through the task's cancellation,
    // or through `slot` when it is connected).
    asio::awaitable<void> fill(asio::cancellation_slot slot = {}) {
        while (!item_) {
            if (step()) co_return;
            error_code ec;
            std::size_t n = 0;
            if (slot.is_connected()) {
                std::tie(ec, n) = co_await stream_.async_read_some(
                    asio::buffer(buffer_), asio::bind_cancellation_slot(slot, no_throw));
            } else {
                std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(buffer_), no_throw);
            }
            absorb(ec, n);
            if (ec == asio::error::operation_aborted) co_return;
        }
    }

    // Whether an item is there, taking one out of the bytes already read if they hold one.
    bool poll() { return item_ || step(); }

    // One read, for a chain of handlers: `handler()` runs on `executor` once what the read brought
    // (bytes, the end, a failure) is in the reader, or once the read was cancelled through `slot`.
    // The reader must outlive the read.
    template <class Handler>
    void async_read(const asio::any_io_executor& executor, asio::cancellation_slot slot,
                    Handler handler) {
        stream_.async_read_some(
            asio::buffer(buffer_),
            asio::bind_cancellation_slot(
                slot, asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                        error_code ec, std::size_t n) mutable {
                    absorb(ec, n);
                    handler();
                })));
    }

  private:
    // What one read brought; a cancelled read brings nothing.
    void absorb(const error_code& ec, std::size_t n) {
        if (n > 0) codec_.feed(std::span<const std::uint8_t>(buffer_.data(), n));
        if (ec == asio::error::eof)
            ended_ = true;
        else if (ec && ec != asio::error::operation_aborted)
            item_ = SignalError::framing(ec.message());
    }

    // Takes an item out of the bytes already read, if they hold one.
    bool step() {
        auto decoded = ended_ ? codec_.decode_eof() : codec_.decode();
        if (!decoded)
            item_ = decoded.error();
        else if (*decoded)
            item_ = std::move(**decoded);
        else if (ended_)
            item_ = End{};
        return item_.has_value();
    }

    yamux::stream& stream_;
    SignalCodec codec_;
    // Signalling frames are small; the codec gathers a larger one over several reads, each from
    // what the stream already holds. (This buffer lives as long as the connection.)
    std::array<std::uint8_t, 64> buffer_{};
    bool ended_ = false;
    std::optional<Item> item_;
};

std::string debug_rendering(const SignalReader::Item& item) {
    if (const auto* decoded = std::get_if<Decoded>(&item)) return protocol::to_string(*decoded);
    if (const auto* error = std::get_if<SignalError>(&item)) return error->debug();
    return "end of stream";
}

asio::awaitable<bool> write_frame(yamux::stream& stream, const SignalFrame& frame) {
    std::vector<std::uint8_t> bytes;
    if (!SignalCodec::encode(frame, bytes)) co_return false;
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), no_throw);
    co_return !ec;
}

SignalFrame auth_reply(sig::AuthStatus status) {
    return sig::AuthResp{sig::AuthResponse{status}};
}

// Ends our side of the signalling stream and waits, at most `linger`, for the agent's, so that a
// reply already written is not cut off by a reset (a reset stream loses its unread bytes at the
// agent).
asio::awaitable<void> close_signalling(yamux::stream& stream, std::chrono::milliseconds linger) {
    co_await stream.async_close_write(no_throw);
    auto drain = [&stream]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 1024> sink;
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), no_throw);
            if (ec) co_return;
        }
    };
    asio::steady_timer bound(co_await asio::this_coro::executor, linger);
    co_await (drain() || bound.async_wait(no_throw));
}

// Shared by a data session and its login task; both run on the connection's strand.
struct LoginControl {
    bool aborted = false;
    bool logged_in = false;
    std::string agent_id;  // once logged in
    // Why the login or the keep-alive asked the session to end.
    std::string_view close_reason;
    asio::cancellation_signal signal;
    // The keep-alive's read: ended by its ping timer (ping_due set) or by abort.
    asio::cancellation_signal read_wake;
    bool ping_due = false;
    // The connection's place in the data port's budget of connections before login: given back
    // at the login, or when the session ends.
    std::optional<BudgetSlot> slot;

    void log_in() {
        logged_in = true;
        slot.reset();
    }
    void abort() {
        aborted = true;
        slot.reset();
        signal.emit(asio::cancellation_type::all);
        read_wake.emit(asio::cancellation_type::all);
    }
};

struct LoginInput {
    std::string peer;
    std::shared_ptr<DataRequestQueue> queue;
    std::uint64_t run_id = 0;
    DataPlaneContext context;
};

// The signalling stream and its reader, for the login and then the keep-alive.
struct Signalling {
    explicit Signalling(yamux::stream s) : stream(std::move(s)) {}
    Signalling(const Signalling&) = delete;
    Signalling& operator=(const Signalling&) = delete;
    yamux::stream stream;
    SignalReader reader{stream};
};

// Answers ping frames and pings the agent every interval until the stream ends. One read waits at
// a time; the ping timer ends that read when a ping is due. A chain of handlers on the
// connection's executor, not a task, so that an idle connection holds only this state and its
// pending read. The read and the writes hold it; the timer does not, so that an aborted
// keep-alive goes at once.
class KeepAlive : public std::enable_shared_from_this<KeepAlive> {
  public:
    KeepAlive(std::shared_ptr<LoginControl> control, std::shared_ptr<Signalling> signalling,
              std::string agent_id, std::shared_ptr<DataRequestQueue> queue,
              std::chrono::milliseconds interval, const asio::any_io_executor& executor)
        : control_(std::move(control)),
          signalling_(std::move(signalling)),
          agent_id_(std::move(agent_id)),
          queue_(std::move(queue)),
          interval_(interval),
          tick_(executor),
          next_tick_(std::chrono::steady_clock::now() + interval) {}

    void step() {
        auto& reader = signalling_->reader;
        for (;;) {
            if (control_->aborted) return;
            if (control_->ping_due) {
                control_->ping_due = false;
                tick_armed_ = false;
                next_tick_ += interval_;
                return write(sig::Ping{});
            }
            if (!reader.poll()) {
                if (!tick_armed_) arm_tick();
                reader.async_read(tick_.get_executor(), control_->read_wake.slot(),
                                  [self = shared_from_this()] { self->step(); });
                return;
            }
            auto item = reader.take();
            if (std::holds_alternative<SignalReader::End>(item)) return end();
            if (const auto* error = std::get_if<SignalError>(&item)) {
                log::debug(target, "signalling stream error: " + error->message(), "agent_id",
                           agent_id_);
                return end();
            }
            const auto& decoded = std::get<Decoded>(item);
            if (decoded.known() && std::holds_alternative<sig::Ping>(*decoded.frame))
                return write(sig::Pong{});
        }
    }

  private:
    void arm_tick() {
        tick_armed_ = true;
        tick_.expires_at(next_tick_);
        tick_.async_wait([weak = weak_from_this()](const error_code& ec) {
            auto self = weak.lock();
            if (ec || !self) return;
            self->control_->ping_due = true;
            self->control_->read_wake.emit(asio::cancellation_type::all);
        });
    }

    void write(const SignalFrame& frame) {
        out_.clear();
        if (!SignalCodec::encode(frame, out_)) return end();
        asio::async_write(
            signalling_->stream, asio::buffer(out_),
            asio::bind_executor(tick_.get_executor(),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->end();
                                    self->step();
                                }));
    }

    // The stream has ended or failed: so does the connection, unless it is already going.
    void end() {
        if (control_->aborted) return;
        log::info(target, "data connection signalling ended", "agent_id", agent_id_);
        control_->close_reason = "signalling stream ended";
        queue_->request_close();
    }

    std::shared_ptr<LoginControl> control_;
    std::shared_ptr<Signalling> signalling_;
    std::string agent_id_;
    std::shared_ptr<DataRequestQueue> queue_;
    std::chrono::milliseconds interval_;
    asio::steady_timer tick_;  // on the connection's executor, as every step is
    std::chrono::steady_clock::time_point next_tick_;
    bool tick_armed_ = false;
    std::vector<std::uint8_t> out_;  // the frame being written
};

// The login on the signalling stream: the agent's id once it is logged in, else nullopt (after
// the refusal, or aborted). Apart from the keep-alive so that what the login held is gone while
// the connection lasts.
asio::awaitable<std::optional<std::string>> log_in(LoginControl* control, yamux::stream& stream,
                                                   SignalReader& reader, LoginInput& input) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, input.context.auth_timeout);
    auto first = co_await (reader.fill() || timer.async_wait(no_throw));
    if (control->aborted) co_return std::nullopt;
    // A connection whose login failed carries nothing: once the agent has had its reply, it
    // is closed.
    auto close_connection = [&]() -> asio::awaitable<void> {
        co_await close_signalling(stream, input.context.refusal_linger);
        control->close_reason = "not logged in";
        if (!control->aborted) input.queue->request_close();
    };
    if (!reader.has_item()) {
        log::debug(target, "auth frame timed out", "peer", input.peer);
        co_await close_connection();
        co_return std::nullopt;
    }
    (void)first;

    auto item = reader.take();
    const auto* decoded = std::get_if<Decoded>(&item);
    const auto* auth =
        decoded && decoded->known() ? std::get_if<sig::Auth>(&*decoded->frame) : nullptr;
    auto refuse = [&](sig::AuthStatus status) -> asio::awaitable<void> {
        const bool written = co_await write_frame(stream, auth_reply(status));
        if (control->aborted) co_return;
        if (written) {
            co_await close_connection();
        } else {
            control->close_reason = "not logged in";
            input.queue->request_close();
        }
    };
    if (!auth) {
        log::debug(target,
                   "expected auth as the first signalling frame, got " + debug_rendering(item),
                   "peer", input.peer);
        co_await refuse(sig::AuthStatus::bad_session);
        co_return std::nullopt;
    }
    std::vector<std::uint8_t> token = auth->data.session;
    const std::uint32_t max_streams = auth->data.agent_max_streams;

    auto account = co_await live_session_account(*input.context.db, std::move(token));
    if (control->aborted) co_return std::nullopt;
    if (!account) {
        log::warn(target, "session lookup failed: " + account.error().to_string(), "peer",
                  input.peer);
        co_await refuse(sig::AuthStatus::internal);
        co_return std::nullopt;
    }
    if (!*account) {
        log::debug(target, "data connection presented an invalid session", "peer", input.peer);
        co_await refuse(sig::AuthStatus::bad_session);
        co_return std::nullopt;
    }
    const std::string agent_id = agent_id_text(**account);
    Registry& registry = *input.context.registry;
    if (has_data_connection(registry, agent_id)) {
        log::debug(target, "agent already has a data connection, refusing another", "agent_id",
                   agent_id);
        co_await refuse(sig::AuthStatus::too_many_connections);
        co_return std::nullopt;
    }
    if (!co_await write_frame(stream, auth_reply(sig::AuthStatus::ok)) || control->aborted)
        co_return std::nullopt;

    control->log_in();
    control->agent_id = agent_id;
    set_data_connection(registry, agent_id, input.run_id, input.queue);
    log::info(target, "data connection established", "agent_id", agent_id, "peer", input.peer,
              "max_streams", max_streams);
    co_return agent_id;
}

// The login on the signalling stream, then its keep-alive. Aborted by the session at any
// suspension point: it then writes and logs nothing more.
asio::awaitable<void> data_login(std::shared_ptr<LoginControl> control,
                                 std::shared_ptr<Signalling> signalling, LoginInput input) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<std::string> agent_id;
    {
        // The login may wait on the account store, whose threads post the answer back here: until
        // then it counts as a running task, so that a shutdown waits for it before the runtime
        // goes, and a shutdown aborts it like the others.
        ShutdownCloser running(executor, [control] { control->abort(); });
        agent_id = co_await log_in(control.get(), signalling->stream, signalling->reader, input);
    }
    if (!agent_id || control->aborted) co_return;
    // The keep-alive goes on without this task, whose frame then goes.
    std::make_shared<KeepAlive>(control, std::move(signalling), std::move(*agent_id), input.queue,
                                input.context.ping_interval, executor)
        ->step();
}

}  // namespace

// ---- the data session --------------------------------------------------------------------------

namespace {

struct Session {
    Session(tcp::socket socket, std::string peer_text, std::shared_ptr<const DataPlaneContext> ctx,
            BudgetSlot budget_slot, const asio::any_io_executor& executor)
        : slot(std::move(budget_slot)),
          peer(std::move(peer_text)),
          run_id(next_run_id()),
          shared_context(std::move(ctx)),
          context(*shared_context),
          mux(std::move(socket), context.yamux.value_or(data_connection_yamux_options())),
          queue(std::make_shared<DataRequestQueue>(
              executor, context.yamux.value_or(data_connection_yamux_options()).max_streams)),
          deadline(executor) {}
    // Also reached without finish_session when the runtime is torn down with the session still
    // running: the registry must not keep the queue, whose channels belong to the runtime.
    ~Session() { drop_data_connection(*context.registry, run_id); }

    // The connection's place in the budget before login, until its login starts (start_login),
    // which then holds it.
    std::optional<BudgetSlot> slot;
    std::string peer;
    std::uint64_t run_id;
    // One context for every connection of the listener: a copy is larger than the session.
    std::shared_ptr<const DataPlaneContext> shared_context;
    const DataPlaneContext& context;
    yamux::session mux;
    std::shared_ptr<DataRequestQueue> queue;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    asio::steady_timer deadline;  // the signalling stream's, then the login's (watch_deadlines)
    std::list<ReplySlot> pending;
    bool signalling = false;
    bool ending = false;
    bool draining = false;   // shutting down: ends once its relays have
    std::string end_reason;  // the first reason given, logged at the end
    std::shared_ptr<LoginControl> login;
    // The chain of handlers that serves the requests (see pump): what it waits for now.
    bool opening = false;             // an open, whose answer goes to the first pending request
    bool not_ready = false;           // the multiplexer takes no more opens for now
    bool open_ready_waiting = false;  // the wait for it to take one again
    bool doorbell_waiting = false;
    bool finished = false;
    // A shutdown ends the session like a close request.
    std::unique_ptr<ShutdownCloser> closer;

    void end(std::string_view reason) {
        if (!ending) {
            ending = true;
            if (end_reason.empty()) end_reason = reason;
            queue->state().wake();
        }
    }
};

// Why a multiplexer ended, as the end of a data connection is logged.
std::string mux_end_reason(const error_code& reason) {
    using yamux::error;
    if (reason == asio::error::eof) return "agent closed the connection";
    if (reason == asio::error::connection_reset) return "connection reset";
    if (reason == error::remote_go_away) return "agent sent Go Away";
    if (reason == error::remote_protocol_error) return "agent sent Go Away (protocol error)";
    if (reason == error::remote_internal_error) return "agent sent Go Away (internal error)";
    if (reason == error::keepalive_timeout) return "keep-alive expired (no answer to a ping)";
    if (reason == error::protocol_error) return "agent broke the yamux protocol";
    if (reason == error::local_close) return "closed by the server";
    return reason.message();
}

bool is_clean_end(const error_code& reason) {
    return reason == asio::error::eof || reason == yamux::error::remote_go_away ||
           reason == yamux::error::local_close;
}

void start_login(const std::shared_ptr<Session>& session, yamux::stream stream) {
    auto control = std::make_shared<LoginControl>();
    control->slot = std::move(session->slot);
    session->slot.reset();
    session->login = control;
    LoginInput input{session->peer, session->queue, session->run_id, session->context};
    asio::co_spawn(
        session->deadline.get_executor(),
        data_login(control, std::make_shared<Signalling>(std::move(stream)), std::move(input)),
        asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr e) {
            if (e && !control->aborted) log_task_failure(target, "data login", e);
        }));
}

// Ends the session once its multiplexer has ended; logs why unless the end was a clean one.
void end_on_mux_end(Session& session, const error_code& reason) {
    if (!is_clean_end(reason))
        log::debug(target, "yamux error: " + reason.message(), "peer", session.peer);
    session.end(mux_end_reason(reason));
}

// Takes the agent's streams: the first is the signalling stream, a second ends the connection.
// A chain of handlers on the connection's executor, not a task, so that an idle connection holds
// only the pending accept. It holds the session only while a handler runs: the multiplexer keeps
// the pending accept, and a strong reference there would keep the session alive for ever if the
// runtime went down under it.
void take_inbound(const std::shared_ptr<Session>& owner) {
    auto executor = owner->deadline.get_executor();
    owner->mux.async_accept(asio::bind_executor(
        executor, [weak = std::weak_ptr<Session>(owner)](error_code ec, yamux::stream stream) {
            auto session = weak.lock();
            if (!session || session->ending) return;
            if (ec == yamux::error::session_closed) {
                auto ex = session->deadline.get_executor();
                session->mux.async_wait_end(asio::bind_executor(ex, [weak](yamux::session_end end) {
                    if (auto live = weak.lock(); live && !live->ending)
                        end_on_mux_end(*live, end.reason);
                }));
                return;
            }
            if (ec) {
                end_on_mux_end(*session, ec);
                return;
            }
            if (!session->signalling) {
                session->signalling = true;
                start_login(session, std::move(stream));
                take_inbound(session);
                return;
            }
            log::warn(target, "agent opened a second stream; closing data connection", "peer",
                      session->peer);
            session->end("agent opened a second stream");
        }));
}

// The connection's deadlines, both from its start: its signalling stream's, and its login's (a
// connection is for a logged-in agent: one that has not logged in within the bound, which may
// open its stream and answer pings, would still hold a descriptor for ever). One timer watches
// them, with plain handlers, not a task: an idle connection then holds no frame for them. They
// hold the session only while they run (see take_inbound).
void watch_deadlines(const std::shared_ptr<Session>& owner) {
    const auto signalling_at = owner->started + owner->context.signalling_deadline;
    const auto login_at = owner->started + owner->context.login_deadline;
    owner->deadline.expires_at(owner->signalling ? login_at : std::min(signalling_at, login_at));
    owner->deadline.async_wait(
        [weak = std::weak_ptr<Session>(owner), signalling_at, login_at](const error_code& ec) {
            auto session = weak.lock();
            if (ec || !session || session->ending) return;
            auto close = [&](std::string_view missed, std::chrono::milliseconds bound) {
                const std::string what = std::string(missed) + " within " + short_duration(bound);
                log::debug(target, what + ", closing", "peer", session->peer);
                session->end(what);
            };
            const auto now = std::chrono::steady_clock::now();
            if (!session->signalling && now >= signalling_at)
                return close("no signalling stream", session->context.signalling_deadline);
            if (session->login && session->login->logged_in) return;
            if (now >= login_at)
                return close("data connection not logged in", session->context.login_deadline);
            watch_deadlines(session);
        });
}

// Why the session ends: the multiplexer's end when it has ended (the signalling stream's end
// that asks for the close follows from it), else the first reason given, else the login's or
// keep-alive's, else the agent's unregistration (its control connection has gone).
std::string end_reason_of(const Session& session) {
    if (const auto mux_end = session.mux.end_reason();
        mux_end && mux_end != yamux::error::local_close)
        return mux_end_reason(mux_end);
    if (!session.end_reason.empty()) return session.end_reason;
    if (session.login && !session.login->close_reason.empty())
        return std::string(session.login->close_reason);
    return "agent unregistered";
}

void finish_session(Session& session) {
    session.slot.reset();
    const std::string reason = end_reason_of(session);
    std::string agent_id;
    if (session.login) {
        agent_id = session.login->agent_id;
        session.login->abort();
        session.login.reset();
    }
    drop_data_connection(*session.context.registry, session.run_id);
    // The end of an agent's data connection is news (its tunnels stop being served); that of
    // one that never logged in is not.
    if (!agent_id.empty())
        log::info(target, "data connection closed", "agent_id", agent_id, "peer", session.peer,
                  "run_id", session.run_id, "reason", reason);
    else
        log::debug(target, "data connection closed", "peer", session.peer, "run_id", session.run_id,
                   "reason", reason);
    session.deadline.cancel();
    session.pending.clear();
    session.queue->state().close();
    session.mux.close();
}

}  // namespace

namespace {

// The session's work: it hands the waiting requests their streams, in order, and waits for the
// next request, or for the multiplexer to take one more open once too many of our SYNs wait for
// the agent's acknowledgement. A chain of handlers on the connection's executor, not a task, so
// that an idle connection holds only its pending waits; each holds the session, and at most one
// of each kind is pending. An open in flight calls it again when it is answered.
void pump(const std::shared_ptr<Session>& session);

void open_next(const std::shared_ptr<Session>& session) {
    session->opening = true;
    session->mux.async_open(asio::bind_executor(
        session->deadline.get_executor(), [session](error_code ec, yamux::stream stream) {
            session->opening = false;
            if (ec == yamux::error::not_ready) {
                session->not_ready = true;
            } else if (!session->pending.empty()) {
                ReplySlot slot = std::move(session->pending.front());
                session->pending.pop_front();
                if (ec)
                    slot.fail(ec.message());
                else
                    slot.answer(std::move(stream));
            }
            pump(session);
        }));
}

constexpr std::string_view shutdown_reason = "server shutting down";

// A shutdown ends a data connection once the relays on it have ended: they are HTTP exchanges
// given the shutdown's grace to finish (the rest are cut at once). Meanwhile it opens no stream.
void start_draining(const std::shared_ptr<Session>& session) {
    if (session->draining || session->ending) return;
    session->draining = true;
    session->end_reason = shutdown_reason;
    for (auto& slot : session->pending)
        slot.fail(std::string(data_connection_gone));
    session->pending.clear();
    session->queue->relays().when_empty(
        [weak = std::weak_ptr<Session>(session), executor = session->deadline.get_executor()] {
            asio::post(executor, [weak] {
                if (auto live = weak.lock()) live->end(shutdown_reason);
            });
        });
}

bool ends_now(const std::shared_ptr<Session>& session) {
    if (session->ending) return true;
    if (!session->queue->state().close_requested) return false;
    // A close during a shutdown (the agent's control connection goes too) waits for the relays.
    if (!session->draining && shutting_down()) start_draining(session);
    return !session->draining;
}

void pump(const std::shared_ptr<Session>& session) {
    if (session->finished || session->opening) return;
    if (ends_now(session)) {
        session->finished = true;
        finish_session(*session);
        return;
    }
    auto executor = session->deadline.get_executor();
    auto& queue = session->queue->state();
    for (auto& slot : queue.take_requests()) {
        if (session->draining)
            slot.fail(std::string(data_connection_gone));
        else if (session->pending.size() < max_pending_opens)
            session->pending.push_back(std::move(slot));
        else
            slot.fail(std::string(too_many_pending_opens));
    }
    if (!session->pending.empty() && !session->not_ready) return open_next(session);
    if (session->not_ready && !session->open_ready_waiting) {
        session->open_ready_waiting = true;
        session->mux.async_wait_open_ready(
            asio::bind_executor(executor, [session](error_code, std::size_t) {
                // A failure here is the multiplexer's end: the next open reports it.
                session->open_ready_waiting = false;
                session->not_ready = false;
                pump(session);
            }));
    }
    // The two waits are armed apart and never cancelled: a race of the two would cancel the
    // doorbell's wait, after which its channel refuses rings until the next wait begins.
    if (!session->doorbell_waiting) {
        session->doorbell_waiting = true;
        queue.doorbell.async_receive(asio::bind_executor(executor, [session](error_code) {
            session->doorbell_waiting = false;
            pump(session);
        }));
    }
}

}  // namespace

void start_data_session(tcp::socket socket, std::shared_ptr<const DataPlaneContext> context,
                        BudgetSlot slot) {
    auto executor = socket.get_executor();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto remote = socket.remote_endpoint(ignored);
    auto session = std::make_shared<Session>(std::move(socket), endpoint_text(remote),
                                             std::move(context), std::move(slot), executor);
    session->closer =
        std::make_unique<ShutdownCloser>(executor, [weak = std::weak_ptr<Session>(session)] {
            if (auto live = weak.lock()) {
                start_draining(live);
                pump(live);
            }
        });
    session->mux.start();
    take_inbound(session);
    watch_deadlines(session);
    pump(session);
}

asio::awaitable<Result<>> data_plane_server(tcp::acceptor acceptor, DataPlaneContext context) {
    error_code ec;
    auto local = acceptor.local_endpoint(ec);
    if (ec) co_return fail(ec.message());
    log::info(target, "data plane listening (yamux over TCP)", "addr", endpoint_text(local));
    auto shared = std::make_shared<const DataPlaneContext>(std::move(context));
    std::function<void(tcp::socket)> on_accept = [context = std::move(shared)](tcp::socket socket) {
        auto slot = data_login_budget().admit(socket);
        if (!slot) return;
        // On the socket's executor, which runs one handler at a time (see accept_loop).
        asio::dispatch(socket.get_executor(),
                       [socket = std::move(socket), context, slot = std::move(*slot)]() mutable {
                           start_data_session(std::move(socket), context, std::move(slot));
                       });
    };
    co_return co_await accept_loop(acceptor, target, std::move(on_accept));
}

namespace {

// Every interval, the free memory the allocator keeps beyond the bound goes back to the system.
// After a burst of connections (thousands of sessions, buffers and coroutine frames freed at
// once) the allocator would otherwise keep hundreds of megabytes for the process's life.
constexpr auto trim_interval = std::chrono::seconds(10);
constexpr std::size_t kept_free_bytes = 4 << 20;

asio::awaitable<void> return_free_memory() {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        tick.expires_after(trim_interval);
        auto [ec] = co_await tick.async_wait(no_throw);
        if (ec) co_return;
        const auto info = ::mallinfo2();
        if (info.fordblks > kept_free_bytes) ::malloc_trim(0);
    }
}

}  // namespace

asio::awaitable<Result<>> data_plane_server(tcp::acceptor acceptor) {
    spawn_task(acceptor.get_executor(), return_free_memory(), target, "memory return");
    DataPlaneContext context;
    context.db = global_db();
    context.registry = &global_registry();
    co_return co_await data_plane_server(std::move(acceptor), std::move(context));
}

}  // namespace norvik::server

// What the relay server's translation units share: the table of logged-in endpoints with their
// queues, and the connection handlers for each kind of stream.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sodium.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "norvik/protocol/hex.hpp"
#include "norvik/server/core/budget.hpp"
#include "norvik/server/relay/frames.hpp"
#include "norvik/server/relay/relay_server.hpp"

namespace norvik::server::relay {

using udp = asio::ip::udp;

inline constexpr std::string_view target = "norvik_server::relay";

struct EndpointHash {
    std::size_t operator()(const EndpointId& id) const {
        std::size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

using Clock = std::chrono::steady_clock;

// The shape of a token bucket: refilled at a rate per second up to a burst.
struct Rate {
    double ns_per_token = 0;
    double burst_ns = 0;  // the time the burst takes to refill

    static Rate of(double per_second, double burst) {
        double ns = 1e9 / std::max(per_second, 1e-9);
        return {ns, burst * ns};
    }
};

inline std::int64_t ticks(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A token bucket, kept as the moment at which it would be full again, so that taking from it is
// one compare-and-swap and the connections of one source can share one without a lock.
class TokenBucket {
  public:
    // Takes `n` tokens if the bucket holds them.
    bool try_take(const Rate& rate, double n, Clock::time_point now) {
        const std::int64_t at = ticks(now);
        auto full = full_at_.load(std::memory_order_relaxed);
        std::int64_t next;
        do {
            next = std::max(full, at) + static_cast<std::int64_t>(n * rate.ns_per_token);
            if (static_cast<double>(next - at) > rate.burst_ns) return false;
        } while (!full_at_.compare_exchange_weak(full, next, std::memory_order_relaxed));
        return true;
    }

    // Takes `n` tokens whether or not the bucket holds them; returns how long until it holds no
    // debt again (zero when it has none).
    Clock::duration charge(const Rate& rate, double n, Clock::time_point now) {
        const std::int64_t at = ticks(now);
        auto full = full_at_.load(std::memory_order_relaxed);
        std::int64_t next;
        do {
            next = std::max(full, at) + static_cast<std::int64_t>(n * rate.ns_per_token);
        } while (!full_at_.compare_exchange_weak(full, next, std::memory_order_relaxed));
        double owed = static_cast<double>(next - at) - rate.burst_ns;
        return owed > 0 ? std::chrono::nanoseconds(static_cast<std::int64_t>(owed))
                        : Clock::duration::zero();
    }

  private:
    std::atomic<std::int64_t> full_at_{0};
};

// Bytes held against a limit by many threads.
class QueueBudget {
  public:
    QueueBudget() = default;
    explicit QueueBudget(std::size_t limit) : limit_(limit) {}
    void set_limit(std::size_t limit) { limit_ = limit; }

    bool take(std::size_t bytes) {
        auto used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    std::size_t limit_ = 0;
    std::atomic<std::size_t> used_{0};
};

// State per source in a table of fixed size: a source finds its entry by a keyed hash of its
// source_key, so that the table never grows with the sources (a spoofed UDP source costs
// nothing) and no peer can choose whom it shares an entry with.
template <class Entry>
class SourceTable {
  public:
    static constexpr std::size_t size = 4096;

    SourceTable() : entries_(std::make_unique<Entry[]>(size)) {
        randombytes_buf(key_.data(), key_.size());
    }

    Entry& of(const asio::ip::address& address) {
        const auto source = source_key(address);
        std::array<unsigned char, crypto_shorthash_BYTES> hash;
        crypto_shorthash(hash.data(), source.data(), source.size(), key_.data());
        std::uint64_t h;
        std::memcpy(&h, hash.data(), sizeof h);
        return entries_[h % size];
    }

    template <class F>
    void for_each(F f) {
        for (std::size_t i = 0; i < size; ++i)
            f(entries_[i]);
    }

  private:
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key_;
    std::unique_ptr<Entry[]> entries_;
};

// What the endpoints of one source share: their send rate, their share of the relay-wide rate,
// and the bytes queued for them.
struct SourceShare {
    TokenBucket sends;
    TokenBucket share;
    std::atomic<std::int64_t> sent_in{-1};  // the last period in which one of them sent
    QueueBudget queued;
};

// How many sources are sending: those that sent in the current period or in the one before. A
// count per period, in one word with the period's number, so that a period's count starts anew
// without a sweep of the sources.
class SendingSources {
  public:
    static constexpr std::int64_t period = 1'000'000'000;  // ns

    // Notes that `source` sends at `now`; returns how many sources send, itself included.
    std::uint32_t note(SourceShare& source, Clock::time_point now) {
        const auto current = ticks(now) / period;
        if (source.sent_in.load(std::memory_order_relaxed) != current &&
            source.sent_in.exchange(current, std::memory_order_relaxed) != current) {
            auto& slot = counts_[current & 1];
            auto seen = slot.load(std::memory_order_relaxed);
            std::uint64_t next;
            do {
                next = tag(seen) == tag_of(current) ? seen + 1 : (tag_of(current) << 32) | 1;
            } while (!slot.compare_exchange_weak(seen, next, std::memory_order_relaxed));
        }
        return std::max({count_in(current), count_in(current - 1), std::uint32_t{1}});
    }

  private:
    static std::uint64_t tag_of(std::int64_t p) { return static_cast<std::uint32_t>(p); }
    static std::uint64_t tag(std::uint64_t slot) { return slot >> 32; }

    std::uint32_t count_in(std::int64_t p) const {
        auto slot = counts_[p & 1].load(std::memory_order_relaxed);
        return tag(slot) == tag_of(p) ? static_cast<std::uint32_t>(slot) : 0;
    }

    std::array<std::atomic<std::uint64_t>, 2> counts_{};
};

// The frames waiting for one receiver, first in first out. Nothing is allocated while it is
// empty, as most receivers' queues are (a deque allocates a block of its own at once), and what
// a burst grew is given back once it has drained.
class FrameQueue {
  public:
    bool empty() const { return head_ == frames_.size(); }
    std::size_t size() const { return frames_.size() - head_; }
    void push_back(std::vector<std::uint8_t> frame) { frames_.push_back(std::move(frame)); }

    // The first frame; the queue must not be empty.
    std::vector<std::uint8_t> pop() {
        auto frame = std::move(frames_[head_++]);
        if (empty()) {
            clear();
        } else if (head_ >= compact_at && head_ * 2 >= frames_.size()) {
            // A queue that never drains whole keeps only what it still holds.
            frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return frame;
    }

    void clear() {
        frames_.clear();
        head_ = 0;
        if (frames_.capacity() > compact_at) frames_.shrink_to_fit();
    }

  private:
    static constexpr std::size_t compact_at = 16;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::size_t head_ = 0;
};

using Strand = asio::any_io_executor;

// Why the relay ends a logged-in session from outside it.
enum class Ending {
    replaced,  // a newer login of the same endpoint: a close frame says so
    stalled,   // it does not drain: reset at once, as nothing more would reach it
};

// One logged-in endpoint: the frames waiting for it and the wake-up of its writer. Senders on
// other strands push under the mutex; the writer runs on the client's strand.
struct Client {
    Client(Strand s, EndpointId endpoint, const tcp::endpoint& from, const RelayLimits& l,
           QueueBudget& b, QueueBudget& source_budget)
        : strand(s),
          id(endpoint),
          peer(from),
          limits(l),
          budget(b),
          source_queued(source_budget),
          wake(s),
          pace(s) {}

    Strand strand;
    EndpointId id;
    tcp::endpoint peer;
    const RelayLimits& limits;
    QueueBudget& budget;
    QueueBudget& source_queued;
    asio::steady_timer wake;                  // the writer's; used on the strand only
    asio::steady_timer pace;                  // the reader's, while its send rate is spent
    std::function<void(Ending)> end_session;  // runs on the strand

    // What the relay's drain watch reads, from any thread, in ticks of the steady clock (0:
    // none): when the frame being written was handed to the socket, and when a packet was first
    // refused for a full queue since the queue last drained to half its bound.
    std::atomic<std::int64_t> writing_since{0};
    std::atomic<std::int64_t> full_since{0};
    std::atomic<bool> stalled{false};

    std::mutex mutex;
    FrameQueue queue;
    std::size_t queued_bytes = 0;
    bool ended = false;

    // False when the frame is dropped: the queue, its source's share or the relay's budget is
    // full, or the client has gone.
    bool push(std::vector<std::uint8_t> frame, bool& was_empty) {
        std::lock_guard lock(mutex);
        if (ended) return false;
        if (queue.size() >= limits.queue_packets ||
            queued_bytes + frame.size() > limits.queue_bytes) {
            if (full_since.load(std::memory_order_relaxed) == 0)
                full_since.store(ticks(Clock::now()), std::memory_order_relaxed);
            return false;
        }
        if (!source_queued.take(frame.size())) return false;
        if (!budget.take(frame.size())) {
            source_queued.give(frame.size());
            return false;
        }
        was_empty = queue.empty();
        queued_bytes += frame.size();
        queue.push_back(std::move(frame));
        return true;
    }

    std::optional<std::vector<std::uint8_t>> pop() {
        std::lock_guard lock(mutex);
        if (queue.empty()) return std::nullopt;
        auto frame = queue.pop();
        queued_bytes -= frame.size();
        give_back(frame.size());
        if (queue.size() <= limits.queue_packets / 2 && queued_bytes <= limits.queue_bytes / 2)
            full_since.store(0, std::memory_order_relaxed);
        return frame;
    }

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        queue.clear();
        give_back(std::exchange(queued_bytes, 0));
    }

    // True when, at `now`, the client has not drained for `bound`.
    bool stalled_at(std::int64_t now, std::int64_t bound) const {
        auto writing = writing_since.load(std::memory_order_relaxed);
        auto full = full_since.load(std::memory_order_relaxed);
        return (writing != 0 && now - writing >= bound) || (full != 0 && now - full >= bound);
    }

  private:
    void give_back(std::size_t bytes) {
        source_queued.give(bytes);
        budget.give(bytes);
    }
};

// Members are destroyed in reverse order: the listeners first, then the runtime (which destroys
// every suspended connection task), then the tables those tasks leave on their way out.
struct RelayServer::State {
    RelayLimits limits;
    std::optional<TlsSettings> tls;
    std::atomic<std::size_t> connections{0};
    QueueBudget budget;
    // Connections in login, TLS handshakes and logged-in endpoints, each with a share per
    // source.
    ConnectionBudget logins;
    ConnectionBudget handshakes;
    ConnectionBudget endpoints;
    Rate endpoint_sends;
    Rate source_sends;
    Rate relay_sends;
    TokenBucket relay_sent;
    SendingSources sending;
    SourceTable<SourceShare> sources;
    Rate stun_source_rate;
    Rate stun_rate;
    SourceTable<TokenBucket> stun_sources;
    TokenBucket stun_answers;
    std::mutex clients_mutex;
    std::unordered_map<EndpointId, std::shared_ptr<Client>, EndpointHash> clients;

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> http;
    std::optional<tcp::acceptor> https;
    std::optional<udp::socket> quic;
    std::vector<std::thread> threads;

    explicit State(const RelayLimits& l)
        : limits(l),
          budget(l.total_queue_bytes),
          logins(target, "relay connections in login", l.source_divisor, "their cap"),
          handshakes(target, "relay TLS handshakes", l.source_divisor, "their cap"),
          endpoints(target, "relay endpoints", l.source_divisor, "their cap"),
          endpoint_sends(Rate::of(static_cast<double>(l.send_bytes_per_second),
                                  static_cast<double>(l.send_burst_bytes))),
          source_sends(Rate::of(static_cast<double>(l.source_send_bytes_per_second),
                                static_cast<double>(l.source_send_burst_bytes))),
          relay_sends(Rate::of(static_cast<double>(l.relay_send_bytes_per_second),
                               static_cast<double>(l.relay_send_burst_bytes))),
          stun_source_rate(Rate::of(l.stun_answers_per_source, l.stun_answers_per_source)),
          stun_rate(Rate::of(l.stun_answers_per_second, l.stun_answers_per_second)),
          io(static_cast<int>(std::max(1u, l.threads))) {
        logins.set_limit(l.login_connections);
        handshakes.set_limit(l.handshakes);
        endpoints.set_limit(l.max_connections);
        const auto source_queue =
            l.total_queue_bytes / std::max<std::size_t>(l.source_queue_divisor, 1);
        sources.for_each([&](SourceShare& share) { share.queued.set_limit(source_queue); });
    }

    std::shared_ptr<Client> find(const EndpointId& id) {
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(id);
        return found == clients.end() ? nullptr : found->second;
    }

    // The newest login of an endpoint wins; the older connection is told so and closed.
    void enter(const std::shared_ptr<Client>& client) {
        std::shared_ptr<Client> older;
        {
            std::lock_guard lock(clients_mutex);
            auto& slot = clients[client->id];
            older = std::exchange(slot, client);
        }
        if (older) {
            older->end();
            asio::post(older->strand, [older] {
                if (older->end_session) older->end_session(Ending::replaced);
            });
        }
    }

    void leave(const std::shared_ptr<Client>& client) {
        client->end();
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(client->id);
        if (found != clients.end() && found->second == client) clients.erase(found);
    }

    // How long a sender of `source` waits before its next read, having sent `cost` at `now`: not
    // at all while the relay-wide bucket holds tokens; once it is spent, until the source's share
    // of it holds tokens again. The share is the relay-wide rate divided among the sources
    // sending, with a burst of the same length. A packet sent on the share is still taken from
    // the relay-wide bucket, so that the shares together keep it spent while they are all used.
    Clock::duration relay_wait(SourceShare& source, double cost, Clock::time_point now) {
        const auto senders = sending.note(source, now);
        if (relay_sent.charge(relay_sends, cost, now) == Clock::duration::zero())
            return Clock::duration::zero();
        const Rate share{relay_sends.ns_per_token * senders, relay_sends.burst_ns};
        return source.share.charge(share, cost, now);
    }

    void forward(const EndpointId& from, const Packet& packet) {
        auto to = find(packet.peer);
        if (!to) return;
        bool was_empty = false;
        if (!to->push(encode_packet(FrameType::receive, from, packet.payload), was_empty)) return;
        if (was_empty) asio::post(to->strand, [to] { to->wake.cancel(); });
    }
};

using State = RelayServer::State;

// Counts a connection for as long as its task lives.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(State& state) : state_(state) {
        admitted_ = state_.connections.fetch_add(1) < state_.limits.max_connections;
    }
    ~ConnectionSlot() { state_.connections.fetch_sub(1); }
    bool admitted() const { return admitted_; }

  private:
    State& state_;
    bool admitted_;
};

inline std::string endpoint_hex(const EndpointId& id) {
    return protocol::hex_lower(id);
}

// Ends a logged-in client whichever way its task ends, destruction at shutdown included.
struct ClientExit {
    State& state;
    std::shared_ptr<Client> client;
    ~ClientExit() {
        client->end_session = nullptr;
        state.leave(client);
    }
};

// A just-accepted connection's place among the connections in login; none when it was refused
// and closed.
std::optional<BudgetSlot> begin_login(State& state, tcp::socket& socket);

// Closes every logged-in receiver that has not drained for the drain bound, for as long as the
// relay runs.
asio::awaitable<void> watch_receivers(State& state);

// One accepted connection on the plain HTTP listener, and one on the HTTPS listener.
asio::awaitable<void> plain_connection(State& state, tcp::socket socket);
asio::awaitable<void> tls_connection(State& state, tcp::socket socket);

}  // namespace norvik::server::relay

// What the relay server's translation units share: the table of logged-in endpoints with their
// queues, and the connection handlers for each kind of stream.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "norvik/protocol/hex.hpp"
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

// The bytes one endpoint may send: refilled at `rate` per second up to `burst`.
class TokenBucket {
  public:
    TokenBucket(std::uint64_t rate, std::uint64_t burst)
        : rate_(rate),
          burst_(burst),
          tokens_(static_cast<double>(burst)),
          last_(std::chrono::steady_clock::now()) {}

    bool take(std::size_t bytes) {
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + elapsed * rate_);
        if (tokens_ < static_cast<double>(bytes)) return false;
        tokens_ -= static_cast<double>(bytes);
        return true;
    }

  private:
    std::uint64_t rate_;
    std::uint64_t burst_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// The bytes queued for all receivers of one relay, held against a limit.
class QueueBudget {
  public:
    explicit QueueBudget(std::size_t limit) : limit_(limit) {}

    bool take(std::size_t bytes) {
        auto used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

using Strand = asio::any_io_executor;

// One logged-in endpoint: the frames waiting for it and the wake-up of its writer. Senders on
// other strands push under the mutex; the writer runs on the client's strand.
struct Client {
    Client(Strand s, EndpointId endpoint, const RelayLimits& l, QueueBudget& b)
        : strand(s), id(endpoint), limits(l), budget(b), wake(s) {}

    Strand strand;
    EndpointId id;
    const RelayLimits& limits;
    QueueBudget& budget;
    asio::steady_timer wake;      // used on the strand only
    std::function<void()> close;  // runs on the strand

    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> queue;
    std::size_t queued_bytes = 0;
    bool ended = false;

    // False when the frame is dropped: the queue or the relay's budget is full, or the client
    // has gone.
    bool push(std::vector<std::uint8_t> frame, bool& was_empty) {
        std::lock_guard lock(mutex);
        if (ended || queue.size() >= limits.queue_packets ||
            queued_bytes + frame.size() > limits.queue_bytes || !budget.take(frame.size()))
            return false;
        was_empty = queue.empty();
        queued_bytes += frame.size();
        queue.push_back(std::move(frame));
        return true;
    }

    std::optional<std::vector<std::uint8_t>> pop() {
        std::lock_guard lock(mutex);
        if (queue.empty()) return std::nullopt;
        auto frame = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= frame.size();
        budget.give(frame.size());
        return frame;
    }

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        queue.clear();
        budget.give(std::exchange(queued_bytes, 0));
    }
};

// Members are destroyed in reverse order: the listeners first, then the runtime (which destroys
// every suspended connection task), then the tables those tasks leave on their way out.
struct RelayServer::State {
    RelayLimits limits;
    std::optional<TlsSettings> tls;
    std::atomic<std::size_t> connections{0};
    QueueBudget budget;
    std::mutex clients_mutex;
    std::unordered_map<EndpointId, std::shared_ptr<Client>, EndpointHash> clients;

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> http;
    std::optional<tcp::acceptor> https;
    std::optional<udp::socket> quic;
    std::vector<std::thread> threads;

    explicit State(const RelayLimits& l)
        : limits(l), budget(l.total_queue_bytes), io(static_cast<int>(std::max(1u, l.threads))) {}

    std::shared_ptr<Client> find(const EndpointId& id) {
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(id);
        return found == clients.end() ? nullptr : found->second;
    }

    // The newest login of an endpoint wins; the older connection is closed.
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
                if (older->close) older->close();
            });
        }
    }

    void leave(const std::shared_ptr<Client>& client) {
        client->end();
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(client->id);
        if (found != clients.end() && found->second == client) clients.erase(found);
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
        client->close = nullptr;
        state.leave(client);
    }
};

// One accepted connection on the plain HTTP listener, and one on the HTTPS listener.
asio::awaitable<void> plain_connection(State& state, tcp::socket socket);
asio::awaitable<void> tls_connection(State& state, tcp::socket socket);

}  // namespace norvik::server::relay

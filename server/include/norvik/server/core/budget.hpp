// Descriptors of the process. Every listener a stranger reaches takes its connections from a
// budget of its own: the public ingress and the TCP tunnels, the control port and the data port
// before their login, the embedded relay. No kind can then starve another, and together they
// leave a reserve for logged-in agents' connections, the store's files and the listeners. Within
// a budget one source (an IPv4 address, an IPv6 /64) holds at most a share, so that one host
// cannot starve the others. A connection past its budget or its source's share is closed as soon
// as it is accepted.
//
// The serve path sets the budgets once its event loops, store and listeners are open; the
// listeners take a slot for each connection they accept and hold it for as long as it lives.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace norvik::server {

// Raises the soft open-file limit to the hard one (where the hard one is unlimited, to the
// kernel's own bound). Returns the limit in force.
std::size_t raise_descriptor_limit();

// What is kept back for logged-in agents, the store and the listeners when the process may open
// `limit` descriptors: a quarter, at least 32 and at most 1024.
std::size_t descriptor_reserve(std::size_t limit);

// Descriptors this process has open now; 0 where the system does not list them.
std::size_t descriptors_open();

// The key of a source within a budget: an IPv4 address (also when mapped into IPv6), or the first
// 64 bits of an IPv6 address, which one host is commonly given whole.
using SourceKey = std::array<unsigned char, 16>;
SourceKey source_key(const boost::asio::ip::address& address);

class ConnectionBudget;

// A connection's place in a budget and in its source's share, handed back when it is dropped or
// released (a connection that logs in leaves its pre-login budget).
class BudgetSlot {
  public:
    BudgetSlot(BudgetSlot&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          count_(std::exchange(other.count_, 0)),
          source_(other.source_),
          has_source_(std::exchange(other.has_source_, false)) {}
    BudgetSlot& operator=(BudgetSlot&& other) noexcept;
    BudgetSlot(const BudgetSlot&) = delete;
    BudgetSlot& operator=(const BudgetSlot&) = delete;
    ~BudgetSlot() { release(); }

    void release() noexcept;

  private:
    friend class ConnectionBudget;
    BudgetSlot(ConnectionBudget* budget, std::size_t count, const SourceKey* source)
        : budget_(budget), count_(count), has_source_(source != nullptr) {
        if (source) source_ = *source;
    }

    ConnectionBudget* budget_;
    std::size_t count_;
    SourceKey source_{};
    bool has_source_;
};

class ConnectionBudget {
  public:
    // `target` and `what` make the log lines ("<what> over <bound>; refusing new ones", the bound
    // being the descriptor budget unless it is a cap of another kind); one source holds at most
    // `1 / source_divisor` of the limit, but at least a few connections (8, or the whole limit
    // when it is smaller).
    ConnectionBudget(std::string_view target, std::string_view what, std::size_t source_divisor,
                     std::string_view bound = "the descriptor budget");
    ConnectionBudget(const ConnectionBudget&) = delete;
    ConnectionBudget& operator=(const ConnectionBudget&) = delete;

    // Before the first call the limit is the whole budget of the current soft limit.
    void set_limit(std::size_t limit);
    std::size_t limit() const;
    // The most one source may hold.
    std::size_t source_limit() const;
    std::size_t open() const { return open_.load(); }
    std::size_t open_from(const boost::asio::ip::address& source) const;

    // A slot for a connection from `source`, or none when the budget or the source's share is
    // spent. The first refusal of a burst is logged at warn, once for the budget ("count" = the
    // limit) and once for each source over its share ("peer", "count" = the share); a burst ends
    // once the open connections fall back under nine tenths of the bound.
    std::optional<BudgetSlot> take(const boost::asio::ip::address& source);

    // A slot for a connection just accepted on `socket`, from its peer's address; when refused,
    // or when the peer is gone already, the socket is shed (see shed_connection) and none is
    // returned.
    std::optional<BudgetSlot> admit(boost::asio::ip::tcp::socket& socket);

    // `n` descriptors that a connection opens beside its socket, such as a relay's pipe; none,
    // quietly, once these and the connections would fill more than half the budget, so that they
    // never crowd connections out. The caller then does without.
    std::optional<BudgetSlot> take_extra(std::size_t n);

  private:
    friend class BudgetSlot;
    struct Source {
        std::size_t open = 0;
        bool shedding = false;
    };
    struct SourceKeyHash {
        std::size_t operator()(const SourceKey& key) const noexcept;
    };
    struct Shard {
        std::mutex mutex;
        std::unordered_map<SourceKey, Source, SourceKeyHash> sources;
    };
    static constexpr std::size_t shard_count = 16;

    Shard& shard_of(const SourceKey& key) const;
    bool take_from_source(const SourceKey& key, const boost::asio::ip::address& source);
    void give_back(std::size_t count, const SourceKey* source) noexcept;

    std::string target_;
    std::string what_;
    std::string bound_;
    std::size_t source_divisor_;
    std::atomic<std::size_t> limit_{0};  // 0: not set yet
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> shedding_{false};
    std::unique_ptr<Shard[]> shards_;
};

// The process's budgets.
ConnectionBudget& public_budget();         // the public ingress and the TCP tunnels
ConnectionBudget& control_login_budget();  // control connections before their login
ConnectionBudget& data_login_budget();     // data connections before their login
ConnectionBudget& relay_budget();          // the embedded relay's connections

// Splits what a process that may open `limit` descriptors has left, past the reserve and the
// descriptors open now (the runtime's event loops, the store, listeners), between the budgets;
// call it once those are set up. Without an embedded relay its share goes to the public one.
void set_descriptor_budgets(std::size_t limit, bool relay_runs);

// Closes a connection refused for want of a slot at once, with a reset: nothing is read or
// written, and the descriptor is free again without a wait.
template <class Socket>
void shed_connection(Socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace norvik::server

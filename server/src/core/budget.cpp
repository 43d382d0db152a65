#include "norvik/server/core/budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "norvik/server/core/log.hpp"

namespace norvik::server {
namespace {

std::size_t soft_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1 << 20;
    return static_cast<std::size_t>(r.rlim_cur);
}

std::size_t budget_for(std::size_t limit) {
    const std::size_t reserve = descriptor_reserve(limit);
    return limit > reserve ? limit - reserve : 0;
}

// The most a process may open when its hard limit says "unlimited".
rlim_t kernel_bound() {
    std::ifstream in("/proc/sys/fs/nr_open");
    rlim_t n = 0;
    if (in >> n && n > 0) return n;
    return 1 << 20;
}

// A source is back under its share, or the budget under its limit, once it holds less than nine
// tenths of it: the next refusal is logged as a new burst.
bool below_burst_end(std::size_t open, std::size_t bound) {
    return open < bound / 10 * 9;
}

// How the budgets split what the reserve leaves, in eighths: the public connections take the
// most, as they are the server's work; the control and data ports' logins are short and few,
// and an eighth each keeps room for many agents logging in at once.
struct Shares {
    std::size_t public_, control, data, relay;
};
constexpr Shares with_relay{4, 1, 1, 2};
constexpr Shares without_relay{6, 1, 1, 0};

// A source's share is never smaller than this (nor larger than the whole budget). At a small
// limit the fraction alone rounds down to one or two connections: a browser's few parallel
// connections, or the keep-alive connection of a dashboard or a probe, would then lock its own
// host's agents out of the control port.
constexpr std::size_t min_source_share = 8;

}  // namespace

std::size_t descriptor_reserve(std::size_t limit) {
    return std::clamp<std::size_t>(limit / 4, 32, 1024);
}

std::size_t raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        const rlim_t wanted = r.rlim_max == RLIM_INFINITY ? kernel_bound() : r.rlim_max;
        if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur < wanted) {
            rlimit raised{wanted, r.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
                log::debug("norvik_server::serve", "cannot raise the open-file limit", "count",
                           wanted);
        }
    }
    return soft_limit();
}

std::size_t descriptors_open() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? 0 : count;
}

SourceKey source_key(const boost::asio::ip::address& address) {
    SourceKey key{};
    if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(key.data(), bytes.data(), 8);
        key[15] = 6;  // apart from every IPv4 key
        return key;
    }
    const auto v4 = address.is_v4() ? address.to_v4()
                                    : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                                       address.to_v6());
    const auto bytes = v4.to_bytes();
    std::memcpy(key.data(), bytes.data(), 4);
    key[15] = 4;
    return key;
}

BudgetSlot& BudgetSlot::operator=(BudgetSlot&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        count_ = std::exchange(other.count_, 0);
        source_ = other.source_;
        has_source_ = std::exchange(other.has_source_, false);
    }
    return *this;
}

void BudgetSlot::release() noexcept {
    if (!budget_ || count_ == 0) return;
    budget_->give_back(count_, has_source_ ? &source_ : nullptr);
    budget_ = nullptr;
    count_ = 0;
    has_source_ = false;
}

std::size_t ConnectionBudget::SourceKeyHash::operator()(const SourceKey& key) const noexcept {
    // FNV-1a: the keys are addresses, which a peer chooses only within its own network.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : key)
        h = (h ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(h);
}

ConnectionBudget::ConnectionBudget(std::string_view target, std::string_view what,
                                   std::size_t source_divisor, std::string_view bound)
    : target_(target),
      what_(what),
      bound_(bound),
      source_divisor_(std::max<std::size_t>(source_divisor, 1)),
      shards_(std::make_unique<Shard[]>(shard_count)) {}

void ConnectionBudget::set_limit(std::size_t limit) {
    limit_ = std::max<std::size_t>(limit, 1);
}

std::size_t ConnectionBudget::limit() const {
    std::size_t limit = limit_.load();
    if (limit != 0) return limit;
    return std::max<std::size_t>(budget_for(soft_limit()), 1);
}

std::size_t ConnectionBudget::source_limit() const {
    const std::size_t bound = limit();
    return std::min(bound, std::max(bound / source_divisor_, min_source_share));
}

ConnectionBudget::Shard& ConnectionBudget::shard_of(const SourceKey& key) const {
    return shards_[SourceKeyHash{}(key) % shard_count];
}

std::size_t ConnectionBudget::open_from(const boost::asio::ip::address& source) const {
    const auto key = source_key(source);
    auto& shard = shard_of(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.sources.find(key);
    return it == shard.sources.end() ? 0 : it->second.open;
}

bool ConnectionBudget::take_from_source(const SourceKey& key,
                                        const boost::asio::ip::address& source) {
    const std::size_t bound = source_limit();
    auto& shard = shard_of(key);
    bool log_refusal = false;
    {
        std::lock_guard lock(shard.mutex);
        auto& entry = shard.sources[key];
        if (entry.open < bound) {
            ++entry.open;
            return true;
        }
        log_refusal = !std::exchange(entry.shedding, true);
    }
    if (log_refusal)
        log::warn(target_, what_ + " from one source over its share; refusing new ones", "peer",
                  source.to_string(), "count", bound);
    return false;
}

std::optional<BudgetSlot> ConnectionBudget::take(const boost::asio::ip::address& source) {
    const std::size_t bound = limit();
    std::size_t open = open_.load();
    do {
        if (open >= bound) {
            if (!shedding_.exchange(true))
                log::warn(target_, what_ + " over " + bound_ + "; refusing new ones", "count",
                          bound);
            return std::nullopt;
        }
    } while (!open_.compare_exchange_weak(open, open + 1));
    const auto key = source_key(source);
    if (!take_from_source(key, source)) {
        give_back(1, nullptr);
        return std::nullopt;
    }
    return BudgetSlot(this, 1, &key);
}

std::optional<BudgetSlot> ConnectionBudget::admit(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    std::optional<BudgetSlot> slot;
    if (!ec) slot = take(peer.address());
    if (!slot) shed_connection(socket);
    return slot;
}

std::optional<BudgetSlot> ConnectionBudget::take_extra(std::size_t n) {
    const std::size_t bound = limit() / 2;
    std::size_t open = open_.load();
    do {
        if (open + n > bound) return std::nullopt;
    } while (!open_.compare_exchange_weak(open, open + n));
    return BudgetSlot(this, n, nullptr);
}

void ConnectionBudget::give_back(std::size_t count, const SourceKey* source) noexcept {
    if (source) {
        auto& shard = shard_of(*source);
        std::lock_guard lock(shard.mutex);
        auto it = shard.sources.find(*source);
        if (it != shard.sources.end()) {
            if (--it->second.open == 0)
                shard.sources.erase(it);
            else if (it->second.shedding && below_burst_end(it->second.open, source_limit()))
                it->second.shedding = false;
        }
    }
    const std::size_t left = open_.fetch_sub(count) - count;
    if (shedding_.load(std::memory_order_relaxed) && below_burst_end(left, limit()))
        shedding_ = false;
}

// One source holds an eighth of each budget: a budget is spent only once eight hosts hold all
// they may, and an eighth is still far more than one host's fair use. At the usual limits that
// is thousands of public connections and hundreds of logins at once; at 1,024 descriptors, about
// 11 of each port's logins, 22 relay connections and 44 to 66 public connections (with the relay
// or without), which floods of each kind from one host, with a well-behaved host logging in and
// served meanwhile, showed to be enough.
ConnectionBudget& public_budget() {
    static ConnectionBudget budget("norvik_server::ingress", "public connections", 8);
    return budget;
}

ConnectionBudget& control_login_budget() {
    static ConnectionBudget budget("norvik_server::control", "control connections before login", 8);
    return budget;
}

ConnectionBudget& data_login_budget() {
    static ConnectionBudget budget("norvik_server::data", "data connections before login", 8);
    return budget;
}

ConnectionBudget& relay_budget() {
    static ConnectionBudget budget("norvik_server::relay", "relay connections", 8);
    return budget;
}

void set_descriptor_budgets(std::size_t limit, bool relay_runs) {
    const std::size_t budget = budget_for(limit);
    const std::size_t in_use = descriptors_open();
    const std::size_t left = budget > in_use ? budget - in_use : 0;
    const Shares& shares = relay_runs ? with_relay : without_relay;
    public_budget().set_limit(left / 8 * shares.public_);
    control_login_budget().set_limit(left / 8 * shares.control);
    data_login_budget().set_limit(left / 8 * shares.data);
    relay_budget().set_limit(left / 8 * shares.relay);
}

}  // namespace norvik::server

#include "norvik/server/data/budget.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "norvik/server/core/log.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::ingress";

std::atomic<std::size_t> limit_{0};  // 0: not set yet
std::atomic<std::size_t> open_{0};
std::atomic<bool> shedding_{false};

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

// Descriptors this process has open now; 0 where the system does not list them.
std::size_t descriptors_open() {
    std::error_code ec;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++count;
    return ec ? 0 : count;
}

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
                log::debug(target, "cannot raise the open-file limit", "count", wanted);
        }
    }
    return soft_limit();
}

void set_public_budget(std::size_t limit) {
    const std::size_t budget = budget_for(limit);
    const std::size_t in_use = descriptors_open();
    set_public_connection_limit(budget > in_use ? budget - in_use : 0);
}

std::size_t public_connection_limit() {
    std::size_t limit = limit_.load();
    if (limit == 0) {
        std::size_t fresh = budget_for(soft_limit());
        limit_.compare_exchange_strong(limit, fresh);
        limit = limit_.load();
    }
    return limit;
}

void set_public_connection_limit(std::size_t limit) {
    limit_ = std::max<std::size_t>(limit, 1);
}

std::size_t public_connections_open() {
    return open_.load();
}

PublicSlot::~PublicSlot() {
    if (count_ == 0) return;
    const std::size_t left = open_.fetch_sub(count_) - count_;
    if (shedding_.load(std::memory_order_relaxed) && left < public_connection_limit() / 10 * 9)
        shedding_ = false;
}

std::optional<PublicSlot> take_public_slot() {
    const std::size_t limit = public_connection_limit();
    std::size_t open = open_.load();
    do {
        if (open >= limit) {
            if (!shedding_.exchange(true))
                log::warn(target,
                          "public connections over the descriptor budget; refusing new ones",
                          "count", limit);
            return std::nullopt;
        }
    } while (!open_.compare_exchange_weak(open, open + 1));
    return PublicSlot(1);
}

std::optional<PublicSlot> take_extra_descriptors(std::size_t n) {
    const std::size_t bound = public_connection_limit() / 2;
    std::size_t open = open_.load();
    do {
        if (open + n > bound) return std::nullopt;
    } while (!open_.compare_exchange_weak(open, open + n));
    return PublicSlot(n);
}

}  // namespace norvik::server

#include "norvik/server/data/relay_bounds.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "norvik/server/core/log.hpp"

namespace norvik::server {

void RelayMemory::charge(std::size_t bytes) noexcept {
    used_.fetch_add(bytes, std::memory_order_relaxed);
}

bool RelayMemory::try_charge(std::size_t bytes) noexcept {
    const std::size_t bound = limit();
    std::size_t now = used_.load(std::memory_order_relaxed);
    do {
        if (now > bound || bytes > bound - now) return false;
    } while (!used_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void RelayMemory::release(std::size_t bytes) noexcept {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool RelayMemory::over() const noexcept {
    return used() > limit();
}

std::size_t default_relay_memory_limit() {
    constexpr std::size_t most = std::size_t{512} << 20;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return most;
    return std::min(most,
                    static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4);
}

// Never destroyed: streams and relays may still give memory back while the process exits.
RelayMemory& relay_memory() {
    static auto* memory = new RelayMemory(default_relay_memory_limit());
    return *memory;
}

}  // namespace norvik::server

namespace norvik::server {

std::optional<RelayTimes> parse_relay_times(std::string_view text) {
    RelayTimes times;
    for (bool more = !text.empty(); more;) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        more = comma != std::string_view::npos;
        if (more) text.remove_prefix(comma + 1);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const auto name = item.substr(0, equals);
        const auto digits = item.substr(equals + 1);
        long long ms = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (ec != std::errc() || end != digits.data() + digits.size() || ms <= 0)
            return std::nullopt;
        std::chrono::milliseconds* bound = name == "open"          ? &times.open
                                           : name == "half_closed" ? &times.half_closed
                                           : name == "http_idle"   ? &times.http_idle
                                           : name == "keepalive"   ? &times.keepalive
                                                                   : nullptr;
        if (!bound) return std::nullopt;
        *bound = std::chrono::milliseconds(ms);
    }
    return times;
}

const RelayTimes& relay_times() {
    static const RelayTimes times = [] {
        const char* knob = std::getenv(relay_times_env);
        if (!knob) return RelayTimes{};
        if (auto parsed = parse_relay_times(knob)) return *parsed;
        log::warn("norvik_server::ingress", std::string(relay_times_env) + " ignored", "value",
                  std::string_view(knob));
        return RelayTimes{};
    }();
    return times;
}

}  // namespace norvik::server

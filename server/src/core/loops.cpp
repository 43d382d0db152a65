#include "norvik/server/core/loops.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace norvik::server {
namespace {

// Makes the loop's reactor (its epoll, wake-up and timer descriptors) now. Asio makes it for the
// first socket or timer of the loop otherwise, which may be the socket of an accept while the
// process has no descriptor left: it would then throw out of the accept, where nothing handles it.
void make_reactor(asio::io_context& io) {
    try {
        asio::steady_timer first(io);
    } catch (const boost::system::system_error& e) {
        throw std::system_error(e.code(), "cannot make an event loop's reactor");
    }
}

}  // namespace

EventLoops::EventLoops(std::size_t count) {
    count = std::max<std::size_t>(1, count);
    loops_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        make_reactor(loops_.back()->io);
    }
    try {
        for (auto& loop : loops_)
            loop->thread = std::thread([io = &loop->io] { io->run(); });
    } catch (...) {
        stop();
        throw;
    }
}

EventLoops::~EventLoops() {
    stop();
}

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->io.stop();
    }
    for (auto& loop : loops_)
        if (loop->thread.joinable()) loop->thread.join();
}

asio::any_io_executor EventLoops::next() {
    const auto index = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[index]->io.get_executor();
}

std::optional<LoopSeat> EventLoops::take_seat(const asio::any_io_executor& executor,
                                              std::size_t limit) {
    auto* context = &asio::query(executor, asio::execution::context);
    for (auto& loop : loops_) {
        if (static_cast<asio::execution_context*>(&loop->io) != context) continue;
        auto taken = loop->seats.load(std::memory_order_relaxed);
        do {
            if (taken >= limit) return std::nullopt;
        } while (!loop->seats.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
        return LoopSeat(&loop->seats);
    }
    return std::nullopt;
}

std::size_t default_loop_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::atomic<EventLoops*> installed_loops{nullptr};
}

void set_event_loops(EventLoops* loops) {
    installed_loops.store(loops, std::memory_order_release);
}

asio::any_io_executor next_loop_executor(const asio::any_io_executor& fallback) {
    auto* loops = installed_loops.load(std::memory_order_acquire);
    return loops ? loops->next() : fallback;
}

std::optional<LoopSeat> take_relay_seat(const asio::any_io_executor& executor) {
    auto* loops = installed_loops.load(std::memory_order_acquire);
    if (!loops) return LoopSeat();
    return loops->take_seat(executor, relay_seats_per_loop);
}

asio::any_io_executor connection_executor(const asio::any_io_executor& fallback) {
    auto* loops = installed_loops.load(std::memory_order_acquire);
    if (loops) return loops->next();
    return asio::make_strand(fallback);
}

}  // namespace norvik::server

// The server's event loops: one io_context per thread, each run by that thread alone. Accepted
// connections are handed out to the loops in turn, and a relayed public connection may move to
// the loop of the agent's data connection (while that loop has a relay seat free), so that the
// bytes of that relay never change threads: a hand-off inside one loop is a queue push, one
// between threads a wake-up and a lock.
//
// The serve path installs its loops with set_event_loops before any listener starts; without
// them (tests) next_loop_executor gives back the executor it is passed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace norvik::server {

namespace asio = boost::asio;

// A relay's place on the loop of its data connection, held for as long as the relay runs there.
class LoopSeat {
  public:
    LoopSeat() = default;
    explicit LoopSeat(std::atomic<std::size_t>* count) : count_(count) {}
    LoopSeat(LoopSeat&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    LoopSeat& operator=(LoopSeat&& other) noexcept {
        if (this != &other) {
            release();
            count_ = std::exchange(other.count_, nullptr);
        }
        return *this;
    }
    ~LoopSeat() { release(); }

  private:
    void release() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
        count_ = nullptr;
    }
    std::atomic<std::size_t>* count_ = nullptr;
};

class EventLoops {
  public:
    // Starts `count` loops (at least one), each on a thread of its own and with its reactor made
    // (see make_reactor in loops.cpp). Throws std::system_error when a reactor cannot be made or
    // a thread cannot be started, after stopping the loops that were.
    explicit EventLoops(std::size_t count);
    // Stops every loop and joins its thread.
    ~EventLoops();
    // The same, keeping the loops and what is queued in them; a second call does nothing.
    void stop();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    asio::io_context& loop(std::size_t index) { return loops_[index]->io; }
    // The loops in turn, from any thread.
    asio::any_io_executor next();
    // A seat on the loop that runs `executor`, unless that loop already seats `limit` (or the
    // executor is on none of these loops).
    std::optional<LoopSeat> take_seat(const asio::any_io_executor& executor, std::size_t limit);

  private:
    struct Loop {
        Loop() : io(1), work(io.get_executor()) {}
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::thread thread;
        std::atomic<std::size_t> seats{0};
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> turn_{0};
};

// The number of loops the serve path starts: one per logical processor.
std::size_t default_loop_count();

// Installs the loops that next_loop_executor hands out (nullptr: none). The loops must outlive
// every later call.
void set_event_loops(EventLoops* loops);

// Relays that run on one loop beside its data connections at most. A relay there hands its
// chunks to the multiplexer without a thread switch (the cheapest path, and the fastest for a
// few bulk transfers); further relays copy on the loop that accepted them, so that the many
// connections of one busy agent spread over the threads.
inline constexpr std::size_t relay_seats_per_loop = 16;

// A seat on the installed loop of `executor` (see EventLoops::take_seat); without installed
// loops always one (that counts nothing).
std::optional<LoopSeat> take_relay_seat(const asio::any_io_executor& executor);

// An executor of the next installed loop, or `fallback` when no loops are installed.
asio::any_io_executor next_loop_executor(const asio::any_io_executor& fallback);

// The executor of a new connection: the next installed loop, which needs no strand as one thread
// runs it, or a new strand of `fallback` when no loops are installed.
asio::any_io_executor connection_executor(const asio::any_io_executor& fallback);

}  // namespace norvik::server

// The server's event loops: one io_context per thread, each run by that thread alone. Accepted
// connections are handed out to the loops in turn, and a relayed public connection moves to the
// loop of the agent's data connection, so that the bytes of one relay never change threads: a
// hand-off inside one loop is a queue push, one between threads a wake-up and a lock.
//
// The serve path installs its loops with set_event_loops before any listener starts; without
// them (tests) next_loop_executor gives back the executor it is passed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace norvik::server {

namespace asio = boost::asio;

class EventLoops {
  public:
    // Starts `count` loops (at least one), each on a thread of its own.
    explicit EventLoops(std::size_t count);
    // Stops every loop and joins its thread.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    asio::io_context& loop(std::size_t index) { return loops_[index]->io; }
    // The loops in turn, from any thread.
    asio::any_io_executor next();

  private:
    struct Loop {
        Loop() : io(1), work(io.get_executor()) {}
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> turn_{0};
};

// The number of loops the serve path starts: one per logical processor.
std::size_t default_loop_count();

// Installs the loops that next_loop_executor hands out (nullptr: none). The loops must outlive
// every later call.
void set_event_loops(EventLoops* loops);

// An executor of the next installed loop, or `fallback` when no loops are installed.
asio::any_io_executor next_loop_executor(const asio::any_io_executor& fallback);

// The executor of a new connection: the next installed loop, which needs no strand as one thread
// runs it, or a new strand of `fallback` when no loops are installed.
asio::any_io_executor connection_executor(const asio::any_io_executor& fallback);

}  // namespace norvik::server

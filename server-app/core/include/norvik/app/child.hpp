// The server child: started without a shell, standard input on the null device, both output
// streams on pipes whose lines are forwarded as they come. The supervisor starts it and keeps it
// in the ChildSlot; the shell's exit path takes it out and stops it. Always reaped: a stop, and
// the destructor of a child that is still running, end and wait for the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvik/server/core/error.hpp"

namespace norvik::app {

using norvik::server::Result;

// How long a stop waits after the termination request before it kills.
inline constexpr std::chrono::milliseconds default_stop_grace{5000};
// A child line longer than this is forwarded in pieces of this size.
inline constexpr std::size_t max_child_line = 16384;

class ChildProcess {
  public:
    // Starts `program` with `args`; every descriptor but the three standard ones is closed in
    // the child. Fails with the system's error text.
    static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The read ends of the output pipes; taking one hands its closing to the caller (-1 once
    // taken).
    int take_stdout() { return std::exchange(stdout_fd_, -1); }
    int take_stderr() { return std::exchange(stderr_fd_, -1); }

    // The exit status once the child has ended (reaping it), nullopt while it runs.
    std::optional<int> try_wait();
    // Asks the child to end (SIGTERM), waits up to `grace`, then kills it; always reaps. A stop
    // requested on `hurry` cuts the grace short. The wait status as waitpid gives it.
    int stop(std::chrono::milliseconds grace = default_stop_grace, std::stop_token hurry = {});

  private:
    ChildProcess(pid_t pid, int out, int err) : pid_(pid), stdout_fd_(out), stderr_fd_(err) {}
    void release();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
};

// Reads `fd` to its end and hands each line to `sink`: line feed and a carriage return before
// it removed, invalid UTF-8 replaced by U+FFFD, overlong lines cut at max_child_line. Reading
// goes on to the end of the stream, so the writer never blocks on a full pipe. Closes `fd`.
void forward_lines(int fd, const std::function<void(std::string_view)>& sink);

// How much of a child's output the page that says why it stopped shows.
inline constexpr std::size_t max_tail_lines = 40;
inline constexpr std::size_t max_tail_bytes = 8192;  // line feeds counted

// The last lines of a child's output, the oldest dropped first: at most max_tail_lines lines and
// max_tail_bytes bytes, a longer line cut to fit. The forwarders feed it and mark the end of their
// streams; the supervisor reads it once the child has ended.
class OutputTail {
  public:
    void add(std::string_view line);
    void end_stream();
    // Waits until `streams` streams have ended, at most `limit`; false when time ran out.
    bool wait_ended(int streams, std::chrono::milliseconds limit);
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    int ended_ = 0;
};

// The one process-wide place of the started server child.
class ChildSlot {
  public:
    // Keeps `child`; a child already held is stopped first. Once the slot is closed, `child` is
    // stopped at once instead: a start that races with the end of the shell leaves no server.
    void store(ChildProcess child);
    // Takes the child out, if any.
    std::optional<ChildProcess> take();
    // Takes the child out, if any, and turns every later store() into a stop.
    std::optional<ChildProcess> close();
    bool closed() const;
    bool occupied() const;
    // The wait status of the held child once it has ended (reaping it); nullopt while it runs or
    // when the slot is empty.
    std::optional<int> ended();

  private:
    mutable std::mutex mutex_;
    std::optional<ChildProcess> child_;
    bool closed_ = false;
};

}  // namespace norvik::app

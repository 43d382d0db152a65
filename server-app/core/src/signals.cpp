/*
 * Turns caught signals into bytes in a pipe, so that ordinary code can read them later instead of
 * working inside a handler. install publishes the write end in the process-wide handler_fd and
 * then sets on_signal for the given signals; the handler writes the signal number, and take drains
 * the numbers in the order they arrived. The destructor puts the earlier actions back before it
 * closes the pipe.
 */
#include "norvik/app/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace norvik::app {
using norvik::server::fail;

namespace {

// The write end for the handler; -1 while no pipe is installed.
std::atomic<int> handler_fd{-1};

extern "C" void on_signal(int signal) {
    // The interrupted code may be just about to read errno, which the write below can change.
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full, the signals already in it quit the shell all the same.
    [[maybe_unused]] ssize_t n = ::write(handler_fd.load(std::memory_order_relaxed), &number, 1);
    errno = saved;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

Result<std::unique_ptr<SignalPipe>> SignalPipe::install(std::initializer_list<int> signals) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errno_text(errno));
    int none = -1;
    // The exchange succeeds only from -1, so one pipe at a time can be installed. It comes before
    // the first sigaction, so the handler finds a descriptor from its first call on.
    if (!handler_fd.compare_exchange_strong(none, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("signals are already caught");
    }
    std::unique_ptr<SignalPipe> pipe(new SignalPipe);
    pipe->read_fd_ = fds[0];
    pipe->write_fd_ = fds[1];
    for (int signal : signals) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        // Returning here destroys pipe, whose destructor restores the signals that were already
        // changed.
        if (::sigaction(signal, &action, &previous) != 0) return fail(errno_text(errno));
        pipe->previous_.emplace_back(signal, previous);
    }
    return pipe;
}

SignalPipe::~SignalPipe() {
    // Newest first matters when a signal was listed twice: the second saved action is on_signal
    // itself, so the first one, the original, must be restored last.
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it)
        ::sigaction(it->first, &it->second, nullptr);
    handler_fd.store(-1);
    ::close(read_fd_);
    ::close(write_fd_);
}

std::vector<int> SignalPipe::take() {
    std::vector<int> signals;
    unsigned char buffer[64];
    while (true) {
        ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is non-blocking, so an empty one gives EAGAIN and ends the loop instead of
        // waiting.
        if (n <= 0) break;
        signals.insert(signals.end(), buffer, buffer + n);
    }
    return signals;
}

}  // namespace norvik::app

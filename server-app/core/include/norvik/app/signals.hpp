// The termination signals as input of the shell's event loop: the handler only writes the
// signal's number to a pipe, and the event loop, watching the pipe's read end, runs the same
// orderly quit as the tray's "quit". Nothing else is done inside the handler.
#pragma once

#include <signal.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "norvik/server/core/error.hpp"

namespace norvik::app {

using norvik::server::Result;

class SignalPipe {
  public:
    // Catches `signals` for the life of the returned object; the handlers they had come back at
    // its end. One at a time per process: a second install fails.
    static Result<std::unique_ptr<SignalPipe>> install(std::initializer_list<int> signals);

    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;
    ~SignalPipe();

    // Readable while caught signals wait to be taken.
    int fd() const { return read_fd_; }
    // The signals caught since the last call, in the order they came; never blocks.
    std::vector<int> take();

  private:
    SignalPipe() = default;

    int read_fd_ = -1;
    int write_fd_ = -1;
    std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace norvik::app

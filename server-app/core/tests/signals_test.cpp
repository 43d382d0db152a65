/*
 * Checks that SignalPipe turns signals into readable input on a descriptor, allows one instance at
 * a time and puts the former handlers back when destroyed.
 */
#include "norvik/app/signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

namespace norvik::app {
namespace {

// A zero time-out makes poll return at once, so this tells the present state without waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

void (*handler_of(int signal))(int) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

TEST(SignalPipe, TurnsSignalsIntoInputAndGivesTheHandlersBack) {
    ::signal(SIGHUP, SIG_IGN);
    {
        auto pipe = SignalPipe::install({SIGTERM, SIGINT, SIGHUP});
        ASSERT_TRUE(pipe) << pipe.error().message();
        EXPECT_FALSE(SignalPipe::install({SIGUSR1})) << "one at a time";
        EXPECT_FALSE(readable((*pipe)->fd()));
        // The process lives on: the handler only notes the signal.
        for (int signal : {SIGHUP, SIGTERM, SIGINT, SIGTERM})
            ::raise(signal);
        EXPECT_TRUE(readable((*pipe)->fd()));
        // Order of arrival and the repeated SIGTERM are both kept; taking them drains the
        // descriptor.
        EXPECT_EQ((*pipe)->take(), (std::vector<int>{SIGHUP, SIGTERM, SIGINT, SIGTERM}));
        EXPECT_FALSE(readable((*pipe)->fd()));
        EXPECT_TRUE((*pipe)->take().empty());
    }
    // SIGHUP was ignored before the install, so it must return to SIG_IGN rather than to the
    // default.
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    auto again = SignalPipe::install({SIGTERM});
    EXPECT_TRUE(again) << "installable again once the first is gone";
}

}  // namespace
}  // namespace norvik::app

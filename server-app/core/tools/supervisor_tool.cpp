// Runs the shell's supervisor pass the way norvik-server-app does, without a window, for the
// end-to-end tests. It reads its settings from the environment like the shell (HOME,
// XDG_DATA_HOME, NORVIK_SERVER_CONFIG, NORVIK_SERVER_BIN).
//
//   norvik-app-supervisor-tool ensure   print the configuration path, creating the default file
//   norvik-app-supervisor-tool pass     run one pass, then wait for "stop" or the end of standard
//                                       input and stop the child it started
//
// Events go to standard output, one line each: "open-window", then "last LINE" for each line the
// window's page would show when the child ended before it answered, "outcome
// ready|refused|not_ready", "child PID", "stopped PID STATUS"; the shell's own lines go to
// standard error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "norvik/app/report.hpp"
#include "norvik/app/supervisor.hpp"

namespace {

std::mutex out_mutex;

void event(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

const char* kind_name(norvik::app::StartOutcome::Kind kind) {
    switch (kind) {
        case norvik::app::StartOutcome::Kind::ready:
            return "ready";
        case norvik::app::StartOutcome::Kind::refused:
            return "refused";
        case norvik::app::StartOutcome::Kind::not_ready:
            break;
    }
    return "not_ready";
}

int ensure() {
    auto path = norvik::app::ensure_server_config(norvik::app::ConfigLocation::from_environment());
    if (!path) {
        norvik::app::report(path.error().message());
        return 1;
    }
    event(path->native());
    return 0;
}

int pass() {
    norvik::app::ChildSlot slot;
    auto settings = norvik::app::SupervisorSettings::from_environment();
    auto outcome = norvik::app::run_supervisor(
        settings, slot, [](const norvik::app::StartOutcome& pass_outcome) {
            event("open-window");
            if (pass_outcome.stopped)
                for (const std::string& line : pass_outcome.stopped->last_lines)
                    event("last " + line);
            return norvik::server::Result<>{};
        });
    event(fmt::format("outcome {}", kind_name(outcome.kind)));
    auto child = slot.take();
    if (child) event(fmt::format("child {}", child->pid()));
    for (std::string line; std::getline(std::cin, line) && line != "stop";) {
    }
    if (child) {
        pid_t pid = child->pid();
        int status = child->stop();
        event(fmt::format("stopped {} {}", pid, status));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc == 2 ? argv[1] : "";
    if (command == "ensure") return ensure();
    if (command == "pass") return pass();
    std::fputs("usage: norvik-app-supervisor-tool ensure|pass\n", stderr);
    return 2;
}

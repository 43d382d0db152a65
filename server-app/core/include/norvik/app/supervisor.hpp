// The sidecar supervisor: one pass per start of the shell, on a thread of its own. It makes sure
// the configuration exists, asks the probe what answers on the control port, and when nothing
// does, finds norvik-server, starts it with the configuration path, forwards its output lines and
// waits up to 20 s for it to answer; a child that ends before it answered ends the wait at once.
// Then it asks the main thread to open the window, unless another program holds the port. It never
// restarts the child; the shell's exit path takes the child out of the slot and stops it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvik/app/child.hpp"
#include "norvik/app/failure_page.hpp"
#include "norvik/app/probe.hpp"
#include "norvik/app/server_config.hpp"

namespace norvik::app {

inline constexpr std::chrono::milliseconds ready_limit{20000};
inline constexpr std::chrono::milliseconds ready_probe_pause{150};
// How long a child that has ended may take to close its output pipes, for its last lines to be
// read (a process it left behind may hold them open).
inline constexpr std::chrono::milliseconds last_output_wait{500};

struct SupervisorSettings {
    ConfigLocation config;
    std::optional<std::filesystem::path> server_bin;  // NORVIK_SERVER_BIN when set
    std::filesystem::path own_executable;             // empty when unknown
    // Also look in this checkout's build folders; from_environment() sets it in debug builds.
    bool search_build_folders = false;
    std::chrono::milliseconds limit = ready_limit;
    std::chrono::milliseconds pause = ready_probe_pause;
    ProbeTimeouts probe;
    // Where the child's output lines go; report_child_line when empty.
    std::function<void(std::string_view)> child_line;

    // The settings of this process: its environment, its executable's path and its build type.
    static SupervisorSettings from_environment();
};

struct StartOutcome {
    enum class Kind { ready, refused, not_ready };
    Kind kind = Kind::not_ready;
    std::string text;  // refused and not_ready: the message
    bool started_child = false;
    // not_ready: the child ended before it answered.
    std::optional<ServerStopped> stopped;
};

// Where norvik-server may be, in the order of the search.
std::vector<std::filesystem::path> server_candidates(const SupervisorSettings& settings);

// "{url} 上的不是 norvik-server({server})(...)".
std::string refusal_text(const std::string& url, const std::optional<std::string>& server);
// The readiness failure, with the reason chosen by the probe that came last.
std::string not_ready_text(std::chrono::milliseconds limit, const std::string& url,
                           const ProbeOutcome& last);
// "norvik-server 在就绪之前退出了({exit status})".
std::string stopped_text(int status);

// Steps one to the readiness wait. A started child goes into `slot` with its forwarders running,
// whether or not it became ready. Once the slot is closed (the shell is ending) the pass starts
// nothing and stops waiting.
StartOutcome supervisor_pass(const SupervisorSettings& settings, ChildSlot& slot);

// The whole pass: the outcome reported on standard error, then `open_window` called with it (it
// posts the open request to the main thread) unless the port is another program's. An error of
// `open_window` is reported as well.
StartOutcome run_supervisor(const SupervisorSettings& settings, ChildSlot& slot,
                            const std::function<Result<>(const StartOutcome&)>& open_window);

}  // namespace norvik::app

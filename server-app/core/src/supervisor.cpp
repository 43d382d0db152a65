/*
 * Gets a server to the point where a window can open: it accepts one that already answers on the
 * dashboard address, or starts one and polls until it answers, exits, runs out of time or the slot
 * is closed. run_supervisor makes one supervisor_pass, reports a bad outcome, and hands ready and
 * not_ready outcomes to open_window. A started child is kept in the caller's ChildSlot, so it can
 * be stopped from outside while the pass is still polling. Two detached threads forward its output
 * and keep the last lines for the case that it exits early.
 */
#include "norvik/app/supervisor.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "norvik/app/report.hpp"

namespace norvik::app {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The target triple of this build, for the names a packaging step gives the server.
constexpr std::string_view target_triple =
#if defined(_WIN32)
    "x86_64-pc-windows-msvc";
#elif defined(__APPLE__) && defined(__aarch64__)
    "aarch64-apple-darwin";
#elif defined(__APPLE__)
    "x86_64-apple-darwin";
#elif defined(__aarch64__)
    "aarch64-unknown-linux-gnu";
#else
    "x86_64-unknown-linux-gnu";
#endif

#if defined(_WIN32)
constexpr std::string_view exe_suffix = ".exe";
#else
constexpr std::string_view exe_suffix = "";
#endif

std::string exe_name(std::string_view base) {
    return std::string(base) + std::string(exe_suffix);
}

fs::path own_executable_path() {
    std::error_code error;
    // This link exists on Linux. Where it cannot be read the result is an empty path, and
    // server_candidates then leaves out the places beside the executable.
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

// A debug build also finds the server of its own build tree and of the checkout's debug and
// release presets. These folders name the build machine, so release builds know none.
std::vector<fs::path> build_folders() {
#if defined(NORVIK_APP_BINARY_ROOT) && defined(NORVIK_APP_SOURCE_ROOT)
    fs::path source(NORVIK_APP_SOURCE_ROOT);
    return {fs::path(NORVIK_APP_BINARY_ROOT), source / "build" / "debug",
            source / "build" / "release"};
#else
    return {};
#endif
}

constexpr std::string_view ending_text = "外壳正在退出";

constexpr std::string_view not_found_text =
    "找不到 norvik-server 可执行文件;用 NORVIK_SERVER_BIN=/path/to/norvik-server 指定,或先跑 "
    "scripts/prepare-sidecar";

}  // namespace

SupervisorSettings SupervisorSettings::from_environment() {
    SupervisorSettings settings;
    settings.config = ConfigLocation::from_environment();
    if (const char* bin = std::getenv("NORVIK_SERVER_BIN")) settings.server_bin = fs::path(bin);
    settings.own_executable = own_executable_path();
    settings.search_build_folders = !build_folders().empty();
    return settings;
}

// The order is the precedence, because supervisor_pass takes the first path that exists: the
// explicit setting, then names beside the executable, then ../Resources, then the build folders.
// Nothing is checked here, so an explicit path that does not exist is passed over in favour of the
// next one.
std::vector<fs::path> server_candidates(const SupervisorSettings& settings) {
    std::vector<fs::path> candidates;
    if (settings.server_bin) candidates.push_back(*settings.server_bin);
    const std::string sidecar = exe_name("norvik-server-sidecar");
    const std::string server = exe_name("norvik-server");
    if (settings.own_executable.has_parent_path()) {
        fs::path dir = settings.own_executable.parent_path();
        std::string triple(target_triple);
        for (const std::string& name : {sidecar, exe_name("norvik-server-sidecar-" + triple),
                                        server, exe_name("norvik-server-" + triple)})
            candidates.push_back(dir / name);
        candidates.push_back(dir / "../Resources" / sidecar);
        candidates.push_back(dir / "../Resources" / server);
    }
    if (settings.search_build_folders)
        for (const fs::path& folder : build_folders())
            candidates.push_back(folder / "server" / server);
    return candidates;
}

std::string refusal_text(const std::string& url, const std::optional<std::string>& server) {
    std::string text = url + " 上的不是 norvik-server";
    if (server) text += "(" + *server + ")";
    return text + "(可能有别的服务占了这个端口)";
}

std::string not_ready_text(std::chrono::milliseconds limit, const std::string& url,
                           const ProbeOutcome& last) {
    std::string reason;
    switch (last.kind) {
        // Possible because the text comes from one more probe after the deadline: the server may
        // have come up just then, but the outcome stays not_ready.
        case ProbeOutcome::Kind::ours:
            reason = "再去探一次就成功了";
            break;
        case ProbeOutcome::Kind::not_listening:
            reason = "端口上没有监听";
            break;
        case ProbeOutcome::Kind::foreign:
            reason = last.server ? "端口上回的是 " + *last.server +
                                       ",不是 /api/instance 的指纹 —— 随包的 sidecar 是不是旧版?"
                                 : "端口上回的不是 norvik-server 的 /api/instance";
            break;
    }
    // Whole seconds are shortened: 30000 ms reads "30s", while 1500 ms stays "1500ms".
    std::string duration = limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + "s"
                                                     : std::to_string(limit.count()) + "ms";
    return "norvik-server 在 " + duration + " 内没有在 " + url + " 上就绪(" + reason + ")";
}

std::string stopped_text(int status) {
    return "norvik-server 在就绪之前退出了(" + exit_status_text(status) + ")";
}

// Returns before the spawn leave the third field of the outcome at its default; the returns after
// it pass true, as this pass then started a child. Only an exit before readiness also fills in a
// ServerStopped.
StartOutcome supervisor_pass(const SupervisorSettings& settings, ChildSlot& slot) {
    using Kind = StartOutcome::Kind;
    // This comes first because the address is read from the file, and its path is the child's only
    // argument.
    auto config = ensure_server_config(settings.config);
    if (!config) return {Kind::not_ready, config.error().message()};
    DashboardAddress address = dashboard_address(settings.config);

    // Probing before the spawn avoids a second server competing for a port that is taken, whether
    // by a running server or by another service.
    ProbeOutcome first = instance_probe(address.addr, settings.probe);
    if (first.kind == ProbeOutcome::Kind::ours) return {Kind::ready, {}};
    if (first.kind == ProbeOutcome::Kind::foreign)
        return {Kind::refused, refusal_text(address.url, first.server)};

    std::optional<fs::path> program;
    for (const fs::path& candidate : server_candidates(settings)) {
        std::error_code error;
        // Existence is all that is tested. A file that cannot be run still ends the search, and
        // the spawn below reports the failure.
        if (!candidate.empty() &&
            fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error) {
            program = candidate;
            break;
        }
    }
    if (!program) return {Kind::not_ready, std::string(not_found_text)};
    // Avoids starting a process for a shell that is already ending. A close that comes after this
    // check is met by store, and the loop below then sees the closed slot.
    if (slot.closed()) return {Kind::not_ready, std::string(ending_text)};

    auto child = ChildProcess::spawn(*program, {config->native()});
    if (!child)
        return {Kind::not_ready, "启动 " + display(*program) + " 失败: " + child.error().message()};

    auto forward = settings.child_line ? settings.child_line
                                       : std::function<void(std::string_view)>(report_child_line);
    // Shared, because the detached threads can outlive this call; a reference to a local object
    // would dangle.
    auto tail = std::make_shared<OutputTail>();
    // Detached: they end with the child's pipes, and nothing waits for them longer than
    // last_output_wait.
    for (int fd : {child->take_stdout(), child->take_stderr()})
        std::thread([fd, forward, tail] {
            forward_lines(fd, [&](std::string_view line) {
                forward(line);
                tail->add(line);
            });
            tail->end_stream();
        }).detach();
    // The child moves only after both pipe ends were taken from it. From here on the slot owns the
    // process, and closing the slot is enough to stop it.
    slot.store(std::move(*child));

    auto deadline = Clock::now() + settings.limit;
    while (true) {
        // Looked at before the deadline and the probe, so a shutdown is reported as such and not
        // as a timeout.
        if (slot.closed()) return {Kind::not_ready, std::string(ending_text), true};
        if (Clock::now() >= deadline) {
            ProbeOutcome last = instance_probe(address.addr, settings.probe);
            return {Kind::not_ready, not_ready_text(settings.limit, address.url, last), true};
        }
        // The probe comes before the look at the child, so whoever answers as the server decides.
        // If another instance took the port and this child gave up because of it, the result is
        // still ready.
        if (instance_probe(address.addr, settings.probe).kind == ProbeOutcome::Kind::ours)
            return {Kind::ready, {}, true};
        if (auto status = slot.ended()) {
            // The exit can be noticed before the threads have read what is left in the pipes. Two
            // stands for stdout and stderr; the time limit matters when a process started by the
            // server still holds a pipe open.
            tail->wait_ended(2, last_output_wait);
            return {Kind::not_ready, stopped_text(*status), true,
                    ServerStopped{*status, tail->lines(), *config}};
        }
        std::this_thread::sleep_for(settings.pause);
    }
}

StartOutcome run_supervisor(const SupervisorSettings& settings, ChildSlot& slot,
                            const std::function<Result<>(const StartOutcome&)>& open_window) {
    StartOutcome outcome = supervisor_pass(settings, slot);
    // refused is the one kind that returns without calling open_window. not_ready goes on, so the
    // window can be given the reason.
    switch (outcome.kind) {
        case StartOutcome::Kind::ready:
            break;
        case StartOutcome::Kind::refused:
            report(outcome.text + ";不打开窗口(托盘还在,可从菜单退出)");
            return outcome;
        case StartOutcome::Kind::not_ready:
            report("后端未就绪: " + outcome.text);
            break;
    }
    // A failure to hand over the window is only reported; the caller still gets the outcome of the
    // pass.
    if (auto posted = open_window(outcome); !posted)
        report("无法调度主线程: " + posted.error().message());
    return outcome;
}

}  // namespace norvik::app

/*
 * Checks the search for the server's executable, the texts shown to the user and whole supervisor
 * passes with scripts in the server's place. A pass reads control_addr from the configuration,
 * probes that address, starts a child if nothing answers and puts it into a ChildSlot, then waits
 * until the child is ready, ends or runs out of time. Port supplies the address, either with a
 * foreign web server behind it or with no listener. None of the scripts ever answers the probe, so
 * the outcomes covered are refused and not_ready.
 */
#include "norvik/app/supervisor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "temp_dir.hpp"

namespace norvik::app {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ServerCandidates, SearchOrder) {
    SupervisorSettings settings;
    // A configured path comes first and is kept as given, even when relative.
    settings.server_bin = fs::path("rel/bin");
    settings.own_executable = "/opt/app/bin/norvik-server-app";
    auto candidates = server_candidates(settings);
    const std::vector<fs::path> expected = {
        "rel/bin",
        "/opt/app/bin/norvik-server-sidecar",
        "/opt/app/bin/norvik-server-sidecar-x86_64-unknown-linux-gnu",
        "/opt/app/bin/norvik-server",
        "/opt/app/bin/norvik-server-x86_64-unknown-linux-gnu",
        "/opt/app/bin/../Resources/norvik-server-sidecar",
        "/opt/app/bin/../Resources/norvik-server",
    };
#if defined(__x86_64__)
    // Two of the expected names carry the x86_64 target triple, so the exact comparison holds on
    // that architecture only.
    EXPECT_EQ(candidates, expected);
#endif
    // With neither a configured path nor a known own executable there is no folder to search.
    EXPECT_TRUE(server_candidates(SupervisorSettings{}).empty());
    // A debug build adds its build folders at the end, a release build nothing.
    settings.search_build_folders = true;
    auto with_builds = server_candidates(settings);
    // The size shows which kind of build this is: 7 paths, or 7 + 3 with the build folders. The
    // loop below then has nothing to check in the first case.
    ASSERT_TRUE(with_builds.size() == expected.size() || with_builds.size() == expected.size() + 3);
    for (std::size_t i = expected.size(); i < with_builds.size(); ++i)
        EXPECT_TRUE(with_builds[i].native().ends_with("/server/norvik-server")) << with_builds[i];
}

TEST(SupervisorTexts, NameTheUrlAndTheReason) {
    // The peer's name appears in brackets after norvik-server; with nullopt the brackets go too,
    // instead of staying empty.
    EXPECT_EQ(refusal_text("http://127.0.0.1:9009", std::string("nginx")),
              "http://127.0.0.1:9009 上的不是 norvik-server(nginx)(可能有别的服务占了这个端口)");
    EXPECT_EQ(refusal_text("http://127.0.0.1:9009", std::nullopt),
              "http://127.0.0.1:9009 上的不是 norvik-server(可能有别的服务占了这个端口)");
    using Kind = ProbeOutcome::Kind;
    // The last probe decides the reason in the text. A foreign reply that names its server gets a
    // different wording from a nameless one, asking whether the bundled sidecar is outdated.
    const std::pair<ProbeOutcome, std::string> cases[] = {
        {ProbeOutcome{Kind::ours}, "再去探一次就成功了"},
        {ProbeOutcome{Kind::not_listening}, "端口上没有监听"},
        {ProbeOutcome{Kind::foreign}, "端口上回的不是 norvik-server 的 /api/instance"},
        {ProbeOutcome{Kind::foreign, std::string("old")},
         "端口上回的是 old,不是 /api/instance 的指纹 —— 随包的 sidecar 是不是旧版?"},
    };
    for (const auto& [last, reason] : cases)
        EXPECT_EQ(not_ready_text(20s, "http://[::1]:1", last),
                  "norvik-server 在 20s 内没有在 http://[::1]:1 上就绪(" + reason + ")");
}

// A loopback port with a listener that answers every request as another web server, or nothing
// listening at all.
class Port {
  public:
    // Both variants bind to port 0 and read back the number the kernel chose. Without a listener
    // the socket is closed again, which leaves a port that refuses connections.
    explicit Port(bool listen) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        if (!listen) {
            ::close(fd_);
            // Tells the destructor that there is no thread to join and no descriptor to close.
            fd_ = -1;
            return;
        }
        ::listen(fd_, 8);
        thread_ = std::thread([this] {
            // Serves one connection after another until the destructor's shutdown makes accept4
            // fail, which is the loop's only way out.
            for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                char buffer[256];
                (void)::recv(conn, buffer, sizeof buffer, 0);
                std::string_view reply = "HTTP/1.1 200 OK\r\nServer: other\r\n\r\n<html></html>";
                (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
                ::close(conn);
            }
        });
    }
    ~Port() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
            thread_.join();
            ::close(fd_);
        }
    }
    std::string control_addr() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Lines arrive through child_line on another thread than the test's, so each access to the vector
// holds the mutex.
struct Collected {
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(SupervisorPass, OutcomesWithoutAServer) {
    TempDir dir;
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "app");
    // Writes one line to each output stream and exits with 1. $# and $1 reveal the arguments, so
    // "started 1 PATH" proves that the child got the configuration path and nothing else.
    std::ofstream(dir / "child.sh") << "#!/bin/sh\necho \"started $# $1\"\necho oops >&2\nexit 1\n";
    fs::permissions(dir / "child.sh", fs::perms::owner_all);
    // exec replaces the shell by sleep, so stopping the child ends the process that holds the
    // pipes. Its 30 s lie far beyond the 300 ms limit.
    std::ofstream(dir / "lingers.sh") << "#!/bin/sh\necho waiting\nexec sleep 30\n";
    fs::permissions(dir / "lingers.sh", fs::perms::owner_all);
    fs::create_directories(dir / "bundle");
    // copy_file carries the permissions over, so the copy is executable too.
    fs::copy_file(dir / "child.sh", dir / "bundle" / "norvik-server-sidecar");
    const fs::path config = dir / "cfg" / "server.toml";
    using Lines = std::vector<std::string>;
    // In sorted order, as the results are sorted before the comparison.
    const Lines child_lines = {"oops", "started 1 " + config.native()};

    struct Case {
        const char* name;
        bool foreign_listener;
        std::optional<fs::path> server_bin;
        fs::path app_dir;
        StartOutcome::Kind kind;
        std::string text_prefix;
        // Also says whether the slot must be occupied after the pass.
        bool started;
        // Whether the callback that opens the window runs; a refused port is the one case here
        // where it must not.
        bool window;
        std::optional<Lines> stopped;  // the last lines when the child ended before it answered
        Lines forwarded;
    };
    // A missing file and a folder fail differently: "missing" is passed over in the search and,
    // with "app" empty, leaves no candidate, whereas "cfg" exists, gets chosen and then fails to
    // start. Each text is compared by prefix, because the port number or the system's error
    // message follows it.
    const Case cases[] = {
        {"another program holds the port",
         true,
         dir / "child.sh",
         dir / "app",
         StartOutcome::Kind::refused,
         "http://127.0.0.1:",
         false,
         false,
         {},
         {}},
        {"no executable",
         false,
         dir / "missing",
         dir / "app",
         StartOutcome::Kind::not_ready,
         "找不到 norvik-server 可执行文件",
         false,
         true,
         {},
         {}},
        {"start fails",
         false,
         dir / "cfg",
         dir / "app",
         StartOutcome::Kind::not_ready,
         "启动 " + (dir / "cfg").native() + " 失败: ",
         false,
         true,
         {},
         {}},
        // The wait ends with the child, not at the limit.
        {"child ends at once", false, dir / "child.sh", dir / "app", StartOutcome::Kind::not_ready,
         "norvik-server 在就绪之前退出了(退出码 1)", true, true, child_lines, child_lines},
        // A wrong NORVIK_SERVER_BIN only means the search goes on, to the shell's own folder.
        {"sidecar beside the shell", false, dir / "missing", dir / "bundle",
         StartOutcome::Kind::not_ready, "norvik-server 在就绪之前退出了(退出码 1)", true, true,
         child_lines, child_lines},
        {"child runs and never answers",
         false,
         dir / "lingers.sh",
         dir / "app",
         StartOutcome::Kind::not_ready,
         "norvik-server 在 300ms 内没有在 http://127.0.0.1:",
         true,
         true,
         {},
         {"waiting"}},
    };
    for (const auto& c : cases) {
        Port port(c.foreign_listener);
        // Rewritten for each case, since each Port gets its own number.
        std::ofstream(config, std::ios::trunc)
            << "control_addr = \"" << port.control_addr() << "\"\n";

        // Shared with the callback, which may still run on a forwarder's thread; the vector and
        // its mutex live as long as either side holds them.
        auto collected = std::make_shared<Collected>();
        SupervisorSettings settings;
        settings.config = {dir / "cfg", std::nullopt};
        settings.server_bin = c.server_bin;
        // This file is never created; only its folder matters, as the place where a sidecar is
        // looked for.
        settings.own_executable = c.app_dir / "norvik-server-app";
        settings.limit = 300ms;
        settings.child_line = [collected](std::string_view line) {
            std::lock_guard lock(collected->mutex);
            collected->lines.emplace_back(line);
        };
        ChildSlot slot;
        std::optional<StartOutcome> opened;
        auto started = std::chrono::steady_clock::now();
        StartOutcome outcome = run_supervisor(settings, slot, [&](const StartOutcome& o) {
            // Copied so that it can be compared after the pass, and so that an empty optional
            // shows the callback never ran.
            opened = o;
            return Result<>{};
        });
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_TRUE(outcome.text.starts_with(c.text_prefix)) << c.name << ": " << outcome.text;
        EXPECT_EQ(outcome.started_child, c.started) << c.name;
        EXPECT_EQ(slot.occupied(), c.started) << c.name;
        EXPECT_EQ(opened.has_value(), c.window) << c.name;
        if (opened) {
            EXPECT_EQ(opened->text, outcome.text) << "the window gets the outcome";
        }
        EXPECT_EQ(outcome.stopped.has_value(), c.stopped.has_value()) << c.name;
        if (outcome.stopped && c.stopped) {
            EXPECT_LT(took, 2s) << c.name;
            EXPECT_TRUE(WIFEXITED(outcome.stopped->status)) << c.name;
            EXPECT_EQ(outcome.stopped->config, config);
            Lines last = outcome.stopped->last_lines;
            // Standard output and standard error are separate streams, so the order between their
            // lines is not fixed.
            std::sort(last.begin(), last.end());
            EXPECT_EQ(last, *c.stopped) << "read to the end of both streams";
        }
        if (c.started) {
            if (!c.stopped) {
                // The child is alive but never listens, so the last probe found a closed port and
                // the text gives that as its reason.
                EXPECT_TRUE(outcome.text.ends_with("(端口上没有监听)")) << outcome.text;
            }
            // Taking the child out of the slot hands it to the test, which must stop it before the
            // forwarded lines can be complete.
            slot.take()->stop(100ms);
            // The forwarders end with the child's pipes.
            for (int i = 0; i < 100; ++i) {
                std::lock_guard lock(collected->mutex);
                // Leaves as soon as enough lines are in. 100 rounds of 10 ms bound the wait to
                // about 1 s, after which the comparison below shows what is missing.
                if (collected->lines.size() >= c.forwarded.size()) break;
                std::this_thread::sleep_for(10ms);
            }
            std::lock_guard lock(collected->mutex);
            std::sort(collected->lines.begin(), collected->lines.end());
            EXPECT_EQ(collected->lines, c.forwarded) << c.name;
        }
    }
}

TEST(SupervisorPass, StartsNothingOnceTheShellIsEnding) {
    TempDir dir;
    std::ofstream(dir / "child.sh") << "#!/bin/sh\nexec sleep 30\n";
    fs::permissions(dir / "child.sh", fs::perms::owner_all);
    // A free port and an existing script mean that the closed slot is the only thing that keeps
    // the child from starting.
    Port nothing(false);
    std::ofstream(dir / "server.toml") << "control_addr = \"" << nothing.control_addr() << "\"\n";
    SupervisorSettings settings;
    settings.config = {dir.path(), std::nullopt};
    settings.server_bin = dir / "child.sh";
    ChildSlot slot;
    // Closed before the pass, as when the shell ends while the supervisor is still at work; the
    // pass must then report this instead of leaving a child behind.
    slot.close();
    StartOutcome outcome = supervisor_pass(settings, slot);
    EXPECT_EQ(outcome.kind, StartOutcome::Kind::not_ready);
    EXPECT_EQ(outcome.text, "外壳正在退出");
    EXPECT_FALSE(outcome.started_child);
}

}  // namespace
}  // namespace norvik::app

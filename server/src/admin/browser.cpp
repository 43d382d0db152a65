// open_in_browser: the system's URL opener, started without a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "norvik/server/admin/query.hpp"

extern char** environ;

namespace norvik::server {
namespace {

#if defined(__APPLE__)
constexpr const char* opener = "open";
#else
constexpr const char* opener = "xdg-open";
#endif

constexpr const char* cannot_open = "无法调起浏览器";

bool has_control_byte(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

}  // namespace

Result<> open_in_browser(std::string_view url) {
    if (!url.starts_with("http://") && !url.starts_with("https://")) return fail(cannot_open);
    // A NUL would cut the argument short and other control bytes are no part of a URL.
    if (has_control_byte(url))
        return std::unexpected(Error("the URL holds control characters").context(cannot_open));

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(Error(std::strerror(rc)).context(cannot_open));
    for (int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    }
    std::string program = opener;
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(Error(std::strerror(rc)).context(cannot_open));

    // The command does not wait for the opener; this thread reaps it if the process lives on.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace norvik::server

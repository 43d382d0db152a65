// Replacing the configuration file in one rename, durably, one editor at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "norvik/server/admin/config_command.hpp"

namespace norvik::server {

namespace {

// Runs one step: the injected errno when the test asks for one, else the step itself, which
// returns 0 or sets errno.
template <class Step>
int run_step(const WriteFault& fault, WriteStep step, Step&& action) {
    if (fault) {
        if (const int injected = fault(step)) return injected;
    }
    while (true) {
        if (action() == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// The errors by which a folder refuses a new file: no right to write there, or a read-only mount.
bool folder_refuses(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// The folder is what the operator has to fix, so the message names it; the file that could not
// be made follows as the cause.
Error not_writable(const std::filesystem::path& directory, int error, std::string file_message) {
    return os_error(error, std::move(file_message))
        .context(fmt::format("无法在目录 {} 里写入;该目录必须可写", directory.string()));
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return parent.empty() ? "." : parent;
}

// Makes the folder of `path` with every missing ancestor.
Result<> make_folder(const std::filesystem::path& path, const WriteFault& fault) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return {};
    const int error = run_step(fault, WriteStep::create_directory, [&] {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        errno = ec.value();
        return ec ? -1 : 0;
    });
    if (error) return std::unexpected(os_error(error, "无法创建目录 " + parent.string()));
    return {};
}

}  // namespace

std::filesystem::path edit_target(const std::filesystem::path& path) {
    // Linux follows at most 40 links in a path; past that the read reports the loop.
    std::filesystem::path target = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
        if (ec) return target;
        target = link.is_absolute() ? link : target.parent_path() / link;
    }
    return path;
}

std::filesystem::path lock_path_for(const std::filesystem::path& path) {
    std::filesystem::path lock = path;
    lock += ".lock";
    return lock;
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfigLock::~ConfigLock() {
    // Closing the only descriptor of the lock file releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

Result<ConfigLock> lock_config_file(const std::filesystem::path& path,
                                    std::chrono::milliseconds wait) {
    if (auto made = make_folder(path, {}); !made) return std::unexpected(std::move(made.error()));
    const std::filesystem::path lock = lock_path_for(path);
    // Reading is all that flock needs, so a lock file that another user made still serves.
    int fd = -1;
    do {
        fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        if (folder_refuses(error) && ::access(lock.c_str(), F_OK) != 0)
            return std::unexpected(
                not_writable(folder_of(path), error, "无法创建 " + lock.string()));
        return std::unexpected(os_error(error, "无法锁定 " + lock.string()));
    }
    // Polling with a short pause keeps the wait bounded without a signal to cut a blocking call.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds pause{1};
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            ::close(fd);
            return std::unexpected(os_error(error, "无法锁定 " + lock.string()));
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::close(fd);
            return fail(fmt::format(
                "等了 {:g} 秒仍没拿到配置文件锁 {};另一个 `norvik-server config` 正在修改这个文件,"
                "等它结束后再试",
                static_cast<double>(wait.count()) / 1000, lock.string()));
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds{20});
    }
    return ConfigLock(fd);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp." + std::to_string(::getpid()));
    return temporary;
}

Result<> write_config_atomically(const std::filesystem::path& path, std::string_view text,
                                 const WriteFault& fault) {
    if (auto made = make_folder(path, fault); !made) return made;
    const std::filesystem::path temporary = temporary_path_for(path);
    const std::string temporary_name = temporary.string();
    const std::filesystem::path directory = folder_of(path);

    // The new file takes the old one's permission bits and owner; a new file gets 0666 less
    // the umask, as any editor would give it.
    struct stat old {};
    const bool replacing = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = replacing ? (old.st_mode & 07777) : 0666;

    // An unnamed file where the file system has them, so that a crash before the rename leaves
    // nothing behind; it gets its name just before the rename. Elsewhere a named one, made
    // exclusively.
    int fd = -1;
    bool named = false;
    const int open_error = run_step(fault, WriteStep::open_temporary, [&] {
        // Naming an unnamed file goes through /proc.
        if (::access("/proc/self/fd", X_OK) == 0)
            fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        else
            errno = EOPNOTSUPP;
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            named = true;
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        }
        return fd < 0 ? -1 : 0;
    });
    if (open_error && folder_refuses(open_error))
        return std::unexpected(not_writable(directory, open_error, "无法写入 " + temporary_name));
    if (open_error) return std::unexpected(os_error(open_error, "无法写入 " + temporary_name));

    bool linked = named;
    auto abandon = [&](int error, std::string message) {
        if (fd >= 0) ::close(fd);
        if (linked) ::unlink(temporary.c_str());
        return std::unexpected(os_error(error, std::move(message)));
    };

    if (int error = run_step(fault, WriteStep::write, [&] { return write_all(fd, text); }))
        return abandon(error, "无法写入 " + temporary_name);
    if (int error = run_step(fault, WriteStep::sync, [&] { return ::fsync(fd); }))
        return abandon(error, "无法写入 " + temporary_name);
    if (replacing) {
        // Best effort: a file of another owner cannot always be given away.
        (void)::fchmod(fd, mode);
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)::fchown(fd, old.st_uid, old.st_gid);
    }
    if (!named) {
        const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
        if (int error = run_step(fault, WriteStep::link, [&] {
                return ::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, temporary.c_str(),
                                AT_SYMLINK_FOLLOW);
            })) {
            return abandon(error, "无法写入 " + temporary_name);
        }
        linked = true;
    }
    if (int error = run_step(fault, WriteStep::rename,
                             [&] { return ::rename(temporary.c_str(), path.c_str()); })) {
        return abandon(error, "无法替换 " + path.string());
    }
    // The text is on disk since the fsync: closing cannot lose it. Linux closes the
    // descriptor even when close is interrupted, so it is never closed twice.
    ::close(fd);
    fd = -1;
    linked = false;
    // The rename is on disk only once the directory is.
    const int sync_error = run_step(fault, WriteStep::sync_directory, [&] {
        const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
        const int synced = ::fsync(dir);
        const int error = errno;
        ::close(dir);
        errno = error;
        return synced;
    });
    if (sync_error) {
        return std::unexpected(
            os_error(sync_error, fmt::format("已替换 {},但无法把目录 {} 同步到磁盘", path.string(),
                                             directory.string())));
    }
    return {};
}

}  // namespace norvik::server

// Replacing the configuration file in one rename, durably.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp." + std::to_string(::getpid()));
    return temporary;
}

Result<> write_config_atomically(const std::filesystem::path& path, std::string_view text,
                                 const WriteFault& fault) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        const int error = run_step(fault, WriteStep::create_directory, [&] {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            errno = ec.value();
            return ec ? -1 : 0;
        });
        if (error) return std::unexpected(os_error(error, "无法创建目录 " + parent.string()));
    }
    const std::filesystem::path temporary = temporary_path_for(path);
    const std::string temporary_name = temporary.string();
    const std::filesystem::path directory = parent.empty() ? "." : parent;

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

/*
 * Runs one child program with its output on two pipes and sees that the process is stopped and
 * reaped. ChildProcess::spawn keeps the pid and the pipes' read ends; forward_lines drains one
 * pipe to its end and hands its lines to a sink, and OutputTail keeps the newest lines it is
 * given, within a line and a byte limit. ChildSlot holds the child under a lock for the threads
 * that share it. After its close() a child brought by store() is stopped instead of kept, so a
 * start that comes too late leaves no process behind.
 */
#include "norvik/app/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "norvik/server/core/utf8.hpp"

extern char** environ;

namespace norvik::app {
namespace fs = std::filesystem;
using norvik::server::fail;

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The descriptor becomes -1, so a second call on the same variable can't close a number that has
// since been given to another file.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    SpawnSetup() { posix_spawn_file_actions_init(&actions); }
    ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The end of a cut that does not split a UTF-8 sequence (unless the bytes are no UTF-8 anyway).
std::size_t cut_point(std::string_view text, std::size_t limit) {
    // text[limit] is read, so the text must be longer than `limit`. With limit 5 and a two-byte
    // character at 4 and 5, text[5] is a continuation byte and text[4] a lead byte, so the cut is
    // 4. The result is at least 1 for a positive limit, which keeps the callers' loops moving.
    std::size_t cut = limit;
    for (int back = 0; back <= 3 && cut > 0; ++back, --cut)
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
    return limit;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const fs::path& program,
                                         const std::vector<std::string>& args) {
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // Both ends are close-on-exec, so a program started by another thread at this moment doesn't
    // inherit them and hold the pipe open.
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno_text(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close() may overwrite errno.
        int error = errno;
        close_fd(out[0]);
        close_fd(out[1]);
        return fail(errno_text(error));
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 lack close-on-exec, so they stay open in the child while the
    // originals go.
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err[1], STDERR_FILENO);
    // Descriptors of other threads that lack close-on-exec never reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    std::string program_text = program.native();
    argv.push_back(program_text.data());
    // posix_spawn wants pointers to mutable characters, hence a copy of the arguments. The vector
    // is complete before the first pointer is taken, since growing it later could move the
    // strings.
    std::vector<std::string> owned(args);
    for (auto& arg : owned)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno. It doesn't search PATH; the
    // child gets this process's environment.
    int error =
        ::posix_spawn(&pid, program_text.c_str(), &setup.actions, nullptr, argv.data(), environ);
    // The parent must drop the write ends: while it held one, read() on the other end would never
    // see the end of the output.
    close_fd(out[1]);
    close_fd(err[1]);
    if (error != 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        return fail(errno_text(error));
    }
    return ChildProcess(pid, out[0], err[0]);
}

// The source is left with pid -1 and no descriptors, so its destructor stops nothing and closes
// nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(std::exchange(other.status_, {})) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The process held so far is stopped and reaped before its pid is overwritten.
        release();
        pid_ = std::exchange(other.pid_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
        status_ = std::exchange(other.status_, {});
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    // A pid that was already reaped may belong to another process by now, so only a child without
    // a status is stopped. This can block for the whole grace period.
    if (pid_ > 0 && !status_) stop();
    pid_ = -1;
}

std::optional<int> ChildProcess::try_wait() {
    // The status is kept after the first successful wait, because a process can be reaped only
    // once. Empty means still running, or no process at all.
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    pid_t done = 0;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == pid_)
        status_ = status;
    else if (done < 0)
        status_ = -1;  // not our child any more (ECHILD): nothing left to reap
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace, std::stop_token hurry) {
    if (pid_ <= 0) return -1;
    // Checked before the signal is sent: a child that ended but isn't reaped still holds its pid,
    // so kill() can't hit a stranger.
    if (try_wait()) return *status_;
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 20 ms until the grace period ends or `hurry` is requested; either way SIGKILL
    // follows.
    while (std::chrono::steady_clock::now() < deadline && !hurry.stop_requested()) {
        if (try_wait()) return *status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t done = 0;
    do {
        // May block, as SIGKILL can't be caught or ignored. A failed wait gives -1, which
        // exit_status_text words as an unknown status.
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    status_ = done == pid_ ? status : -1;
    return *status_;
}

// Takes over `fd` and closes it at the end. It returns when every holder of the write end has
// closed it, which may be later than the child's own end.
void forward_lines(int fd, const std::function<void(std::string_view)>& sink) {
    // Hands `text` on in pieces of at most max_child_line bytes, cut between characters.
    auto emit = [&](std::string_view text) {
        while (text.size() > max_child_line) {
            std::size_t cut = cut_point(text, max_child_line);
            sink(norvik::server::utf8::lossy(text.substr(0, cut)));
            text.remove_prefix(cut);
        }
        sink(norvik::server::utf8::lossy(text));
    };
    std::string pending;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos;
             nl = pending.find('\n', start)) {
            std::string_view line = std::string_view(pending).substr(start, nl - start);
            // A CR LF ending counts as one line end.
            if (line.ends_with('\r')) line.remove_suffix(1);
            emit(line);
            start = nl + 1;
        }
        pending.erase(0, start);
        // A line that never ends is still forwarded, and memory stays bounded.
        if (pending.size() > max_child_line) {
            std::size_t cut = cut_point(pending, max_child_line);
            emit(std::string_view(pending).substr(0, cut));
            pending.erase(0, cut);
        }
    }
    // The last line may lack its line feed and is passed on as well.
    if (!pending.empty()) emit(pending);
    ::close(fd);
}

void OutputTail::add(std::string_view line) {
    // Room for the line feed that joins it to the next one.
    if (line.size() >= max_tail_bytes) line = line.substr(0, cut_point(line, max_tail_bytes - 1));
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    // Each line counts one byte more than its size. A shortened line thus counts at most
    // max_tail_bytes, so the byte limit alone never drops the line just added.
    bytes_ += line.size() + 1;
    while (lines_.size() > max_tail_lines || bytes_ > max_tail_bytes) {
        bytes_ -= lines_.front().size() + 1;
        lines_.pop_front();
    }
}

void OutputTail::end_stream() {
    {
        std::lock_guard lock(mutex_);
        ++ended_;
    }
    changed_.notify_all();
}

bool OutputTail::wait_ended(int streams, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The count is tested before waiting, so streams that ended earlier aren't missed. False means
    // the limit passed first.
    return changed_.wait_for(lock, limit, [&] { return ended_ >= streams; });
}

std::vector<std::string> OutputTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void ChildSlot::store(ChildProcess child) {
    std::optional<ChildProcess> stopping;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            stopping = std::move(child);
        else
            stopping = std::exchange(child_, std::move(child));
    }
    // `stopping` ends and reaps its process outside the lock, when it goes out of scope.
}

std::optional<ChildProcess> ChildSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(child_, std::nullopt);
}

std::optional<ChildProcess> ChildSlot::close() {
    std::lock_guard lock(mutex_);
    // Set in the same locked step that empties the slot, so no store() can slip in between.
    closed_ = true;
    return std::exchange(child_, std::nullopt);
}

bool ChildSlot::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool ChildSlot::occupied() const {
    std::lock_guard lock(mutex_);
    return child_.has_value();
}

std::optional<int> ChildSlot::ended() {
    std::lock_guard lock(mutex_);
    // The child stays in the slot with its status, so whoever takes it later doesn't wait for it
    // again. The check doesn't block while the lock is held.
    return child_ ? child_->try_wait() : std::nullopt;
}

}  // namespace norvik::app

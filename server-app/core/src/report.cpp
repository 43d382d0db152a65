/*
 * Writes prefixed lines to standard error, one prefix for the shell and one for its child, and
 * makes paths printable.
 */
#include "norvik/app/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "norvik/server/core/utf8.hpp"

namespace norvik::app {
namespace {

// One write(2) per line: lines of different threads never interleave inside a line.
void write_line(std::string_view prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix).append(text).push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        // A signal before any byte was written just repeats the call.
        if (n < 0 && errno == EINTR) continue;
        // A failed write drops the rest silently, as there is no other place to report it.
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void report(std::string_view text) {
    write_line(shell_prefix, text);
}

void report_child_line(std::string_view line) {
    write_line(child_prefix, line);
}

// For messages only: bytes that aren't UTF-8 are replaced, so the result may no longer open the
// file.
std::string display(const std::filesystem::path& path) {
    return norvik::server::utf8::lossy(path.native());
}

}  // namespace norvik::app

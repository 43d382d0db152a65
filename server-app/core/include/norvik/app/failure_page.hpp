// What the window shows when the server child ended before it ever answered: a page of the shell
// itself, in the dashboard's colours and type, that names the exit status or signal, shows the
// last lines of the child's output and the configuration file to look at. The page loads nothing
// from anywhere, and every text in it is escaped. The supervisor gathers what the page shows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::app {

struct ServerStopped {
    int status = 0;                       // the wait status, -1 when unknown
    std::vector<std::string> last_lines;  // at most max_tail_lines, max_tail_bytes
    std::filesystem::path config;         // the file the server was started with
};

// "退出码 1", "被信号 9(SIGKILL)终止", or "退出状态不明".
std::string exit_status_text(int status);

// `text` for HTML text and attribute values: & < > " ' as entities, an ANSI colour or cursor
// sequence dropped, every other control character but tab as U+FFFD.
std::string html_text(std::string_view text);

// The whole page, an HTML document in UTF-8.
std::string server_stopped_page(const ServerStopped& stopped);

}  // namespace norvik::app

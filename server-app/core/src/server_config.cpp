/*
 * Settles which TOML file the server uses, writes a commented default when there is none, and
 * works out the URL under which a local window can reach the server. Creation and reading both get
 * their path from server_config_path, so the file that is written is also the one read back.
 * Creating reports failures through Result, while the address functions have no error to give: a
 * missing, unreadable or malformed file yields the address built from default_control_addr. A path
 * set through the environment is used as it stands and is not created here.
 */
#include "norvik/app/server_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "norvik/app/report.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::app {
namespace fs = std::filesystem;
using norvik::server::fail;

namespace {

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// A TOML basic string: backslash and quote escaped, control characters as \uXXXX.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xE4 would be negative and pass as below
        // 0x20; the cast keeps it out of the escape branch.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{:04X}", byte);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

// A path inside a comment: a control character would end the comment line, so it is replaced.
std::string comment_text(std::string text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            out += "\xEF\xBF\xBD";
        else
            out.push_back(c);
    }
    return out;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\r\n\f\v";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // At least one other character exists here, so last is a real position and not before first.
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Writes the whole text to a file that must not exist yet. A file this call created and could
// not fill is removed again: a half-written default would otherwise count as the user's file on
// every later start.
Result<> create_exclusive(const fs::path& path, std::string_view text, bool& existed) {
    existed = false;
    // O_EXCL makes the check and the creation one step, so a file that appears after the caller
    // looked is not overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            // A file that is already there counts as success; existed is what tells it from one
            // written by this call.
            existed = true;
            return {};
        }
        return fail(errno_text(errno));
    }
    int error = 0;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A return of zero sets no errno, so EIO stands in for it; without the break the loop
        // could turn forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late. It counts only if no earlier error was
    // seen, and an interrupted close does not count as a failure.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        return fail(errno_text(error));
    }
    return {};
}

}  // namespace

ConfigLocation ConfigLocation::from_environment() {
    ConfigLocation location{norvik::app::config_dir(), std::nullopt};
    // Only an unset variable leaves override_path empty. A variable set to an empty string is an
    // override with an empty path, which ensure_server_config then reports as not existing.
    if (const char* value = std::getenv("NORVIK_SERVER_CONFIG"))
        location.override_path = fs::path(value);
    return location;
}

fs::path server_config_path(const ConfigLocation& location) {
    if (location.override_path) return *location.override_path;
    return location.config_dir / "server.toml";
}

std::string default_server_config(const fs::path& path, const fs::path& config_dir) {
    // The two arguments need different escaping: the first lands in a comment line, the second is
    // a quoted TOML value that must parse back to the same folder.
    return fmt::format(
        "# norvik-server 配置(由 norvik server 桌面外壳生成)\n"
        "#\n"
        "# 文件位置:{}\n"
        "# 改完后退出并重新打开 app 生效。\n"
        "#\n"
        "# 数据目录:数据库、ACME 证书缓存等都放这里(和 app 的设置同一个目录)。\n"
        "dataroot = {}\n"
        "\n"
        "# 控制面 + dashboard 共用的监听地址。app 的窗口连 127.0.0.1:<端口>。\n"
        "control_addr = \"0.0.0.0:9009\"\n"
        "\n"
        "# 边缘入口:公网 HTTP / TCP 从这里进来。\n"
        "ingress_addr = \"0.0.0.0:8080\"\n"
        "\n"
        "# 数据面:agent 主动连这里。\n"
        "data_addr = \"0.0.0.0:9008\"\n"
        "\n"
        "# 拼隧道 URL 用的公网后缀,例如 tunnels.example.com。\n"
        "public_host = \"\"\n"
        "\n"
        "# TCP 隧道端口范围。\n"
        "tcp_port_range = \"18000-18100\"\n"
        "\n"
        "# 内嵌 peer-to-peer 中继(默认不跑):\n"
        "# [relay]\n"
        "# serve = \"0.0.0.0:8081\"\n"
        "# url = \"https://relay.example.com\"\n",
        comment_text(display(path)), toml_string(display(config_dir)));
}

Result<fs::path> ensure_server_config(const ConfigLocation& location) {
    fs::path path = server_config_path(location);
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as present and its path
    // is returned without writing anything.
    if (fs::symlink_status(path, error).type() != fs::file_type::not_found && !error) return path;
    if (location.override_path)
        return fail("NORVIK_SERVER_CONFIG 指向的配置文件不存在: " + display(path));
    // open creates no folders, so the parent has to exist first. create_directories clears the
    // error on success, so what the lookup above left in it does not count.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), error);
        if (error) return fail("无法创建 " + display(path.parent_path()) + ": " + error.message());
    }
    // The flag is not looked at afterwards: a file that another process created in the meantime is
    // used like one that was found.
    bool existed = false;
    if (auto written =
            create_exclusive(path, default_server_config(path, location.config_dir), existed);
        !written)
        return fail("无法写入 " + display(path) + ": " + written.error().message());
    return path;
}

std::optional<DashboardAddress> dashboard_address_for(std::string_view control_addr) {
    auto parsed = SocketAddr::parse(trim(control_addr));
    if (!parsed) return std::nullopt;
    std::string ip = parsed->ip_text();
    // A zone suffix is cut off, so fe80::1%eth0 continues as fe80::1.
    if (auto percent = ip.find('%'); percent != std::string::npos) ip.resize(percent);
    if (ip == "0.0.0.0")
        ip = "127.0.0.1";
    else if (ip == "::")
        ip = "::1";
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    std::string text = parsed->is_v6() ? "[" + ip + "]" : ip;
    text += ":" + std::to_string(parsed->port());
    auto addr = SocketAddr::parse(text);
    if (!addr) return std::nullopt;
    return DashboardAddress{"http://" + addr->to_string(), *addr};
}

DashboardAddress dashboard_address_from_file(const fs::path& path) {
    // The result is dereferenced unchecked, so default_control_addr must itself be an address that
    // parses.
    auto fallback = [] { return *dashboard_address_for(default_control_addr); };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fallback();
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fallback();
    std::string text = buffer.str();
    if (!norvik::server::utf8::valid(text)) return fallback();
    toml::table document;
    try {
        document = toml::parse(text);
    } catch (const toml::parse_error&) {
        return fallback();
    }
    const toml::node* node = document.get("control_addr");
    if (!node) return fallback();
    // An integer, as in control_addr = 9009, is a node but no string, so it ends in the fallback
    // too.
    const auto* value = node->as_string();
    if (!value) return fallback();
    return dashboard_address_for(value->get()).value_or(fallback());
}

DashboardAddress dashboard_address(const ConfigLocation& location) {
    return dashboard_address_from_file(server_config_path(location));
}

}  // namespace norvik::app

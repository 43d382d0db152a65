#include "norvik/server/admin/config_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "norvik/server/core/config.hpp"
#include "norvik/server/core/config_toml.hpp"
#include "norvik/server/core/socket_addr.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::server {

namespace {

using Kind = SettableKey::Kind;

constexpr std::array<SettableKey, 16> settable_table = {{
    {"dataroot", "path", "数据根目录(数据库、ACME 缓存等)", Kind::text},
    {"control_addr", "addr", "控制面 + dashboard 监听地址", Kind::socket_address},
    {"ingress_addr", "addr", "公网 HTTP/TCP 入口监听地址", Kind::socket_address},
    {"data_addr", "addr", "agent 数据面监听地址", Kind::socket_address},
    {"public_host", "host", "拼隧道 URL 用的公网后缀", Kind::text},
    {"tcp_port_range", "START-END", "公网 TCP 端口范围", Kind::port_range},
    {"relay.serve", "addr", "内嵌中继监听地址(unset 后不启动中继)", Kind::socket_address},
    {"relay.url", "url", "通告给 agent 的中继 URL", Kind::text},
    {"relay.tls_cert", "path", "中继 TLS 证书链(PEM)", Kind::text},
    {"relay.tls_key", "path", "中继 TLS 私钥(PEM)", Kind::text},
    {"relay.https_addr", "addr", "中继 HTTPS 监听地址", Kind::socket_address},
    {"relay.quic_addr", "addr", "中继 QUIC 地址发现监听地址", Kind::socket_address},
    {"relay.acme", "domain,...", "ACME 域名列表(逗号分隔)", Kind::domain_list},
    {"relay.acme_email", "email", "ACME 账户联系邮箱", Kind::text},
    {"relay.acme_staging", "bool", "使用 Let's Encrypt staging", Kind::boolean},
    {"relay.acme_cache", "path", "ACME 证书缓存目录", Kind::text},
}};

constexpr std::string_view restart_notice = "重启 norvik-server 后生效。";

// ---------------------------------------------------------------------------------------------
// JSON output: members in ascending byte order (the objects are maps), two blanks per level.

ConfigJson json_text(std::string text) {
    return ConfigJson{std::move(text)};
}

void write_pretty(const ConfigJson& value, std::size_t depth, std::string& out) {
    const std::string inner((depth + 1) * 2, ' ');
    const std::string outer(depth * 2, ' ');
    if (const auto* array = std::get_if<ConfigJson::Array>(&value.value)) {
        if (array->empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < array->size(); ++i) {
            out += inner;
            write_pretty((*array)[i], depth + 1, out);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        out += outer + "]";
    } else if (const auto* object = std::get_if<ConfigJson::Object>(&value.value)) {
        if (object->empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        std::size_t left = object->size();
        for (const auto& [name, member] : *object) {
            out += inner + json_text(name).dump() + ": ";
            write_pretty(member, depth + 1, out);
            out += --left ? ",\n" : "\n";
        }
        out += outer + "}";
    } else {
        out += value.dump();
    }
}

void print_pretty(const ConfigJson& value, std::string& out) {
    write_pretty(value, 0, out);
    out += '\n';
}

// ---------------------------------------------------------------------------------------------
// Values read back from the effective configuration (`get`).

std::string toml_text_of(const toml::node& node) {
    std::ostringstream text;
    node.visit([&](const auto& n) {
        if constexpr (toml::is_table<decltype(n)> || toml::is_array<decltype(n)>)
            text << toml::toml_formatter(n);
        else
            text << n;
    });
    return text.str();
}

// A value in TOML syntax, written the way the editor writes new values.
std::string toml_value_text(const toml::node& node) {
    if (auto s = node.value_exact<std::string>()) return tomledit::render_value(*s);
    if (auto b = node.value_exact<bool>()) return *b ? "true" : "false";
    if (const auto* array = node.as_array()) {
        std::string text = "[";
        for (const auto& element : *array) {
            if (text.size() > 1) text += ", ";
            text += toml_value_text(element);
        }
        return text + "]";
    }
    return toml_text_of(node);
}

// A table as TOML text: its values, then its tables as sections.
void write_table(const toml::table& table, const std::string& prefix, std::string& out) {
    for (const auto& [name, node] : table) {
        if (!node.is_table())
            out += tomledit::render_key(name.str()) + " = " + toml_value_text(node) + "\n";
    }
    for (const auto& [name, node] : table) {
        if (const auto* sub = node.as_table()) {
            const std::string path = prefix + tomledit::render_key(name.str());
            out += "\n[" + path + "]\n";
            write_table(*sub, path + ".", out);
        }
    }
}

std::string value_to_text(const toml::node& node) {
    if (auto s = node.value_exact<std::string>()) return *s;
    if (auto b = node.value_exact<bool>()) return *b ? "true" : "false";
    if (auto i = node.value_exact<std::int64_t>()) return std::to_string(*i);
    if (auto d = node.value_exact<double>()) return fmt::format("{}", *d);
    if (const auto* array = node.as_array()) {
        if (array->empty()) return "[]";
        std::string text;
        for (const auto& element : *array) {
            if (!text.empty()) text += ", ";
            text += value_to_text(element);
        }
        return text;
    }
    if (const auto* table = node.as_table()) {
        std::string text;
        write_table(*table, "", text);
        while (text.ends_with('\n'))
            text.pop_back();
        return text;
    }
    return toml_text_of(node);
}

ConfigJson json_of(const toml::node& node) {
    if (auto s = node.value_exact<std::string>()) return json_text(*s);
    if (auto b = node.value_exact<bool>()) return ConfigJson{*b};
    if (const auto* array = node.as_array()) {
        ConfigJson::Array items;
        for (const auto& element : *array)
            items.push_back(json_of(element));
        return ConfigJson{std::move(items)};
    }
    if (const auto* table = node.as_table()) {
        ConfigJson::Object members;
        for (const auto& [name, member] : *table)
            members.emplace(std::string(name.str()), json_of(member));
        return ConfigJson{std::move(members)};
    }
    // The configuration holds no numbers or dates; should one appear, its TOML text stands in.
    return json_text(toml_text_of(node));
}

// ---------------------------------------------------------------------------------------------
// Reading the file as an editable document.

Result<std::string> read_text(const std::filesystem::path& path, bool allow_missing,
                              bool& missing) {
    missing = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A parent that is a file means no such file too; making the directory reports it.
        if ((errno == ENOENT || errno == ENOTDIR) && allow_missing) {
            missing = true;
            return std::string();
        }
        return std::unexpected(os_error(errno, "无法读取 " + path.string()));
    }
    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(os_error(error, "无法读取 " + path.string()));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::valid(text)) {
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context("无法读取 " + path.string()));
    }
    return text;
}

Result<tomledit::Document> read_config_document(const std::filesystem::path& path,
                                                bool allow_missing) {
    bool missing = false;
    auto text = read_text(path, allow_missing, missing);
    if (!text) return std::unexpected(std::move(text.error()));
    if (missing) return tomledit::Document();
    auto document = tomledit::Document::parse(*text);
    if (!document) {
        // A syntax error reads as `validate` shows it; the editor's own refusal has no snippet.
        auto report = toml_syntax_report(*text);
        return std::unexpected(Error(report ? std::move(*report) : document.error().to_string())
                                   .context("无法解析 " + path.string()));
    }
    return std::move(*document);
}

// ---------------------------------------------------------------------------------------------
// The actions.

Result<> show(const std::filesystem::path& path, bool json, std::string& out) {
    auto config = load_config(path);
    if (!config) return std::unexpected(std::move(config.error()));
    if (json) {
        auto text = to_json_string(*config);
        if (!text) return std::unexpected(std::move(text.error()));
        out += *text + "\n";
        return {};
    }
    out += fmt::format("# 有效配置(含默认值):{}\n", path.string());
    auto text = to_toml_string(*config);
    if (!text) return std::unexpected(std::move(text.error()));
    out += *text;
    return {};
}

Result<> get(const std::filesystem::path& path, const std::string& key, bool json,
             std::string& out) {
    auto config = load_config(path);
    if (!config) return std::unexpected(std::move(config.error()));
    auto tree = to_toml_value(*config);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const toml::node* node = &*tree;
    for (const auto& segment : tomledit::split_key(key)) {
        const toml::table* table = node->as_table();
        node = table ? table->get(segment) : nullptr;
        if (!node) {
            return fail(
                fmt::format("配置项 `{}` 不存在;用 `norvik-server config keys` 查看可用的键", key));
        }
    }
    if (json) {
        print_pretty(
            ConfigJson{ConfigJson::Object{{"key", json_text(key)}, {"value", json_of(*node)}}},
            out);
    } else {
        out += value_to_text(*node) + "\n";
    }
    return {};
}

void keys(std::string& out) {
    out += fmt::format("{:<22} {:<12} 说明\n", "KEY", "TYPE");
    for (const auto& row : settable_table)
        out += fmt::format("{:<22} {:<12} {}\n", row.key, row.type, row.description);
}

Result<> validate(const std::filesystem::path& path, bool json, std::string& out) {
    auto config = load_config(path);
    if (!config) return std::unexpected(std::move(config.error()));
    if (!json) {
        out += fmt::format("配置有效:{}\n", path.string());
        return {};
    }
    auto tree = to_json_value(*config);
    if (!tree) return std::unexpected(std::move(tree.error()));
    print_pretty(ConfigJson{ConfigJson::Object{{"config", std::move(*tree)},
                                               {"path", json_text(path.string())},
                                               {"valid", ConfigJson{true}}}},
                 out);
    return {};
}

// The edited text must load as a configuration before it replaces the file.
Result<> check_and_write(const std::filesystem::path& target, const std::string& text,
                         std::string context) {
    if (auto config = parse_config_text(text); !config)
        return std::unexpected(std::move(config.error()).context(std::move(context)));
    return write_config_atomically(target, text);
}

Result<> set(const std::filesystem::path& path, const std::string& key, const std::string& typed,
             bool json, std::string& out) {
    auto value = parse_setting(key, typed);
    if (!value) return std::unexpected(std::move(value.error()));
    // A link stays a link, live or dangling: the file it names is read, locked and replaced.
    const std::filesystem::path target = edit_target(path);
    auto lock = lock_config_file(target);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = read_config_document(target, true);
    if (!document) return std::unexpected(std::move(document.error()));
    if (auto edited = document->set(tomledit::split_key(key), *value); !edited) {
        if (edited.error().segment.empty())
            return fail(fmt::format("无法在 {} 里写入 `{}`", path.string(), key));
        return fail(fmt::format("`{}` 不是 TOML table,无法写入 `{}`", edited.error().segment, key));
    }
    if (auto written = check_and_write(target, document->text(),
                                       fmt::format("写入 `{}` 后配置校验失败,文件未修改", key));
        !written) {
        return written;
    }
    if (json) {
        print_pretty(ConfigJson{ConfigJson::Object{{"key", json_text(key)},
                                                   {"path", json_text(path.string())},
                                                   {"restart_required", ConfigJson{true}},
                                                   {"value", json_text(typed)}}},
                     out);
    } else {
        out += fmt::format("已更新 {} = {}\n配置文件:{}\n{}\n", key, typed, path.string(),
                           restart_notice);
    }
    return {};
}

Result<> unset(const std::filesystem::path& path, const std::string& key, bool json,
               std::string& out) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return fail(fmt::format("配置文件不存在:{}", path.string()));
    const std::filesystem::path target = edit_target(path);
    auto lock = lock_config_file(target);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto document = read_config_document(target, false);
    if (!document) return std::unexpected(std::move(document.error()));
    if (key.empty()) return fail("配置项不能为空");
    auto removed = document->unset(tomledit::split_key(key));
    if (!removed) {
        if (removed.error().segment.empty())
            return fail(fmt::format("无法在 {} 里删除 `{}`", path.string(), key));
        return fail(
            fmt::format("`{}` 不是 TOML table,无法删除 `{}`", removed.error().segment, key));
    }
    if (!*removed) {
        if (json) {
            out += ConfigJson{ConfigJson::Object{{"key", json_text(key)},
                                                 {"path", json_text(path.string())},
                                                 {"removed", ConfigJson{false}}}}
                       .dump() +
                   "\n";
        } else {
            out += fmt::format("{} 本来就没有显式设置\n", key);
        }
        return {};
    }
    if (auto written = check_and_write(target, document->text(),
                                       fmt::format("删除 `{}` 后配置校验失败,文件未修改", key));
        !written) {
        return written;
    }
    if (json) {
        print_pretty(ConfigJson{ConfigJson::Object{{"key", json_text(key)},
                                                   {"path", json_text(path.string())},
                                                   {"removed", ConfigJson{true}},
                                                   {"restart_required", ConfigJson{true}}}},
                     out);
    } else {
        out += fmt::format("已删除 {},将回落到默认值\n配置文件:{}\n{}\n", key, path.string(),
                           restart_notice);
    }
    return {};
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

std::span<const SettableKey> settable_keys() {
    return settable_table;
}

Result<tomledit::Value> parse_setting(std::string_view key, std::string_view typed) {
    const SettableKey* row = nullptr;
    for (const auto& candidate : settable_table) {
        if (candidate.key == key) row = &candidate;
    }
    if (!row)
        return fail(
            fmt::format("未知配置项 `{}`;用 `norvik-server config keys` 查看可用的键", key));
    const std::string_view value = utf8::trim_white_space(typed);
    switch (row->kind) {
        case Kind::text:
            return std::string(value);
        case Kind::socket_address:
            if (!SocketAddr::parse(value)) {
                return std::unexpected(
                    Error("invalid socket address syntax")
                        .context(fmt::format("`{}` 不是合法的 `IP:端口` 地址", value)));
            }
            return std::string(value);
        case Kind::port_range: {
            auto range = parse_port_range(value);
            if (!range)
                return fail(fmt::format("`{}` 不是合法的端口范围: {}", value, range.error()));
            return format_port_range(*range);
        }
        case Kind::domain_list: {
            std::vector<std::string> domains;
            if (value.empty()) return domains;
            std::string_view rest = value;
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view domain = utf8::trim_white_space(rest.substr(0, comma));
                if (domain.empty()) return fail("`relay.acme` 里的域名不能为空");
                domains.emplace_back(domain);
                if (comma == std::string_view::npos) return domains;
                rest.remove_prefix(comma + 1);
            }
        }
        case Kind::boolean: {
            const std::string lower = ascii_lower(value);
            for (std::string_view word : {"true", "1", "yes", "on"}) {
                if (lower == word) return true;
            }
            for (std::string_view word : {"false", "0", "no", "off"}) {
                if (lower == word) return false;
            }
            return fail(fmt::format("`{}` 不是布尔值;用 true / false", value));
        }
    }
    return fail("unreachable");
}

Result<> run_config_command(const std::filesystem::path& path, const ConfigCommand& action,
                            bool json, std::string& out) {
    // "~" means the home folder here just as when the server loads the file.
    const std::filesystem::path file = expand_home(path);
    struct Runner {
        const std::filesystem::path& file;
        bool json;
        std::string& out;
        Result<> operator()(const ConfigPath&) const {
            out += file.string() + "\n";
            return {};
        }
        Result<> operator()(const ConfigShow&) const { return show(file, json, out); }
        Result<> operator()(const ConfigGet& c) const { return get(file, c.key, json, out); }
        Result<> operator()(const ConfigSet& c) const {
            return set(file, c.key, c.value, json, out);
        }
        Result<> operator()(const ConfigUnset& c) const { return unset(file, c.key, json, out); }
        Result<> operator()(const ConfigKeys&) const {
            keys(out);
            return {};
        }
        Result<> operator()(const ConfigValidate&) const { return validate(file, json, out); }
    };
    return std::visit(Runner{file, json, out}, action);
}

Result<> run_config_command(const std::filesystem::path& path, const ConfigCommand& action,
                            bool json) {
    std::string out;
    auto result = run_config_command(path, action, json, out);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return result;
}

}  // namespace norvik::server

#include "norvik/server/admin/query.hpp"

#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "norvik/server/admin/api_records.hpp"
#include "norvik/server/admin/terminal_text.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::server {
namespace {

// A text from the instance as one table cell: escaped, cut to `width`, padded to it.
std::string cell(std::string_view text, std::size_t width) {
    return pad_right(truncate_cell(shown(text), width), width);
}

// Counts come from whatever answers on the dashboard port, so a sum of two stops at the largest
// count instead of wrapping round to a small one.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

json::Value json_of(const ConfigJson& node) {
    return std::visit(
        [](const auto& v) -> json::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return json::Value::make_bool(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return json::Value::make_text(v);
            } else if constexpr (std::is_same_v<T, ConfigJson::Array>) {
                json::Value::List items;
                for (const auto& item : v)
                    items.push_back(json_of(item));
                return json::Value::make_list(std::move(items));
            } else {
                json::Value::Map pairs;
                for (const auto& [key, member] : v)
                    pairs.emplace_back(key, json_of(member));
                return json::Value::make_map(std::move(pairs));
            }
        },
        node.value);
}

void print_json(const json::Value& value, const Print& print) {
    std::string out;
    write_pretty(value, out);
    out += '\n';
    print(out);
}

asio::awaitable<Result<>> status(const Config& config, const std::filesystem::path& config_path,
                                 bool json_output, const InstanceClient& client,
                                 const Print& print) {
    auto instance = co_await client.probe_instance();
    if (json_output) {
        auto config_tree = to_json_value(config);
        if (!config_tree) co_return std::unexpected(std::move(config_tree.error()));
        json::Value::Map members;
        members.emplace_back("config", json_of(*config_tree));
        members.emplace_back("config_path",
                             json::Value::make_text(utf8::lossy(config_path.string())));
        if (!instance) {
            members.emplace_back("error", json::Value::make_text(instance.error().to_string()));
            members.emplace_back("running", json::Value::make_bool(false));
        } else {
            auto metrics = co_await client.metrics();
            members.emplace_back("instance", instance_to_json_value(*instance));
            members.emplace_back("metrics",
                                 metrics ? to_json_value(*metrics) : json::Value::make_null());
            members.emplace_back("running", json::Value::make_bool(true));
        }
        auto document = json::Value::make_map(std::move(members));
        sort_members(document);
        print_json(document, print);
        co_return Result<>{};
    }

    print(config_summary(config, config_path));
    if (!instance) {
        print(fmt::format("状态        未运行\n{}\n", instance.error().to_string()));
        co_return Result<>{};
    }
    print(
        fmt::format("状态        运行中\n"
                    "版本        {}  pid {}\n"
                    "面板        {}\n"
                    "已运行      {}\n",
                    shown(instance->version), instance->pid, shown(instance->dashboard_url),
                    format_duration(instance->uptime_secs)));
    auto metrics = co_await client.metrics();
    if (!metrics) {
        print(fmt::format("指标        读取失败: {}\n", metrics.error().to_string()));
        co_return Result<>{};
    }
    const MetricsSnapshot& m = *metrics;
    print(fmt::format(
        "在线 agent  {}\n"
        "活动连接    {}\n"
        "隧道        {} ({} http / {} tcp)\n"
        "HTTP 请求   {}\n"
        "流量        ↑ {}  ↓ {}\n",
        m.agents_online, m.active_connections, saturating_sum(m.http_tunnels, m.tcp_tunnels),
        m.http_tunnels, m.tcp_tunnels, m.requests_total, format_bytes(m.traffic_in_bytes),
        format_bytes(m.traffic_out_bytes)));
    co_return Result<>{};
}

asio::awaitable<Result<>> clients(bool json_output, const InstanceClient& client,
                                  const Print& print) {
    if (auto running = co_await client.ensure_running(); !running)
        co_return std::unexpected(std::move(running.error()));
    auto rows = co_await client.clients();
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (json_output) {
        std::string out;
        write_rows_pretty(*rows, out);
        print(out + "\n");
    } else {
        print(clients_text(*rows));
    }
    co_return Result<>{};
}

asio::awaitable<Result<>> tunnels(bool json_output, const InstanceClient& client,
                                  const Print& print) {
    if (auto running = co_await client.ensure_running(); !running)
        co_return std::unexpected(std::move(running.error()));
    auto response = co_await client.tunnels();
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (json_output) {
        std::string out;
        write_rows_pretty(response->tunnels, out);
        print(out + "\n");
    } else {
        print(tunnels_text(response->tunnels));
    }
    co_return Result<>{};
}

asio::awaitable<Result<>> metrics(bool prometheus, bool json_output, const InstanceClient& client,
                                  const Print& print) {
    if (auto running = co_await client.ensure_running(); !running)
        co_return std::unexpected(std::move(running.error()));
    if (prometheus) {
        auto body = co_await client.http_get("/api/metrics/prometheus");
        if (!body) co_return std::unexpected(std::move(body.error()));
        print(utf8::lossy(*body));
        co_return Result<>{};
    }
    auto snapshot = co_await client.metrics();
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    if (json_output) {
        print_json(to_json_value(*snapshot), print);
    } else {
        print(metrics_text(*snapshot));
    }
    co_return Result<>{};
}

asio::awaitable<Result<>> open(bool print_only, const InstanceClient& client, const Print& print) {
    auto instance = co_await client.probe_instance();
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    print(shown(instance->dashboard_url) + "\n");
    if (print_only) co_return Result<>{};
    if (auto opened = open_in_browser(instance->dashboard_url); !opened) co_return opened;
    print("已在默认浏览器里打开面板\n");
    co_return Result<>{};
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
    constexpr double kib = 1024.0;
    constexpr double mib = kib * 1024;
    constexpr double gib = mib * 1024;
    double x = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{:.0f} B", x);
    if (bytes < 1024ull * 1024) return fmt::format("{:.1f} KiB", x / kib);
    if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MiB", x / mib);
    return fmt::format("{:.2f} GiB", x / gib);
}

std::string format_duration(std::uint64_t s) {
    if (s < 60) return fmt::format("{}s", s);
    if (s < 3600) return fmt::format("{}m", s / 60);
    if (s < 86'400) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
    return fmt::format("{}d{:02}h", s / 86'400, (s % 86'400) / 3600);
}

std::string config_summary(const Config& config, const std::filesystem::path& config_path) {
    std::string public_host =
        trim_unicode_space(config.public_host).empty() ? std::string("—") : config.public_host;
    std::string relay = config.relay.serve ? config.relay.serve->to_string() : "关闭";
    return fmt::format(
        "配置        {}\n"
        "数据目录    {}\n"
        "控制面      {}\n"
        "入口        {}\n"
        "数据面      {}\n"
        "公网后缀    {}\n"
        "TCP 端口    {}-{}\n"
        "内嵌中继    {}\n",
        config_path.string(), config.dataroot.string(), config.control_addr.to_string(),
        config.ingress_addr.to_string(), config.data_addr.to_string(), public_host,
        config.tcp_port_range.start, config.tcp_port_range.end, relay);
}

std::string clients_text(const std::vector<ClientRow>& rows) {
    if (rows.empty()) return "没有在线 agent\n";
    std::string out =
        fmt::format("{} {} ONLINE\n", pad_right("AGENT", 18), pad_right("SUBDOMAINS", 36));
    for (const auto& row : rows) {
        out += fmt::format("{} {} {}\n", cell(row.agent_id, 18), cell(row.sub_domain, 36),
                           format_duration(row.online_secs));
    }
    return out;
}

std::string tunnels_text(const std::vector<TunnelRow>& rows) {
    if (rows.empty()) return "没有活动隧道\n";
    auto line = [](std::string_view type, std::string_view name, std::string_view remote,
                   std::string_view status, std::string_view in, std::string_view out) {
        return fmt::format("{} {} {} {} {} {}\n", cell(type, 6), cell(name, 30), cell(remote, 20),
                           cell(status, 8), pad_left(in, 10), pad_left(out, 10));
    };
    std::string out = line("TYPE", "NAME", "PUBLIC", "STATUS", "IN", "OUT");
    for (const auto& row : rows) {
        out += line(row.type, row.name, row.remote, row.status, format_bytes(row.in_bytes),
                    format_bytes(row.out_bytes));
    }
    return out;
}

std::string metrics_text(const MetricsSnapshot& m) {
    return fmt::format(
        "在线 agent   {}\n"
        "活动连接     {}\n"
        "HTTP 隧道    {}\n"
        "TCP 隧道     {}\n"
        "HTTP 请求    {}\n"
        "入站流量     {}\n"
        "出站流量     {}\n",
        m.agents_online, m.active_connections, m.http_tunnels, m.tcp_tunnels, m.requests_total,
        format_bytes(m.traffic_in_bytes), format_bytes(m.traffic_out_bytes));
}

bool is_query_command(const CliCommand& command) {
    return std::holds_alternative<StatusCommand>(command) ||
           std::holds_alternative<ClientsCommand>(command) ||
           std::holds_alternative<TunnelsCommand>(command) ||
           std::holds_alternative<MetricsCommand>(command) ||
           std::holds_alternative<OpenCommand>(command);
}

asio::awaitable<Result<>> run_query(const CliCommand& command, const Config& config,
                                    const std::filesystem::path& config_path, bool json,
                                    const InstanceClient& client, const Print& print) {
    if (std::holds_alternative<StatusCommand>(command))
        co_return co_await status(config, config_path, json, client, print);
    if (std::holds_alternative<ClientsCommand>(command))
        co_return co_await clients(json, client, print);
    if (std::holds_alternative<TunnelsCommand>(command))
        co_return co_await tunnels(json, client, print);
    if (const auto* m = std::get_if<MetricsCommand>(&command))
        co_return co_await metrics(m->prometheus, json, client, print);
    if (const auto* o = std::get_if<OpenCommand>(&command))
        co_return co_await open(o->print_only, client, print);
    co_return fail(fmt::format("`{}` is not a query subcommand", command_name(command)));
}

Result<> run_query_command(const CliCommand& command, const std::filesystem::path& config_path,
                           bool json) {
    auto config = load_config(config_path);
    if (!config) return std::unexpected(std::move(config.error()));
    InstanceClient client(dashboard_addr(*config));
    Print to_stdout = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };

    asio::io_context runtime(1);
    std::optional<Result<>> outcome;
    std::exception_ptr failure;
    asio::co_spawn(runtime, run_query(command, *config, config_path, json, client, to_stdout),
                   [&](std::exception_ptr e, Result<> result) {
                       failure = e;
                       outcome = std::move(result);
                   });
    runtime.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*outcome);
}

}  // namespace norvik::server

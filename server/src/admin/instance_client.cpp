#include "norvik/server/admin/instance_client.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/admin/api_records.hpp"
#include "norvik/server/admin/terminal_text.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::server {
namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

Error io_error(const boost::system::error_code& ec, const std::string& where) {
    return Error(ec.message()).context(fmt::format("请求 http://{} 失败", where));
}

// Writes the request and reads until the peer closes. Bounded by the caller's timer.
asio::awaitable<Result<std::string>> exchange(tcp::socket& socket, const std::string& request,
                                              std::size_t max_bytes, const std::string& where) {
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(request), as_result);
    if (write_error) co_return std::unexpected(io_error(write_error, where));
    if (written != request.size()) {
        co_return std::unexpected(
            Error("write accepted zero bytes").context(fmt::format("请求 http://{} 失败", where)));
    }
    std::string reply;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), as_result);
        reply.append(chunk.data(), n);
        if (reply.size() > max_bytes) {
            co_return std::unexpected(Error(fmt::format("reply larger than {} bytes", max_bytes))
                                          .context(fmt::format("请求 http://{} 失败", where)));
        }
        if (read_error == asio::error::eof) break;
        if (read_error) co_return std::unexpected(io_error(read_error, where));
    }
    co_return reply;
}

// "+200", "404": decimal digits after at most one "+", at most 65535.
std::optional<std::uint16_t> status_code(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint16_t code = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), code);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return code;
}

std::string not_running_text(std::string_view address, std::string_view cause) {
    return fmt::format(
        "无法连接 norvik-server 面板 http://{}:{}\n"
        "\n"
        "server 可能没有在运行。启动:\n"
        "  systemctl start norvik-server\n"
        "  norvik-server --config <FILE>\n"
        "\n"
        "面板地址由配置里的 control_addr 决定(通配地址按回环访问)。",
        address, cause);
}

// The member "app" of an object (its last occurrence), if it is a text.
std::string app_name(const json::Value& value) {
    std::string name = "unknown";
    if (value.kind() != json::Value::Kind::map) return name;
    for (const auto& [key, member] : value.pairs()) {
        if (key != "app") continue;
        name = member.kind() == json::Value::Kind::text ? member.text() : "unknown";
    }
    return name;
}

template <class T>
Result<T> json_body(json::Result<T> read, std::string_view path) {
    if (!read) {
        return std::unexpected(
            Error(read.error().to_string()).context(fmt::format("{}: 返回的不是合法 JSON", path)));
    }
    return std::move(*read);
}

}  // namespace

tcp::endpoint dashboard_addr(const Config& config) {
    tcp::endpoint configured = to_endpoint(config.control_addr);
    auto address = configured.address();
    if (address.is_v4()) {
        if (address.to_v4().is_unspecified())
            return {asio::ip::address_v4::loopback(), configured.port()};
        return configured;
    }
    auto v6 = address.to_v6();
    if (v6.is_unspecified()) return {asio::ip::address_v6::loopback(), configured.port()};
    // A fresh endpoint carries flow information 0; the scope id goes too.
    return {asio::ip::address_v6(v6.to_bytes(), 0), configured.port()};
}

Result<std::string> parse_http_response(std::string_view bytes) {
    constexpr std::string_view not_http = "server 返回了非 HTTP 响应";
    if (bytes.size() < 4) return fail(std::string(not_http));
    auto end_of_head = bytes.find("\r\n\r\n");
    if (end_of_head == std::string_view::npos) return fail(std::string(not_http));
    std::string_view head = bytes.substr(0, end_of_head);
    std::string_view body = bytes.substr(end_of_head + 4);
    if (!utf8::valid(head)) return fail("server 返回了非 UTF-8 响应头");

    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto pieces = split_unicode_space(line);
    std::optional<std::uint16_t> code;
    if (pieces.size() >= 2) code = status_code(pieces[1]);
    if (!code) return fail("server 返回了无法解析的状态行");

    if (*code >= 200 && *code <= 299) return std::string(body);
    std::string text = utf8::lossy(body);
    return fail(
        fmt::format("dashboard 返回 HTTP {}: {}", *code, shown_lines(trim_unicode_space(text))));
}

asio::awaitable<Result<std::string>> InstanceClient::http_get(std::string path) const {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    const std::string where = address_text();

    tcp::socket socket(executor);
    asio::steady_timer timer(executor, bounds_.connect);
    auto connected =
        co_await (socket.async_connect(address_, as_result) || timer.async_wait(as_result));
    if (connected.index() == 1) co_return fail(fmt::format("连接 http://{} 超时", where));
    if (auto [ec] = std::get<0>(connected); ec) {
        co_return std::unexpected(
            Error(ec.message()).context(fmt::format("连接 http://{} 失败", where)));
    }

    const std::string request =
        fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
    timer.expires_after(bounds_.exchange);
    auto exchanged = co_await (exchange(socket, request, bounds_.max_reply_bytes, where) ||
                               timer.async_wait(as_result));
    if (exchanged.index() == 1) co_return fail(fmt::format("请求 http://{} 超时", where));
    auto reply = std::move(std::get<0>(exchanged));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return parse_http_response(*reply);
}

Error not_running_error(std::string_view address, const Error& cause) {
    return Error(not_running_text(address, cause.to_string()));
}

asio::awaitable<Result<Instance>> InstanceClient::probe_instance() const {
    constexpr std::string_view path = "/api/instance";
    const std::string where = address_text();
    auto body = co_await http_get(std::string(path));
    if (!body) co_return std::unexpected(not_running_error(where, body.error()));
    auto value = json_body(read_json_value(*body), path);
    if (!value) co_return std::unexpected(not_running_error(where, value.error()));

    std::string app = app_name(*value);
    if (app != instance_app_name) {
        co_return fail(fmt::format(
            "http://{} 上不是 norvik-server(app = `{}`)。检查配置里的 control_addr,或换一个端口。",
            where, shown(app)));
    }
    auto instance = instance_from_value(*value);
    if (!instance) {
        co_return std::unexpected(
            Error(instance.error().to_string())
                .context(fmt::format("http://{}: /api/instance 字段不完整", where)));
    }
    co_return std::move(*instance);
}

asio::awaitable<Result<>> InstanceClient::ensure_running() const {
    auto instance = co_await probe_instance();
    if (!instance) co_return std::unexpected(std::move(instance.error()));
    co_return Result<>{};
}

asio::awaitable<Result<std::vector<ClientRow>>> InstanceClient::clients() const {
    constexpr std::string_view path = "/api/clients";
    auto body = co_await http_get(std::string(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return json_body(read_client_rows(*body), path);
}

asio::awaitable<Result<TunnelsResponse>> InstanceClient::tunnels() const {
    constexpr std::string_view path = "/api/tunnels";
    auto body = co_await http_get(std::string(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return json_body(read_tunnels_response(*body), path);
}

asio::awaitable<Result<MetricsSnapshot>> InstanceClient::metrics() const {
    constexpr std::string_view path = "/api/metrics";
    auto body = co_await http_get(std::string(path));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return json_body(read_metrics_snapshot(*body), path);
}

}  // namespace norvik::server

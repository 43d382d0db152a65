#include "norvik/server/core/http.hpp"

#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "norvik/server/core/log.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::http";
// The wait for each request, its head and what body it has, from the accept or from the end of
// the last answer. The port's requests are small and come at once: an agent's WebSocket upgrade,
// sent as soon as it has connected, and the dashboard's polls (every 3 s) and probes. 10 s lets a
// slow link lose a segment or two on the way and keeps a polling dashboard's keep-alive
// connection, while a connection that sends nothing gives its place in the port's budget back
// soon (it held it for a minute before).
constexpr auto request_limit = std::chrono::seconds(10);
constexpr std::size_t request_body_limit = 64 * 1024;
// What a refused request may still send after our answer before the connection is closed: read
// and dropped, so that its unread bytes do not turn the close into a reset that destroys the
// answer on its way.
constexpr std::size_t refusal_drain_bytes = 1024 * 1024;
constexpr auto refusal_drain_time = std::chrono::seconds(2);

bool is_get_or_head(http::verb method) {
    return method == http::verb::get || method == http::verb::head;
}

// The answer to a request that broke a limit of the parser, if it has one: 414 when the request
// line alone does not fit in the head's limit (the parser has not taken a target yet), 431 when
// the head does not, 413 when the body does not.
std::optional<http::status> limit_status(const boost::system::error_code& ec,
                                         const http::request_parser<http::string_body>& parser) {
    if (ec == http::error::body_limit) return http::status::payload_too_large;
    if (ec != http::error::header_limit) return std::nullopt;
    if (parser.get().target().empty()) return http::status::uri_too_long;
    return http::status::request_header_fields_too_large;
}

// Answers a refused request, ends our side and drains what the client still sends, bounded.
asio::awaitable<void> refuse_request(beast::tcp_stream& stream, http::status status) {
    http::response<http::string_body> out{status, 11};
    out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.keep_alive(false);
    out.body() = std::string(http::obsolete_reason(status));
    out.prepare_payload();
    stream.expires_after(refusal_drain_time);
    auto [write_ec, n] =
        co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (write_ec) co_return;
    std::array<char, 16 * 1024> sink;
    for (std::size_t drained = 0; drained < refusal_drain_bytes;) {
        auto [read_ec, m] = co_await stream.async_read_some(asio::buffer(sink),
                                                            asio::as_tuple(asio::use_awaitable));
        if (read_ec) break;
        drained += m;
    }
}

// `slot` is the connection's place in the port's budget: held for as long as it serves requests,
// and handed to the upgrade of an upgraded one.
asio::awaitable<void> http_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                      BudgetSlot slot) {
    boost::system::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) co_return;
    auto local = socket.local_endpoint(ec);
    if (ec) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        HttpRequest request{{}, remote, local};
        http::request_parser<http::string_body> parser;
        parser.body_limit(request_body_limit);
        stream.expires_after(request_limit);
        auto [read_ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec) {
            if (auto status = limit_status(read_ec, parser))
                co_await refuse_request(stream, *status);
            co_return;
        }
        request.message = parser.release();

        if (const auto* route = router->find(request.path());
            route && route->upgrade && is_get_or_head(request.message.method()) &&
            beast::websocket::is_upgrade(request.message)) {
            stream.expires_never();
            co_await route->upgrade(std::move(stream), std::move(request), std::move(slot));
            co_return;
        }

        auto response = answer(*router, request);
        bool keep_alive = response.keep_alive();
        auto [write_ec, m] =
            co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (write_ec || !keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// The authority and the rest of an absolute-form target ("http://host:port/path?query").
std::optional<std::pair<std::string_view, std::string_view>> split_absolute(
    std::string_view request_target) {
    std::size_t scheme = 0;
    if (starts_with_no_case(request_target, "http://"))
        scheme = 7;
    else if (starts_with_no_case(request_target, "https://"))
        scheme = 8;
    else
        return std::nullopt;
    const auto rest = request_target.substr(scheme);
    const auto end = rest.find_first_of("/?");
    if (end == std::string_view::npos) return std::pair{rest, std::string_view{}};
    return std::pair{rest.substr(0, end), rest.substr(end)};
}

}  // namespace

std::string_view HttpRequest::origin_target() const {
    std::string_view t(message.target().data(), message.target().size());
    if (auto absolute = split_absolute(t)) {
        // "http://host" and "http://host?q" ask for the root.
        if (absolute->second.empty() || absolute->second.front() == '?') return "/";
        return absolute->second;
    }
    return t;
}

std::optional<std::string_view> HttpRequest::host() const {
    std::string_view t(message.target().data(), message.target().size());
    if (auto absolute = split_absolute(t)) return absolute->first;
    auto it = message.find(http::field::host);
    if (it == message.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::string_view HttpRequest::path() const {
    auto t = origin_target();
    return t.substr(0, t.find('?'));
}

HttpResponse HttpResponse::text(http::status status, std::string body) {
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::json(std::string body) {
    return {http::status::ok, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string_view HttpResponse::body_view() const {
    return std::visit([](const auto& b) { return std::string_view(b); }, body);
}

Router& Router::get(std::string path, HttpHandler handler) {
    routes_[std::move(path)].handler = std::move(handler);
    return *this;
}

Router& Router::upgrade(std::string path, UpgradeHandler handler) {
    routes_[std::move(path)].upgrade = std::move(handler);
    return *this;
}

Router& Router::merge(Router other) {
    for (auto& [path, route] : other.routes_)
        routes_[path] = std::move(route);
    return *this;
}

const Router::Route* Router::find(std::string_view path) const {
    if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
    if (auto it = routes_.find(catch_all_route); it != routes_.end()) return &it->second;
    return nullptr;
}

http::response<ResponseBody> answer(const Router& router, const HttpRequest& request) {
    const auto& message = request.message;
    http::response<ResponseBody> out;
    out.version(message.version());
    out.keep_alive(message.keep_alive());

    const auto* route = router.find(request.path());
    if (!route) {
        out.result(http::status::not_found);
    } else if (!is_get_or_head(message.method())) {
        out.result(http::status::method_not_allowed);
        out.set(http::field::allow, "GET,HEAD");
    } else if (route->handler) {
        auto response = route->handler(request);
        out.result(response.status);
        for (auto& [name, value] : response.headers)
            out.set(name, value);
        out.body() = std::move(response.body);
    } else {
        // An upgrade route asked without the upgrade.
        out.result(http::status::bad_request);
        out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.body() = std::string_view("Connection header did not include 'upgrade'");
    }
    out.prepare_payload();
    if (message.method() == http::verb::head) {
        auto length = ResponseBody::size(out.body());
        out.body() = std::string_view{};
        out.content_length(length);
    }
    return out;
}

asio::awaitable<Result<>> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                     ConnectionBudget& budget) {
    // A named handler, not a temporary in the co_await: g++ 12 destroys such a temporary twice
    // when the coroutine ends, and the router's count with it.
    std::function<void(tcp::socket)> on_accept = [router, &budget](tcp::socket socket) {
        auto slot = budget.admit(socket);
        if (!slot) return;
        auto executor = socket.get_executor();
        spawn_task(executor, http_connection(std::move(socket), router, std::move(*slot)), target,
                   "http connection");
    };
    co_return co_await accept_loop(acceptor, target, std::move(on_accept),
                                   AcceptRetry::unless_closed);
}

}  // namespace norvik::server

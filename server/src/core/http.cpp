#include "norvik/server/core/http.hpp"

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
constexpr auto idle_limit = std::chrono::seconds(60);
constexpr std::size_t request_body_limit = 64 * 1024;

bool is_get_or_head(http::verb method) {
    return method == http::verb::get || method == http::verb::head;
}

asio::awaitable<void> http_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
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
        stream.expires_after(idle_limit);
        auto [read_ec, n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec) co_return;
        request.message = parser.release();

        if (const auto* route = router->find(request.path());
            route && route->upgrade && is_get_or_head(request.message.method()) &&
            beast::websocket::is_upgrade(request.message)) {
            stream.expires_never();
            co_await route->upgrade(std::move(stream), std::move(request));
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

std::string_view HttpRequest::path() const {
    std::string_view t(message.target().data(), message.target().size());
    return t.substr(0, t.find('?'));
}

HttpResponse HttpResponse::text(http::status status, std::string body) {
    return {status, {{http::field::content_type, "text/plain; charset=utf-8"}}, std::move(body)};
}

HttpResponse HttpResponse::json(std::string body) {
    return {http::status::ok, {{http::field::content_type, "application/json"}}, std::move(body)};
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
        for (auto& [field, value] : response.headers)
            out.set(field, value);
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

asio::awaitable<Result<>> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
    // A named handler, not a temporary in the co_await: g++ 12 destroys such a temporary twice
    // when the coroutine ends, and the router's count with it.
    std::function<void(tcp::socket)> on_accept = [router](tcp::socket socket) {
        auto executor = socket.get_executor();
        spawn_task(executor, http_connection(std::move(socket), router), target, "http connection");
    };
    co_return co_await accept_loop(acceptor, target, std::move(on_accept),
                                   AcceptRetry::unless_closed);
}

}  // namespace norvik::server

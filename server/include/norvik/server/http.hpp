// The HTTP/1.1 server of the control port: one router carries the control channel's routes
// (WebSocket upgrade at /api/tunnel, /api/healthz) and the dashboard's. Handlers are plain
// functions from a request to a response; upgrade routes take the connection over.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "norvik/server/net.hpp"

namespace norvik::server {

namespace beast = boost::beast;
namespace http = beast::http;

struct HttpRequest {
    http::request<http::string_body> message;
    tcp::endpoint remote;  // peer of the TCP connection
    tcp::endpoint local;   // our end of it

    // The target without its query string.
    std::string_view path() const;
};

struct HttpResponse {
    http::status status = http::status::ok;
    std::vector<std::pair<http::field, std::string>> headers;
    // A string_view body points at data that outlives the response (embedded files).
    std::variant<std::string, std::string_view> body;

    static HttpResponse text(http::status status, std::string body);
    static HttpResponse json(std::string body);
    std::string_view body_view() const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Takes the connection over after its request head was read; nothing has been answered yet.
using UpgradeHandler = std::function<asio::awaitable<void>(beast::tcp_stream, HttpRequest)>;

// Routes by exact path; "/{*path}" is the catch-all, which a literal path always beats. Every
// route answers GET, and HEAD like GET without the body; other methods get 405.
class Router {
  public:
    Router& get(std::string path, HttpHandler handler);
    Router& upgrade(std::string path, UpgradeHandler handler);
    // Adds the routes of `other`; the two share no path.
    Router& merge(Router other);

    struct Route {
        HttpHandler handler;
        UpgradeHandler upgrade;
    };
    const Route* find(std::string_view path) const;

  private:
    std::map<std::string, Route, std::less<>> routes_;
};

inline constexpr std::string_view catch_all_route = "/{*path}";

// Answers one request that is not an upgrade: routing, the method rule, HEAD.
http::response<http::string_body> answer(const Router& router, const HttpRequest& request);

// Serves `router` on `acceptor` for ever (keep-alive connections, each on its own strand).
// Only a failure of the listener itself ends it.
asio::awaitable<Result<>> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace norvik::server

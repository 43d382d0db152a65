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
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/net.hpp"

namespace norvik::server {

namespace beast = boost::beast;
namespace http = beast::http;

struct HttpRequest {
    http::request<http::string_body> message;
    tcp::endpoint remote;  // peer of the TCP connection
    tcp::endpoint local;   // our end of it

    // The target in origin form ("/path?query"); an absolute-form target ("http://host/path")
    // loses its scheme and authority.
    std::string_view origin_target() const;
    // The target without its query string (of the origin form).
    std::string_view path() const;
    // The host the client asked for: the authority of an absolute-form target, else the Host
    // header; none without either.
    std::optional<std::string_view> host() const;
};

struct HttpResponse {
    http::status status = http::status::ok;
    // By name, so that headers Beast has no field for (Content-Security-Policy) can be sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // A string_view body points at data that outlives the response (embedded files).
    std::variant<std::string, std::string_view> body;

    static HttpResponse text(http::status status, std::string body);
    static HttpResponse json(std::string body);
    std::string_view body_view() const;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Takes the connection over after its request head was read; nothing has been answered yet. The
// slot is the connection's place in the port's budget, for the handler to give back once the
// connection no longer counts against it (a control connection that has logged in).
using UpgradeHandler =
    std::function<asio::awaitable<void>(beast::tcp_stream, HttpRequest, BudgetSlot)>;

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

// A reply body that owns its text or views bytes that outlive the reply (embedded files are
// sent straight from the program image).
struct ResponseBody {
    using value_type = std::variant<std::string, std::string_view>;

    static std::uint64_t size(const value_type& body) { return view(body).size(); }
    static std::string_view view(const value_type& body) {
        return std::visit([](const auto& b) { return std::string_view(b); }, body);
    }

    class writer {
      public:
        using const_buffers_type = asio::const_buffer;

        template <bool is_request, class Fields>
        writer(const http::header<is_request, Fields>&, const value_type& body)
            : body_(view(body)) {}
        void init(boost::system::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
            ec = {};
            if (body_.empty()) return boost::none;
            auto buffer = asio::const_buffer(body_.data(), body_.size());
            body_ = {};
            return std::pair{buffer, false};
        }

      private:
        std::string_view body_;
    };
};

// Answers one request that is not an upgrade: routing, the method rule, HEAD.
http::response<ResponseBody> answer(const Router& router, const HttpRequest& request);

// Serves `router` on `acceptor` for ever (keep-alive connections, each on its own strand).
// Only a failure of the listener itself ends it. A request whose line, head or body is over
// the limits is answered 414, 431 or 413, and its connection closed; one that has not arrived
// whole within 10 s of the accept or of the last answer ends its connection.
//
// Every connection takes a slot of `budget` as it is accepted, or is shed (see
// ConnectionBudget::admit): a connection that has sent nothing yet may be an upgrade or a request,
// so each counts. A connection serving requests holds it for its life, which its idle requests'
// deadline keeps short; an upgraded one hands it to the upgrade.
asio::awaitable<Result<>> serve_http(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                     ConnectionBudget& budget);

}  // namespace norvik::server

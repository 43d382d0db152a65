// A scripted peer on a loopback port for the instance client's tests: for each request path it
// answers with fixed bytes and closes, or keeps the connection open and says nothing. Runs on the
// test's io_context, beside the client.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/core/net.hpp"

namespace norvik::server::testing {

// nullopt: accept, read the request, then stay silent.
using Script = std::map<std::string, std::optional<std::string>>;

struct FakePeer {
    explicit FakePeer(asio::io_context& io, Script replies)
        : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          script(std::move(replies)) {
        asio::co_spawn(io, serve(), asio::detached);
    }

    tcp::endpoint address() const { return acceptor.local_endpoint(); }

    asio::awaitable<void> serve() {
        for (;;) {
            auto socket =
                std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
            asio::co_spawn(acceptor.get_executor(), answer(socket), asio::detached);
        }
    }

    asio::awaitable<void> answer(std::shared_ptr<tcp::socket> socket) {
        std::string request;
        co_await asio::async_read_until(*socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                        asio::use_awaitable);
        requests.push_back(request);
        auto path_start = request.find(' ') + 1;
        auto path = request.substr(path_start, request.find(' ', path_start) - path_start);
        auto found = script.find(path);
        if (found == script.end()) {
            co_await asio::async_write(
                *socket, asio::buffer(std::string("HTTP/1.0 404 NF\r\n\r\n")), asio::use_awaitable);
        } else if (found->second) {
            co_await asio::async_write(*socket, asio::buffer(*found->second), asio::use_awaitable);
        } else {
            silent.push_back(socket);
        }
    }

    tcp::acceptor acceptor;
    Script script;
    std::vector<std::string> requests;
    std::vector<std::shared_ptr<tcp::socket>> silent;
};

// Runs `task` on `io` beside whatever else runs there, and returns its result.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        result = std::move(value);
        io.stop();
    });
    io.restart();
    io.run();
    return std::move(*result);
}

// An HTTP/1.0 200 reply with `body`.
inline std::string ok(std::string_view body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + std::string(body);
}

inline std::string instance_body(std::string_view app = "norvik-server") {
    return R"({"app":")" + std::string(app) +
           R"(","version":"0.2.0","pid":42,"control_addr":"0.0.0.0:9009",)"
           R"("dashboard_url":"http://127.0.0.1:9009","uptime_secs":3661,"started_unix":1})";
}

}  // namespace norvik::server::testing

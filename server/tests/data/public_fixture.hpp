// Shared by the tests of the public entry points (ingress, relay, tcp): the process-wide state
// they read, loopback socket pairs, and running a test body on an io_context with a bound.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/config.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/state.hpp"

namespace norvik::server::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Fills the slots the ingress reads (each only when still empty) and returns the public host in
// force; tests build their Host values from it.
inline std::string public_state() {
    if (!try_global_config()) {
        Config config;
        config.public_host = "tunnel.test";
        set_global_config(config);
    }
    init_metrics();
    set_registry(new_registry());
    return global_config().public_host;
}

// Two connected loopback sockets: {accepted side, connecting side}.
inline std::pair<tcp::socket, tcp::socket> socket_pair(const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(executor);
    client.connect(acceptor.local_endpoint());
    return {acceptor.accept(), std::move(client)};
}

// Runs `body` on `io` to its end; a body that does not finish within the bound fails the test
// instead of hanging it.
inline void run_bounded(asio::io_context& io, asio::awaitable<void> body,
                        std::chrono::seconds bound = std::chrono::seconds(60)) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        io.stop();
    });
    io.run_for(bound);
    ASSERT_TRUE(done) << "test body did not finish";
    if (failure) std::rethrow_exception(failure);
}

// Everything the peer sends until it ends its side (or resets the connection).
template <class Stream>
asio::awaitable<std::string> read_all(Stream& stream) {
    std::string out;
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), no_throw);
        out.append(buffer, n);
        if (ec) co_return out;
    }
}

}  // namespace norvik::server::testing

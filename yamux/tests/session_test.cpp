// Sessions of our own on both ends of a loopback connection: data, half-close, reset, flow
// control, limits, cancellation, protocol errors and use from other threads.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <numeric>
#include <thread>

#include "norvik/yamux/session.hpp"

namespace norvik::yamux {
namespace {

using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::pair<tcp::socket, tcp::socket> socket_pair(asio::any_io_executor ex) {
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(ex);
    client.connect(acceptor.local_endpoint());
    return {acceptor.accept(), std::move(client)};
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return v;
}

awaitable<std::vector<std::uint8_t>> read_to_eof(stream& s) {
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> buf;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof)
            co_return out;
        if (ec)
            throw boost::system::system_error(ec);
    }
}

// A server and a client session over loopback, run by one thread unless a test adds more.
class SessionTest : public ::testing::Test {
  protected:
    void make(options server_opts = {}, options client_opts = {}) {
        auto [a, b] = socket_pair(ioc_.get_executor());
        server_opts.client = false;
        client_opts.client = true;
        server_.emplace(std::move(a), server_opts);
        client_.emplace(std::move(b), client_opts);
        server_->start();
        client_->start();
    }

    // Runs the test body to its end (bounded: a hung body fails instead of blocking).
    void run(std::function<awaitable<void>()> body, int threads = 1) {
        std::promise<void> done;
        auto fut = done.get_future();
        asio::co_spawn(ioc_, body(), [&](std::exception_ptr e) {
            if (e)
                done.set_exception(e);
            else
                done.set_value();
            if (server_)
                server_->close();
            if (client_)
                client_->close();
        });
        std::vector<std::thread> pool;
        for (int i = 1; i < threads; ++i)
            pool.emplace_back([this] { ioc_.run_for(std::chrono::seconds(60)); });
        ioc_.run_for(std::chrono::seconds(60));
        for (auto& t : pool)
            t.join();
        ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "test body hung";
        fut.get();
    }

    asio::io_context ioc_;
    std::optional<session> server_;
    std::optional<session> client_;
};

TEST_F(SessionTest, EchoBothDirectionsAndHalfClose) {
    make();
    run([&]() -> awaitable<void> {
        auto s = co_await server_->async_open(use_awaitable);
        auto c = co_await client_->async_accept(use_awaitable);
        EXPECT_EQ(s.id() % 2, 0u);
        const auto data = pattern(3 * 1024 * 1024 + 17, 1);
        // client echoes whatever comes until FIN, then half-closes itself
        auto echo = [&]() -> awaitable<void> {
            auto got = co_await read_to_eof(c);
            co_await asio::async_write(c, asio::buffer(got), use_awaitable);
            co_await c.async_close_write(use_awaitable);
        };
        auto send = [&]() -> awaitable<std::vector<std::uint8_t>> {
            co_await asio::async_write(s, asio::buffer(data), use_awaitable);
            co_await s.async_close_write(use_awaitable);
            co_return co_await read_to_eof(s);
        };
        auto back = co_await (echo() && send());
        EXPECT_TRUE(back == data);
        // after both FINs: reads keep reporting the end, writes are refused
        std::array<char, 4> b;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(ec, asio::error::eof);
        auto [wec, wn] = co_await s.async_write_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(wec, error_code(error::write_closed));
    });
}

}  // namespace
}  // namespace norvik::yamux

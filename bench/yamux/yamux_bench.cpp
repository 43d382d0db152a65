// Throughput of our yamux (server opens the streams and sends, client reads) against plain TCP
// over loopback in the same process and run, and the peak memory of the process.
//   yamux_bench [MiB per run] [threads]
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "norvik/yamux/session.hpp"

namespace y = norvik::yamux;
namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t chunk = 256 * 1024;
int threads = 2;

namespace {

// Sends in whole chunks per call (asio's default condition would cut each call at 64 KiB).
std::size_t whole(const boost::system::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

template <typename Stream>
awaitable<void> send_bytes(Stream& s, std::size_t total) {
    std::vector<char> buf(chunk, 'x');
    for (std::size_t off = 0; off < total; off += chunk)
        co_await asio::async_write(s, asio::buffer(buf.data(), std::min(chunk, total - off)), whole,
                                   asio::use_awaitable);
}

template <typename Stream>
awaitable<std::size_t> drain(Stream& s) {
    std::vector<char> buf(chunk);
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        total += n;
        if (ec)
            co_return total;
    }
}

// Runs `body` on a pool of `threads` and returns the seconds it took.
double timed(int threads, std::function<awaitable<void>(asio::io_context&)> body) {
    asio::io_context ioc;
    std::promise<void> done;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(asio::make_strand(ioc), body(ioc), [&](std::exception_ptr e) {
        if (e)
            std::rethrow_exception(e);
        ioc.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool)
        t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::pair<tcp::socket, tcp::socket> socket_pair(asio::io_context& ioc) {
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(asio::make_strand(ioc));
    client.connect(acceptor.local_endpoint());
    tcp::socket server(asio::make_strand(ioc));
    acceptor.accept(server);
    server.set_option(tcp::no_delay(true));
    client.set_option(tcp::no_delay(true));
    return {std::move(server), std::move(client)};
}

// `conns` plain TCP connections, each carrying total / conns bytes.
double plain_tcp(std::size_t conns, std::size_t total) {
    return timed(threads, [=](asio::io_context& ioc) -> awaitable<void> {
        std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
        for (std::size_t i = 0; i < conns; ++i)
            pairs.push_back(socket_pair(ioc));
        auto left = std::make_shared<std::size_t>(conns);
        asio::steady_timer all(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
        auto ex = all.get_executor();
        for (auto& [a, b] : pairs) {
            asio::co_spawn(
                a.get_executor(),
                [](tcp::socket& s, std::size_t n) -> awaitable<void> {
                    co_await send_bytes(s, n);
                    s.shutdown(tcp::socket::shutdown_send);
                }(a, total / conns),
                asio::detached);
            asio::co_spawn(
                b.get_executor(), [](tcp::socket& s) -> awaitable<void> { co_await drain(s); }(b),
                [&, left, ex](std::exception_ptr) {
                    asio::post(ex, [&, left] {
                        if (--*left == 0)
                            all.cancel();
                    });
                });
        }
        co_await all.async_wait(tuple_awaitable);
    });
}

// One yamux connection with `streams` server-opened streams, each carrying total / streams.
double yamux_streams(std::size_t streams, std::size_t total) {
    return timed(threads, [=](asio::io_context& ioc) -> awaitable<void> {
        auto [a, b] = socket_pair(ioc);
        y::options so, co;
        co.client = true;
        y::session server(std::move(a), so), client(std::move(b), co);
        server.start();
        client.start();
        auto left = std::make_shared<std::size_t>(streams);
        asio::steady_timer all(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
        auto ex = all.get_executor();
        for (std::size_t i = 0; i < streams; ++i) {
            auto s = co_await server.async_open(asio::use_awaitable);
            auto c = co_await client.async_accept(asio::use_awaitable);
            asio::co_spawn(
                asio::make_strand(ioc),
                [](y::stream st, std::size_t n) -> awaitable<void> {
                    co_await send_bytes(st, n);
                    co_await st.async_close_write(asio::use_awaitable);
                    co_await drain(st);
                }(std::move(s), total / streams),
                asio::detached);
            asio::co_spawn(
                asio::make_strand(ioc),
                [](y::stream st) -> awaitable<void> {
                    co_await drain(st);
                    co_await st.async_close_write(tuple_awaitable);
                }(std::move(c)),
                [&, left, ex](std::exception_ptr) {
                    asio::post(ex, [&, left] {
                        if (--*left == 0)
                            all.cancel();
                    });
                });
        }
        co_await all.async_wait(tuple_awaitable);
        std::printf("  (receiver granted %.1f MiB at the end, round trip %.0f us)\n",
                    static_cast<double>(client.granted_window()) / (1 << 20),
                    static_cast<double>(client.rtt().count()) / 1000.0);
    });
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 4096;
    if (argc > 2)
        threads = std::stoi(argv[2]);
    const std::size_t total = mib << 20;
    const auto rate = [&](double secs) { return static_cast<double>(total) / secs / 1e6; };
    std::printf("%zu MiB per run, loopback, %d threads\n", mib, threads);
    double one_conn = 0;
    for (std::size_t n : {1, 100}) {
        const double t = rate(plain_tcp(n, total));
        const double m = rate(yamux_streams(n, total));
        if (n == 1)
            one_conn = t;
        std::printf(
            "%3zu stream(s): plain TCP (%zu conn) %8.0f MB/s   yamux %8.0f MB/s   ratio %.2f", n, n,
            t, m, m / t);
        if (n > 1)
            std::printf("   (to one TCP connection %.2f)", m / one_conn);
        std::printf("\n");
    }
    std::printf("peak RSS of the process: %ld MiB\n", peak_rss_kib() / 1024);
}

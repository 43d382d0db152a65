// The server side of the end-to-end tests (and of the Go benchmark): listens on loopback, prints
// "listening PORT", and runs one yamux server session per connection in the given mode:
//   echo                echo every inbound stream until FIN, then FIN
//   open N SIZE         open N streams; on each send SIZE pattern bytes (seed: stream id) and
//                       FIN, read to FIN checking the peer's pattern (seed: id + 1000000); then
//                       print "ok N" or "fail ..."
//   rst                 on each inbound stream read one byte, reset it, then print what a read
//                       and a write report: "reset read=MSG write=MSG"
//   sink                read and discard every inbound stream (benchmark)
//   tcpsink             no yamux: read and discard the connection (benchmark baseline)
// Option (first): --keepalive-ms N sets our own ping interval.
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "norvik/yamux/session.hpp"
#include "pattern.hpp"

namespace y = norvik::yamux;
namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
// Accepts loopback connections and gives each its own coroutine on its own strand, which either
// drains the raw socket or runs a yamux session over it. In open mode that coroutine opens streams
// and waits for their verdicts; otherwise it accepts streams and spawns a handler for each
// according to the mode. The session lives in the connection's coroutine, which therefore waits
// for the session to end before returning. Most operations use this token, which delivers errors
// as values so that EOF and resets can be handled without exceptions.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

struct config {
    std::string mode;
    std::size_t count = 0;
    std::size_t size = 0;
    std::chrono::milliseconds keepalive{30'000};
};

// Called from several pool threads, so the lock keeps lines whole. std::endl flushes each one,
// letting a process that reads our output through a pipe see the port or a result at once.
void say(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::cout << line << std::endl;
}

awaitable<void> echo(y::stream s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        // Bytes are written back before ec is examined, so data delivered together with EOF is
        // still echoed.
        if (n > 0) {
            auto [wec, wn] =
                co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple_awaitable);
            if (wec)
                co_return;
        }
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return;
    }
    // Reached only after EOF, when everything read has been written back. The other errors return
    // above without closing the write side.
    co_await s.async_close_write(tuple_awaitable);
}

// Any error, EOF included, ends the loop. Nothing is ever written back and the write side is not
// closed explicitly.
awaitable<void> sink(y::stream s) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        if (ec)
            co_return;
    }
}

awaitable<void> reset_after_one_byte(y::stream s) {
    std::array<std::uint8_t, 1> b;
    co_await s.async_read_some(asio::buffer(b), tuple_awaitable);
    // The reset comes between the reads: the first read waits for the peer to send something, and
    // its result is ignored. The read and write that follow exist only to collect the errors a
    // locally reset stream reports.
    s.reset();
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(b), tuple_awaitable);
    auto [wec, wn] = co_await s.async_write_some(asio::buffer(b), tuple_awaitable);
    say("reset read=" + rec.message() + " write=" + wec.message());
}

// Sends SIZE bytes and checks SIZE bytes on one stream; true when both went right.
awaitable<bool> exchange(y::stream& s, std::size_t size) {
    const std::uint64_t id = s.id();
    auto send = [&]() -> awaitable<bool> {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (std::size_t off = 0; off < size;) {
            // The last chunk may be short: a size of 300000 goes out as 262144 and then 37856
            // bytes. With size 0 the loop is skipped and only the close is sent.
            const auto n = std::min(buf.size(), size - off);
            norvik::yamux::testing::fill_pattern(id, off, buf.data(), n);
            auto [ec, w] =
                co_await asio::async_write(s, asio::buffer(buf.data(), n), tuple_awaitable);
            if (ec)
                co_return false;
            off += n;
        }
        auto [ec, unused] = co_await s.async_close_write(tuple_awaitable);
        co_return !ec;
    };
    auto receive = [&]() -> awaitable<bool> {
        std::vector<std::uint8_t> buf(64 * 1024);
        std::size_t off = 0;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
            // Reads may split the data anywhere, so off carries the position in the pattern from
            // one read to the next. The peer's seed differs from ours: on stream 3 we send seed 3
            // and expect 1000003, so plainly echoed data does not pass.
            if (n > 0 && !norvik::yamux::testing::check_pattern(id + 1'000'000, off, buf.data(), n))
                co_return false;
            off += n;
            // EOF counts as success only at exactly the expected length, which catches both
            // missing and surplus bytes.
            if (ec == asio::error::eof)
                co_return off == size;
            if (ec)
                co_return false;
        }
    };
    using namespace asio::experimental::awaitable_operators;
    // Both halves run at once, so neither side has to finish sending before it starts to read. The
    // operator cancels the other half only on an exception; a false result is an ordinary value,
    // so both verdicts are collected and combined below. The lambdas refer to this frame, which
    // outlives them because it waits here.
    auto r = co_await (send() && receive());
    co_return std::get<0>(r) && std::get<1>(r);
}

awaitable<void> open_many(y::session& session, const config& cfg) {
    auto ex = co_await asio::this_coro::executor;
    // The counters and the timer are shared with the completion handlers, which may still run
    // after an early return on a failed open.
    auto failed = std::make_shared<std::atomic<std::size_t>>(0);
    auto left = std::make_shared<std::atomic<std::size_t>>(cfg.count);
    // Used as an event, not a clock: it never expires on its own, and cancelling it wakes the wait
    // below.
    auto all_done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < cfg.count;) {
        auto [ec, s] = co_await session.async_open(tuple_awaitable);
        if (ec == y::error::not_ready) {  // the peer has not accepted our last SYNs yet
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(tuple_awaitable);
            continue;
        }
        if (ec) {
            say("fail open: " + ec.message());
            co_return;
        }
        // Counted only after a successful open, so a not_ready retry does not use up one of the
        // requested streams.
        ++i;
        // each stream on a strand of its own, as the relays run
        auto strand = asio::make_strand(ex);
        asio::co_spawn(
            strand,
            [](y::stream st, std::size_t size) -> awaitable<bool> {
                co_return co_await exchange(st, size);
            }(std::move(s), cfg.size),
            [failed, left, all_done, strand_ex = ex](std::exception_ptr e, bool ok) {
                // The failure is recorded before left is decremented, so the total is complete
                // once left reaches zero.
                if (e || !ok)
                    ++*failed;
                // The cancel is posted to this coroutine's strand because a timer must not be
                // touched from two threads. It also cannot run too early: the coroutine does not
                // suspend between spawning the last stream and starting the wait, so the wait is
                // already pending when the cancel executes.
                if (--*left == 0)
                    asio::post(strand_ex, [all_done] { all_done->cancel(); });
            });
    }
    co_await all_done->async_wait(tuple_awaitable);
    if (*failed == 0)
        say("ok " + std::to_string(cfg.count));
    else
        say("fail " + std::to_string(failed->load()) + " streams");
}

// cfg is held by reference and must outlive every connection; it belongs to main, which joins the
// pool before returning.
awaitable<void> serve(tcp::socket sock, const config& cfg) {
    if (cfg.mode == "tcpsink") {
        std::vector<std::uint8_t> buf(256 * 1024);
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (ec)
                co_return;
        }
    }
    y::options opts;
    opts.keepalive_interval = cfg.keepalive;
    y::session session(std::move(sock), opts);
    session.start();
    if (cfg.mode == "open") {
        co_await open_many(session, cfg);
    } else {
        for (;;) {
            auto [ec, s] = co_await session.async_accept(tuple_awaitable);
            if (ec)
                break;
            auto strand = asio::make_strand(co_await asio::this_coro::executor);
            if (cfg.mode == "echo")
                asio::co_spawn(strand, echo(std::move(s)), asio::detached);
            if (cfg.mode == "sink")
                asio::co_spawn(strand, sink(std::move(s)), asio::detached);
            if (cfg.mode == "rst")
                asio::co_spawn(strand, reset_after_one_byte(std::move(s)), asio::detached);
        }
    }
    // Keeps the session alive in this frame until it has ended. In open mode this means the
    // connection stays up after the result line until something ends the session.
    auto end = co_await session.async_wait_end(asio::use_awaitable);
    say("end " + end.reason.message());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    config cfg;
    if (args.size() >= 2 && args[0] == "--keepalive-ms") {
        cfg.keepalive = std::chrono::milliseconds(std::stoul(args[1]));
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) {
        std::cerr << "usage: yamux_peer [--keepalive-ms N] echo|open N SIZE|rst|sink|tcpsink\n";
        return 2;
    }
    cfg.mode = args[0];
    if (cfg.mode == "open") {
        if (args.size() != 3) {
            std::cerr << "open needs N and SIZE\n";
            return 2;
        }
        cfg.count = std::stoul(args[1]);
        cfg.size = std::stoul(args[2]);
    }
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
    // so a client may connect as soon as it reads the printed line.
    tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    say("listening " + std::to_string(acceptor.local_endpoint().port()));
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
            for (;;) {
                auto sock =
                    co_await acceptor.async_accept(asio::make_strand(ioc), asio::use_awaitable);
                // Taken before the socket is moved into serve, since the evaluation order of the
                // arguments below is unspecified.
                auto ex = sock.get_executor();
                // An exception that leaves serve arrives here as a pointer and is reported as a
                // line, so one failed connection does not stop the others.
                asio::co_spawn(ex, serve(std::move(sock), cfg), [](std::exception_ptr e) {
                    if (!e)
                        return;
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& err) {
                        say(std::string("fail ") + err.what());
                    }
                });
            }
        },
        asio::detached);
    // hardware_concurrency may return 0, which still gives 2 threads; 16 cores give 8. The loop
    // starts at 1 because the main thread also runs the context.
    const auto threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : pool)
        t.join();
}

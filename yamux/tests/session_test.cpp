// Sessions of our own on both ends of a loopback connection: data, half-close, reset, flow
// control, limits, cancellation, protocol errors and use from other threads.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <map>
#include <numeric>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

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
        if (ec == asio::error::eof) co_return out;
        if (ec) throw boost::system::system_error(ec);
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
        asio::co_spawn(asio::make_strand(ioc_), body(), [&](std::exception_ptr e) {
            if (e)
                done.set_exception(e);
            else
                done.set_value();
            if (server_) server_->close();
            if (client_) client_->close();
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

awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(tuple_awaitable);
}

// A pending read spread over several buffers is filled across frame boundaries in order.
TEST_F(SessionTest, PendingReadFillsSeveralBuffersAcrossFrames) {
    make();
    run([&]() -> awaitable<void> {
        auto s = co_await server_->async_open(use_awaitable);
        auto c = co_await client_->async_accept(use_awaitable);
        const auto data = pattern(40 * 1024 + 5, 9);  // three frames
        std::vector<std::uint8_t> got(data.size());
        std::size_t have = 0;
        auto reader = [&]() -> awaitable<void> {
            while (have < got.size()) {
                const auto rest = got.size() - have;
                const auto first = std::min<std::size_t>(rest, 7);
                std::array<asio::mutable_buffer, 3> bufs{
                    asio::buffer(got.data() + have, first),
                    asio::buffer(got.data() + have + first, (rest - first) / 2),
                    asio::buffer(got.data() + have + first + (rest - first) / 2,
                                 rest - first - (rest - first) / 2)};
                have += co_await c.async_read_some(bufs, use_awaitable);
            }
        };
        co_await (reader() && asio::async_write(s, asio::buffer(data), use_awaitable));
        EXPECT_TRUE(got == data);
    });
}

// A reader that stops reading stalls only its own stream: its writer stops at the window while
// another stream carries far more than that.
TEST_F(SessionTest, SlowReaderStallsOnlyItsStream) {
    make();
    run([&]() -> awaitable<void> {
        auto slow = co_await server_->async_open(use_awaitable);
        auto fast = co_await server_->async_open(use_awaitable);
        auto slow_c = co_await client_->async_accept(use_awaitable);
        auto fast_c = co_await client_->async_accept(use_awaitable);
        const auto big = pattern(2 * 1024 * 1024, 2);
        std::size_t slow_written = 0;
        auto blocked_write = [&]() -> awaitable<void> {
            for (;;) {
                auto [ec, n] = co_await slow.async_write_some(
                    asio::buffer(big.data() + slow_written, big.size() - slow_written),
                    tuple_awaitable);
                slow_written += n;
                if (ec) co_return;
            }
        };
        auto fast_transfer = [&]() -> awaitable<std::vector<std::uint8_t>> {
            auto data = pattern(16 * 1024 * 1024, 3);
            auto writer = [&]() -> awaitable<void> {
                co_await asio::async_write(fast, asio::buffer(data), use_awaitable);
                co_await fast.async_close_write(use_awaitable);
            };
            auto got = co_await (writer() && read_to_eof(fast_c));
            co_return got;
        };
        // the fast transfer ends; the blocked write is then cancelled by the timer
        auto r = co_await (fast_transfer() &&
                           (blocked_write() || sleep_for(std::chrono::milliseconds(200))));
        EXPECT_EQ(std::get<0>(r).size(), 16u * 1024 * 1024);
        EXPECT_EQ(slow_written, std::size_t{initial_stream_window});  // exactly the window
        // the stalled stream is intact: the reader gets the window's worth
        std::vector<std::uint8_t> got(slow_written);
        co_await asio::async_read(slow_c, asio::buffer(got), use_awaitable);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
        EXPECT_LE(client_->granted_window(), options{}.connection_window);
    });
}

TEST_F(SessionTest, ResetFailsEverythingOnBothEnds) {
    make();
    run([&]() -> awaitable<void> {
        auto s = co_await server_->async_open(use_awaitable);
        co_await asio::async_write(s, asio::buffer("x", 1), use_awaitable);
        auto c = co_await client_->async_accept(use_awaitable);
        std::array<char, 8> b;
        // a read pending on the peer when RST arrives fails too
        auto pending = [&]() -> awaitable<error_code> {
            co_await c.async_read_some(asio::buffer(b), use_awaitable);  // the "x"
            auto [ec, n] = co_await c.async_read_some(asio::buffer(b), tuple_awaitable);
            co_return ec;
        };
        auto do_reset = [&]() -> awaitable<void> {
            co_await sleep_for(std::chrono::milliseconds(20));
            s.reset();
        };
        auto ec = co_await (pending() && do_reset());
        EXPECT_EQ(ec, error_code(error::stream_reset));
        const error_code want(error::stream_reset);
        for (auto* st : {&s, &c}) {
            auto [rec, rn] = co_await st->async_read_some(asio::buffer(b), tuple_awaitable);
            auto [wec, wn] = co_await st->async_write_some(asio::buffer(b), tuple_awaitable);
            auto [cec, cn] = co_await st->async_close_write(tuple_awaitable);
            EXPECT_EQ(rec, want);
            EXPECT_EQ(wec, want);
            EXPECT_EQ(cec, want);
        }
        EXPECT_FALSE(server_->is_closed());
    });
}

TEST_F(SessionTest, DroppingAnOpenStreamResetsIt) {
    make();
    run([&]() -> awaitable<void> {
        { auto s = co_await server_->async_open(use_awaitable); }
        auto c = co_await client_->async_accept(use_awaitable);
        std::array<char, 8> b;
        auto [ec, n] = co_await c.async_read_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(ec, error_code(error::stream_reset));
        co_await sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(server_->stream_count(), 0u);
    });
}

// Every waiting operation gives way to cancellation and the object stays usable.
TEST_F(SessionTest, CancellationOfEachWait) {
    make();
    run([&]() -> awaitable<void> {
        const auto tick = [] { return sleep_for(std::chrono::milliseconds(10)); };
        auto accepted = co_await (client_->async_accept(use_awaitable) || tick());
        EXPECT_EQ(accepted.index(), 1u);
        auto s = co_await server_->async_open(use_awaitable);
        auto c = co_await client_->async_accept(use_awaitable);
        std::array<char, 4> b;
        auto read = co_await (c.async_read_some(asio::buffer(b), use_awaitable) || tick());
        EXPECT_EQ(read.index(), 1u);
        auto ended = co_await (server_->async_wait_end(use_awaitable) || tick());
        EXPECT_EQ(ended.index(), 1u);
        // a write blocked on a full window
        const std::vector<char> big(initial_stream_window + 10);
        co_await s.async_write_some(asio::buffer(big), use_awaitable);  // takes the window
        auto blocked = co_await (s.async_write_some(asio::buffer(big), use_awaitable) || tick());
        EXPECT_EQ(blocked.index(), 1u);
        // both still work
        std::vector<char> all(initial_stream_window + 4);
        co_await (asio::async_write(s, asio::buffer("abcd", 4), use_awaitable) &&
                  asio::async_read(c, asio::buffer(all), use_awaitable));
        EXPECT_EQ(std::string(all.end() - 4, all.end()), "abcd");
    });
}

TEST_F(SessionTest, StreamLimitRefusesWithReset) {
    options server_opts;
    server_opts.max_streams = 2;
    make(server_opts);
    run([&]() -> awaitable<void> {
        std::vector<stream> opened;
        for (int i = 0; i < 3; ++i)
            opened.push_back(co_await client_->async_open(use_awaitable));
        std::array<char, 4> b;
        auto [ec, n] = co_await opened[2].async_read_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(ec, error_code(error::stream_reset));
        EXPECT_EQ(server_->stream_count(), 2u);
        auto [oec, os] = co_await server_->async_open(tuple_awaitable);
        EXPECT_EQ(oec, error_code(error::too_many_streams));
    });
}

TEST_F(SessionTest, EndReasonsAndStreamsAfterTheEnd) {
    make();
    run([&]() -> awaitable<void> {
        auto s = co_await server_->async_open(use_awaitable);
        co_await asio::async_write(s, asio::buffer("tail", 4), use_awaitable);
        auto c = co_await client_->async_accept(use_awaitable);
        co_await sleep_for(std::chrono::milliseconds(20));
        client_->close();
        auto server_end = co_await server_->async_wait_end(use_awaitable);
        auto client_end = co_await client_->async_wait_end(use_awaitable);
        EXPECT_EQ(server_end.reason, error_code(error::remote_go_away));
        EXPECT_EQ(client_end.reason, error_code(error::local_close));
        EXPECT_EQ(server_->end_reason(), server_end.reason);
        // bytes that arrived stay readable, then the end is reported
        std::array<char, 8> b;
        auto [ec, n] = co_await c.async_read_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(std::string(b.data(), n), "tail");
        std::tie(ec, n) = co_await c.async_read_some(asio::buffer(b), tuple_awaitable);
        EXPECT_EQ(ec, error_code(error::session_closed));
        auto [oec, os] = co_await server_->async_open(tuple_awaitable);
        EXPECT_EQ(oec, error_code(error::session_closed));
    });
}

// A raw peer on the other end: what we send, and what we do with frames we must ignore.
class RawPeerTest : public SessionTest {
  protected:
    void make_raw(options opts = {}) {
        auto [a, b] = socket_pair(ioc_.get_executor());
        server_.emplace(std::move(a), opts);
        server_->start();
        raw_.emplace(std::move(b));
    }
    awaitable<void> send(std::vector<frame_header> frames) {
        std::vector<std::uint8_t> wire;
        for (const auto& f : frames) {
            const auto h = encode_header(f);
            wire.insert(wire.end(), h.begin(), h.end());
            if (f.type == frame_type::data) wire.resize(wire.size() + f.length, 0x5a);
        }
        co_await asio::async_write(*raw_, asio::buffer(wire), use_awaitable);
    }
    // The next frame whose type is `type` (others skipped, payloads included).
    awaitable<frame_header> next(frame_type type) {
        for (;;) {
            header_bytes b;
            co_await asio::async_read(*raw_, asio::buffer(b), use_awaitable);
            auto h = decode_header(b);
            if (!h) throw std::runtime_error("bad header from the session");
            if (h->type == frame_type::data) {
                std::vector<std::uint8_t> skip(h->length);
                co_await asio::async_read(*raw_, asio::buffer(skip), use_awaitable);
            }
            if (h->type == type) co_return *h;
        }
    }
    std::optional<tcp::socket> raw_;
};

TEST_F(RawPeerTest, AcksAtOnceAndIgnoresUnknownStreams) {
    make_raw();
    run([&]() -> awaitable<void> {
        auto first_ping = co_await next(frame_type::ping);  // our round-trip probe
        EXPECT_TRUE(first_ping.has(flag::syn));
        std::vector<frame_header> frames1{{frame_type::window_update, flag::syn, 1, 0}};
        co_await send(frames1);
        auto ack = co_await next(frame_type::window_update);
        EXPECT_EQ(ack, (frame_header{frame_type::window_update, flag::ack, 1, 0}));
        // data and updates for streams that do not exist are dropped, the session goes on
        std::vector<frame_header> frames2{{frame_type::data, 0, 99, 1000},
                                          {frame_type::window_update, flag::fin, 77, 5},
                                          {frame_type::ping, flag::syn, 0, 4242}};
        co_await send(frames2);
        auto pong = co_await next(frame_type::ping);
        EXPECT_EQ(pong, (frame_header{frame_type::ping, flag::ack, 0, 4242}));
        // the stream accepted earlier is waiting for us
        auto s = co_await server_->async_accept(use_awaitable);
        EXPECT_EQ(s.id(), 1u);
        EXPECT_FALSE(server_->is_closed());
    });
}

// The window we grant is the most the peer may send: within it the bytes are buffered, beyond
// it is a protocol error.
TEST_F(RawPeerTest, DataBeyondTheWindowIsAProtocolError) {
    make_raw();
    run([&]() -> awaitable<void> {
        std::vector<frame_header> frames3{{frame_type::window_update, flag::syn, 1, 0},
                                          {frame_type::data, 0, 1, initial_stream_window}};
        co_await send(frames3);
        co_await sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(server_->is_closed());
        std::vector<frame_header> frames4{{frame_type::data, 0, 1, 1}};
        co_await send(frames4);
        auto go_away = co_await next(frame_type::go_away);
        EXPECT_EQ(go_away.length, static_cast<std::uint32_t>(go_away_code::protocol_error));
        auto end = co_await server_->async_wait_end(use_awaitable);
        EXPECT_EQ(end.reason, error_code(error::protocol_error));
    });
}

// A frame that arrives in one piece reaches a waiting read in one piece, small or large (an HTTP
// reply must not reach its client in two writes); its FIN then ends the stream.
TEST_F(RawPeerTest, AFrameReachesAWaitingReadWhole) {
    make_raw();
    run([&]() -> awaitable<void> {
        std::uint32_t id = 1;
        for (const std::uint32_t size : {1u, 200u, 244u, 245u, 1263u, 16'384u}) {
            std::vector<frame_header> syn{{frame_type::window_update, flag::syn, id, 0}};
            co_await send(syn);
            auto s = co_await server_->async_accept(use_awaitable);
            std::vector<std::uint8_t> got(64 * 1024);
            std::vector<frame_header> data{{frame_type::data, flag::fin, id, size}};
            const auto read =
                co_await (s.async_read_some(asio::buffer(got), use_awaitable) && send(data));
            EXPECT_EQ(read, size) << "frame of " << size << " bytes";
            auto [ec, n] = co_await s.async_read_some(asio::buffer(got), tuple_awaitable);
            EXPECT_EQ(ec, asio::error::eof) << "frame of " << size << " bytes";
            id += 2;
        }
    });
}

TEST_F(RawPeerTest, OpenIsNotReadyWhileSynsAreUnacknowledged) {
    options opts;
    opts.max_unacked_opens = 2;
    make_raw(opts);
    run([&]() -> awaitable<void> {
        auto a = co_await server_->async_open(use_awaitable);
        auto b = co_await server_->async_open(use_awaitable);
        auto [ec, c] = co_await server_->async_open(tuple_awaitable);
        EXPECT_EQ(ec, error_code(error::not_ready));
        std::vector<frame_header> frames5{{frame_type::window_update, flag::ack, a.id(), 0}};
        co_await send(frames5);
        co_await sleep_for(std::chrono::milliseconds(20));
        auto [ec2, d] = co_await server_->async_open(tuple_awaitable);
        EXPECT_FALSE(ec2);
        EXPECT_EQ(d.id(), 6u);
    });
}

// The waiting open that replaces polling: it completes as soon as an ACK makes room.
TEST_F(RawPeerTest, WaitForOpenReadinessEndsWithTheAck) {
    options opts;
    opts.max_unacked_opens = 1;
    make_raw(opts);
    run([&]() -> awaitable<void> {
        auto a = co_await server_->async_open(use_awaitable);
        auto [ec, b] = co_await server_->async_open(tuple_awaitable);
        EXPECT_EQ(ec, error_code(error::not_ready));
        auto waiter = [&]() -> awaitable<error_code> {
            auto [wait_ec, n] = co_await server_->async_wait_open_ready(tuple_awaitable);
            co_return wait_ec;
        };
        auto acker = [&]() -> awaitable<void> {
            co_await sleep_for(std::chrono::milliseconds(20));
            std::vector<frame_header> ack{{frame_type::window_update, flag::ack, a.id(), 0}};
            co_await send(ack);
        };
        auto waited = co_await (waiter() && acker());
        EXPECT_FALSE(waited);
        auto [ec2, c] = co_await server_->async_open(tuple_awaitable);
        EXPECT_FALSE(ec2);
    });
}

// A stream the peer never acknowledges is reset once the open bound has passed: its waiting read
// fails with open_timeout, the peer hears the reset, and the stream no longer counts among the
// unacknowledged ones. One acknowledged in time is left alone.
TEST_F(RawPeerTest, AnUnacknowledgedStreamIsResetAfterTheOpenBound) {
    options opts;
    opts.max_unacked_opens = 1;
    opts.open_timeout = std::chrono::milliseconds(100);
    make_raw(opts);
    run([&]() -> awaitable<void> {
        auto acked = co_await server_->async_open(use_awaitable);
        std::vector<frame_header> ack{{frame_type::window_update, flag::ack, acked.id(), 0}};
        co_await send(ack);
        co_await sleep_for(std::chrono::milliseconds(20));
        auto mute = co_await server_->async_open(use_awaitable);
        const auto began = std::chrono::steady_clock::now();
        std::array<char, 8> b;
        auto reset_seen = [&]() -> awaitable<frame_header> {
            for (;;) {
                auto h = co_await next(frame_type::window_update);
                if (h.has(flag::rst)) co_return h;
            }
        };
        auto [read_ec, n, rst] =
            co_await (mute.async_read_some(asio::buffer(b), tuple_awaitable) && reset_seen());
        EXPECT_EQ(read_ec, error_code(error::open_timeout));
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(100));
        EXPECT_EQ(rst.stream_id, mute.id());
        auto [wec, wn] = co_await mute.async_write_some(asio::buffer("x", 1), tuple_awaitable);
        EXPECT_EQ(wec, error_code(error::open_timeout));
        // Room for another open, and the acknowledged stream still works.
        auto [oec, next_stream] = co_await server_->async_open(tuple_awaitable);
        EXPECT_FALSE(oec);
        co_await asio::async_write(acked, asio::buffer("ok", 2), use_awaitable);
        EXPECT_TRUE(acked.is_open());
    });
}

// A memory account with a bound, as a process gives its sessions.
class BoundedAccount final : public memory_account {
  public:
    explicit BoundedAccount(std::size_t bound) : bound_(bound) {}
    void charge(std::size_t n) noexcept override { used_ += n; }
    bool try_charge(std::size_t n) noexcept override {
        if (used_ + n > bound_) return false;
        used_ += n;
        return true;
    }
    void release(std::size_t n) noexcept override { used_ -= n; }
    bool over() const noexcept override { return used_ > bound_; }
    std::size_t used() const { return used_; }

  private:
    std::size_t bound_;
    std::atomic<std::size_t> used_{0};
};

// What a stream's reader has not taken is counted in the account while it waits; once taken it
// is given back at once when the account is over its bound, and by the keep-alive's turn
// otherwise; the session's end gives back everything.
TEST_F(RawPeerTest, ReceiveBuffersCountInTheMemoryAccount) {
    for (const bool over : {true, false}) {
        SCOPED_TRACE(over ? "account over its bound" : "account under its bound");
        BoundedAccount account(over ? 64 * 1024 : 64 * 1024 * 1024);
        ioc_.restart();
        {
            options opts;
            opts.memory = &account;
            opts.keepalive_interval = std::chrono::milliseconds(300);
            opts.keepalive_timeout = std::chrono::milliseconds(100);
            make_raw(opts);
            run([&]() -> awaitable<void> {
                std::vector<frame_header> frames{{frame_type::window_update, flag::syn, 1, 0},
                                                 {frame_type::data, 0, 1, 200 * 1024}};
                co_await send(frames);
                auto s = co_await server_->async_accept(use_awaitable);
                co_await sleep_for(std::chrono::milliseconds(50));
                EXPECT_EQ(account.used(), 256u * 1024);  // the ring that holds them
                std::vector<char> got(200 * 1024);
                co_await asio::async_read(s, asio::buffer(got), use_awaitable);
                if (over) {
                    EXPECT_EQ(account.used(), 0u);
                } else {
                    EXPECT_EQ(account.used(), 256u * 1024);  // kept for the next bytes...
                    // ...until the keep-alive's turn finds the stream quiet (its pings are
                    // answered so that the session goes on)
                    auto pong = [&]() -> awaitable<void> {
                        for (int i = 0; i < 2; ++i) {
                            auto ping = co_await next(frame_type::ping);
                            std::vector<frame_header> answer{
                                {frame_type::ping, flag::ack, 0, ping.length}};
                            co_await send(answer);
                        }
                    };
                    co_await pong();
                    co_await sleep_for(std::chrono::milliseconds(20));
                    EXPECT_EQ(account.used(), 0u);
                }
                std::vector<frame_header> more{{frame_type::data, 0, 1, 1000}};
                co_await send(more);
                co_await sleep_for(std::chrono::milliseconds(50));
                EXPECT_GT(account.used(), 0u);
            });
        }
        server_.reset();
        raw_.reset();
        EXPECT_EQ(account.used(), 0u);
    }
}

// A window grows only with what the account allows; over its bound a grown window falls back to
// the initial one as the peer uses its credit.
TEST_F(SessionTest, WindowGrowthTakesMemoryFromTheAccount) {
    for (const std::size_t bound : {std::size_t{0}, std::size_t{64} * 1024 * 1024}) {
        SCOPED_TRACE(bound ? "room for growth" : "no room for growth");
        BoundedAccount account(bound);
        ioc_.restart();
        options server_opts;
        server_opts.memory = &account;
        make(server_opts);
        run([&]() -> awaitable<void> {
            auto s = co_await client_->async_open(use_awaitable);
            co_await asio::async_write(s, asio::buffer("h", 1), use_awaitable);
            auto c = co_await server_->async_accept(use_awaitable);
            co_await sleep_for(std::chrono::milliseconds(50));  // the first ping's round trip
            const auto data = pattern(32 * 1024 * 1024, 4);
            auto writer = [&]() -> awaitable<void> {
                co_await asio::async_write(s, asio::buffer(data), use_awaitable);
                co_await s.async_close_write(use_awaitable);
            };
            std::uint64_t largest = 0;
            auto reader = [&]() -> awaitable<std::size_t> {
                std::vector<std::uint8_t> buf(1024 * 1024);
                std::size_t total = 0;
                for (;;) {
                    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), tuple_awaitable);
                    total += n;
                    largest = std::max(largest, server_->granted_window());
                    if (ec) co_return total;
                }
            };
            const auto got = co_await (writer() && reader());
            EXPECT_EQ(got, data.size() + 1);
            if (bound == 0) {
                EXPECT_EQ(largest, std::uint64_t{initial_stream_window});  // never grown
            }
            EXPECT_LE(account.used(), bound + 2 * initial_stream_window);
        });
        server_.reset();
        client_.reset();
        EXPECT_EQ(account.used(), 0u);
    }
}

// write_room is the session's writer backlog left: none while the peer grants no window.
TEST_F(RawPeerTest, WriteRoomFollowsTheBacklogAndTheWindow) {
    options opts;
    opts.write_backlog = 1024 * 1024;
    make_raw(opts);
    run([&]() -> awaitable<void> {
        auto s = co_await server_->async_open(use_awaitable);
        EXPECT_EQ(s.write_room(), 1024u * 1024);
        const auto data = pattern(initial_stream_window, 5);
        co_await asio::async_write(s, asio::buffer(data), use_awaitable);  // the whole window
        EXPECT_EQ(s.write_room(), 0u);
        std::vector<frame_header> credit{{frame_type::window_update, flag::ack, s.id(), 4096}};
        co_await send(credit);
        co_await sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(s.write_room(), 1024u * 1024);
        co_await s.async_close_write(use_awaitable);
        EXPECT_EQ(s.write_room(), 0u);
    });
}

// Concurrent opens of a Go peer reach the wire out of id order; every unused id of the peer's
// parity is a new stream, whatever the order, and an id of our own parity is a protocol error.
TEST_F(RawPeerTest, InboundIdsInAnyOrder) {
    make_raw();
    run([&]() -> awaitable<void> {
        const std::vector<std::uint32_t> ids{3, 1, 9, 5, 7};
        std::vector<frame_header> syns;
        for (auto id : ids)
            syns.push_back({frame_type::window_update, flag::syn, id, 0});
        co_await send(syns);
        for (auto id : ids) {
            auto s = co_await server_->async_accept(use_awaitable);
            EXPECT_EQ(s.id(), id);
        }
        std::vector<frame_header> ours{{frame_type::window_update, flag::syn, 4, 0}};
        co_await send(ours);
        auto end = co_await server_->async_wait_end(use_awaitable);
        EXPECT_EQ(end.reason, error_code(error::protocol_error));
    });
}

// A peer that sends pings faster than it takes our answers: once the bound of waiting answers
// is reached the session ends as a protocol error.
TEST_F(RawPeerTest, PingFloodIsAProtocolError) {
    options opts;
    opts.max_control_frames = 64;
    make_raw(opts);
    run([&]() -> awaitable<void> {
        std::vector<frame_header> pings(4096, {frame_type::ping, flag::syn, 0, 7});
        for (int round = 0; round < 64 && !server_->is_closed(); ++round)
            co_await send(pings);
        auto end = co_await server_->async_wait_end(use_awaitable);
        EXPECT_EQ(end.reason, error_code(error::protocol_error));
    });
}

// Closing while the peer reads nothing: the socket is closed after the close time-out, without
// the Go Away that could not get out.
TEST_F(RawPeerTest, CloseEndsWithinItsBoundWhenThePeerNeverReads) {
    options opts;
    opts.close_timeout = std::chrono::milliseconds(100);
    make_raw(opts);
    run([&]() -> awaitable<void> {
        // A stream with a window far larger than the socket buffers can hold.
        std::vector<frame_header> open{{frame_type::window_update, flag::syn, 1, 64 << 20}};
        co_await send(open);
        auto data = std::make_shared<std::vector<std::uint8_t>>(32 << 20, 0x42);
        auto written = std::make_shared<bool>(false);
        auto executor = co_await asio::this_coro::executor;
        auto s = co_await server_->async_accept(use_awaitable);
        auto writer = [](stream st, auto bytes, auto done) -> awaitable<void> {
            auto [ec, n] = co_await asio::async_write(st, asio::buffer(*bytes), tuple_awaitable);
            *done = !ec;
        };
        asio::co_spawn(executor, writer(std::move(s), data, written), asio::detached);
        co_await sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(*written) << "the peer's buffers took 32 MiB";
        server_->close();
        co_await sleep_for(std::chrono::milliseconds(400));
        bool go_away = false;
        for (;;) {
            header_bytes b;
            auto [ec, n] = co_await asio::async_read(*raw_, asio::buffer(b), tuple_awaitable);
            if (ec) break;
            auto h = decode_header(b);
            if (!h) break;  // the close cut a frame
            go_away = go_away || h->type == frame_type::go_away;
            if (h->type == frame_type::data) {
                std::vector<std::uint8_t> skip(h->length);
                auto [skip_ec, m] =
                    co_await asio::async_read(*raw_, asio::buffer(skip), tuple_awaitable);
                if (skip_ec) break;
            }
        }
        EXPECT_FALSE(go_away);
    });
}

// A bulk transfer as the reader meets it: frames of two streams interleaved, sizes that change,
// control frames in between, socket reads that end mid-header or mid-payload, read buffers that
// run out in the middle of a frame, and reads that wait or come late. Every byte reaches its own
// stream, in order, and FIN ends it.
// A pipe for writes from one: large enough for the test's bytes, closed at the end.
struct test_pipe {
    int fds[2] = {-1, -1};
    explicit test_pipe(std::span<const std::uint8_t> bytes) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        ::fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto r = ::write(fds[1], bytes.data() + done, bytes.size() - done);
            if (r <= 0) throw std::runtime_error("pipe write");
            done += static_cast<std::size_t>(r);
        }
    }
    ~test_pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int queued() const {
        int n = -1;
        ::ioctl(fds[0], FIONREAD, &n);
        return n;
    }
};

// A write from a pipe goes out as data frames of at most the frame size, as far as the peer's
// window allows (the rest stays in the pipe); another stream's frames and a ping's answer go out
// between its frames, never inside one.
TEST_F(RawPeerTest, PipeWritesAreFramedWithinTheWindowBesideOtherFrames) {
    make_raw();
    run([&]() -> awaitable<void> {
        std::vector<frame_header> syns{{frame_type::window_update, flag::syn, 1, 0},
                                       {frame_type::window_update, flag::syn, 3, 0}};
        co_await send(syns);
        auto piped = co_await server_->async_accept(use_awaitable);
        auto other = co_await server_->async_accept(use_awaitable);
        const auto bytes = pattern(600 * 1024, 3);
        const auto other_bytes = pattern(40 * 1024, 4);
        test_pipe pipe(bytes);

        std::map<std::uint32_t, std::vector<std::uint8_t>> got;
        bool pong = false;
        // Reads frames until the given bytes of streams 1 and 3 have come.
        auto peer = [&](std::size_t want1, std::size_t want3) -> awaitable<void> {
            while (got[1].size() < want1 || got[3].size() < want3) {
                header_bytes b;
                co_await asio::async_read(*raw_, asio::buffer(b), use_awaitable);
                auto h = decode_header(b);
                if (!h) throw std::runtime_error("bad header from the session");
                if (h->type == frame_type::ping && h->has(flag::ack))
                    pong = pong || h->length == 77;
                if (h->type != frame_type::data) continue;
                EXPECT_LE(h->length, 16u * 1024);
                auto& to = got[h->stream_id];
                const auto at = to.size();
                to.resize(at + h->length);
                co_await asio::async_read(*raw_, asio::buffer(to.data() + at, h->length),
                                          use_awaitable);
            }
        };
        std::vector<frame_header> ping{{frame_type::ping, flag::syn, 0, 77}};
        std::size_t first = 0, second = 0, third = 0;
        auto write_piped = [&](std::size_t n, std::size_t& done) -> awaitable<void> {
            done = co_await piped.async_write_some_from_pipe(pipe.fds[0], n, use_awaitable);
        };
        auto write_other = [&]() -> awaitable<void> {
            second = co_await asio::async_write(other, asio::buffer(other_bytes), use_awaitable);
        };
        co_await (write_piped(bytes.size(), first) && write_other() &&
                  (send(ping) && peer(initial_stream_window, other_bytes.size())));
        EXPECT_EQ(first, initial_stream_window);
        EXPECT_EQ(second, other_bytes.size());
        EXPECT_EQ(pipe.queued(), static_cast<int>(bytes.size() - initial_stream_window));
        // the window grows: the rest follows, out of the same pipe
        std::vector<frame_header> more{{frame_type::window_update, 0, 1, 1024 * 1024}};
        const auto rest = bytes.size() - first;
        co_await (write_piped(rest, third) &&
                  (send(more) && peer(bytes.size(), other_bytes.size())));
        EXPECT_EQ(third, rest);
        EXPECT_EQ(pipe.queued(), 0);
        EXPECT_TRUE(got[1] == bytes);
        EXPECT_TRUE(got[3] == other_bytes);
        EXPECT_TRUE(pong);
        EXPECT_FALSE(server_->is_closed());
    });
}

// A pipe that holds fewer bytes than its write announced cannot finish the frame already begun:
// the session ends, and the write fails, instead of waiting for bytes that never come.
TEST_F(RawPeerTest, APipeShortOfItsBytesEndsTheSession) {
    make_raw();
    run([&]() -> awaitable<void> {
        std::vector<frame_header> syn{{frame_type::window_update, flag::syn, 1, 0}};
        co_await send(syn);
        auto s = co_await server_->async_accept(use_awaitable);
        const auto bytes = pattern(1000, 5);
        test_pipe pipe(bytes);
        auto [ec, n] = co_await s.async_write_some_from_pipe(pipe.fds[0], 5000, tuple_awaitable);
        EXPECT_TRUE(ec) << "wrote " << n;
        auto end = co_await server_->async_wait_end(use_awaitable);
        EXPECT_TRUE(end.reason);
    });
}

TEST_F(RawPeerTest, BulkFramesReachTheirStreamsWhateverFollows) {
    constexpr std::uint32_t k16 = 16 * 1024;
    struct piece {
        int stream;  // 0: the first of the case, 1: the second, -1: a ping
        std::uint32_t len;
        std::uint16_t flags = 0;
        frame_type type = frame_type::data;
    };
    struct scenario {
        const char* name;
        std::vector<piece> frames;
        std::vector<std::size_t> cuts;  // the wire goes out in pieces ending at these offsets
    };
    const std::vector<piece> equal(14, piece{0, k16});
    std::vector<piece> ten(10, piece{0, k16});
    ten.push_back({0, 100, flag::fin});
    const std::vector<scenario> cases{
        {"one stream, equal frames", equal, {}},
        {"sizes change",
         {{0, k16}, {0, k16}, {0, 5000}, {0, k16}, {0, 20000}, {0, k16}, {0, k16, flag::fin}},
         {}},
        {"streams interleave",
         {{0, k16},
          {0, k16},
          {1, k16},
          {0, k16},
          {1, k16},
          {1, k16},
          {0, k16, flag::fin},
          {1, k16, flag::fin}},
         {}},
        {"control frames between",
         {{0, k16},
          {-1, 7, flag::syn, frame_type::ping},
          {0, k16},
          {0, 1000, 0, frame_type::window_update},
          {0, k16},
          {1, k16},
          {0, 0, flag::fin, frame_type::window_update},
          {1, k16, flag::fin}},
         {}},
        {"reads end anywhere",
         ten,
         {300, 16400, 16396 + 12 + 5, 3 * (k16 + 12) + 6, 3 * (k16 + 12) + 12 + 9000,
          7 * (k16 + 12) - 1, 7 * (k16 + 12) + 12}},
    };
    make_raw();
    run([&]() -> awaitable<void> {
        std::uint32_t next_id = 1;
        for (int late = 0; late < 2; ++late)
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (late ? ", read late" : ", read waiting"));
                const std::vector<std::uint32_t> ids{next_id, next_id + 2};
                next_id += 4;
                std::vector<frame_header> open{{frame_type::window_update, flag::syn, ids[0], 0},
                                               {frame_type::window_update, flag::syn, ids[1], 0}};
                co_await send(open);
                auto first = co_await server_->async_accept(use_awaitable);
                auto second = co_await server_->async_accept(use_awaitable);
                // The wire, and what each stream is to receive.
                std::vector<std::vector<std::uint8_t>> expect(2);
                std::vector<std::uint8_t> wire;
                auto frames = c.frames;
                for (int i = 0; i < 2; ++i)
                    if (std::none_of(frames.begin(), frames.end(), [i](const piece& f) {
                            return f.stream == i && (f.flags & flag::fin) != 0;
                        }))
                        frames.push_back({i, 0, flag::fin, frame_type::window_update});
                for (const auto& f : frames) {
                    const auto id = f.stream < 0 ? 0u : ids[static_cast<std::size_t>(f.stream)];
                    const auto h = encode_header({f.type, f.flags, id, f.len});
                    wire.insert(wire.end(), h.begin(), h.end());
                    if (f.type != frame_type::data) continue;
                    auto& e = expect[static_cast<std::size_t>(f.stream)];
                    const auto bytes =
                        pattern(f.len, id * 1000 + static_cast<std::uint32_t>(e.size()));
                    e.insert(e.end(), bytes.begin(), bytes.end());
                    wire.insert(wire.end(), bytes.begin(), bytes.end());
                }
                // The first stream reads into three buffers of odd sizes, the second into one that
                // ends in the middle of a frame.
                auto read_all = [](stream& st, std::vector<std::size_t> sizes,
                                   bool wait) -> awaitable<std::vector<std::uint8_t>> {
                    if (wait) co_await sleep_for(std::chrono::milliseconds(100));
                    std::vector<std::uint8_t> out;
                    std::vector<std::vector<std::uint8_t>> store;
                    for (auto n : sizes)
                        store.emplace_back(n);
                    for (;;) {
                        std::vector<asio::mutable_buffer> bufs;
                        for (auto& b : store)
                            bufs.push_back(asio::buffer(b));
                        auto [ec, n] = co_await st.async_read_some(bufs, tuple_awaitable);
                        for (std::size_t i = 0, left = n; left > 0; ++i) {
                            const auto take = std::min(left, store[i].size());
                            out.insert(out.end(), store[i].begin(),
                                       store[i].begin() + static_cast<std::ptrdiff_t>(take));
                            left -= take;
                        }
                        if (ec == asio::error::eof) co_return out;
                        if (ec) throw boost::system::system_error(ec);
                    }
                };
                auto send_wire = [&]() -> awaitable<bool> {
                    co_await sleep_for(std::chrono::milliseconds(10));  // both reads are waiting
                    std::size_t at = 0;
                    auto cuts = c.cuts;
                    cuts.push_back(wire.size());
                    for (auto end : cuts) {
                        co_await asio::async_write(*raw_, asio::buffer(wire.data() + at, end - at),
                                                   use_awaitable);
                        at = end;
                        co_await sleep_for(std::chrono::milliseconds(5));
                    }
                    co_return true;
                };
                const std::vector<std::size_t> three{7, 100 * 1024, 200 * 1024};
                const std::vector<std::size_t> one{40000};
                auto [a, b, sent] = co_await (read_all(first, three, late) &&
                                              read_all(second, one, late) && send_wire());
                EXPECT_TRUE(sent);
                EXPECT_EQ(a.size(), expect[0].size());
                EXPECT_TRUE(a == expect[0]);
                EXPECT_EQ(b.size(), expect[1].size());
                EXPECT_TRUE(b == expect[1]);
            }
        EXPECT_FALSE(server_->is_closed());
    });
}

// Streams driven from strands of their own on a multi-threaded pool (as the relays do), all at
// once.
TEST_F(SessionTest, ConcurrentStreamsFromOtherStrands) {
    make();
    run(
        [&]() -> awaitable<void> {
            constexpr int streams = 40;
            std::atomic<int> good{0};
            auto echo_side = [&]() -> awaitable<void> {
                for (int i = 0; i < streams; ++i) {
                    auto c = co_await client_->async_accept(use_awaitable);
                    asio::co_spawn(
                        asio::make_strand(ioc_),
                        [](stream st) -> awaitable<void> {
                            auto got = co_await read_to_eof(st);
                            co_await asio::async_write(st, asio::buffer(got), use_awaitable);
                            co_await st.async_close_write(use_awaitable);
                        }(std::move(c)),
                        asio::detached);
                }
            };
            auto open_side = [&]() -> awaitable<void> {
                std::atomic<int> left{streams};
                asio::steady_timer done(co_await asio::this_coro::executor,
                                        asio::steady_timer::time_point::max());
                for (int i = 0; i < streams; ++i) {
                    auto s = co_await server_->async_open(use_awaitable);
                    asio::co_spawn(
                        asio::make_strand(ioc_),
                        [](stream st, int index, std::atomic<int>& matched) -> awaitable<void> {
                            const auto data =
                                pattern(256 * 1024 + static_cast<std::size_t>(index) * 1000,
                                        static_cast<std::uint32_t>(index));
                            auto writer = [&]() -> awaitable<void> {
                                co_await asio::async_write(st, asio::buffer(data), use_awaitable);
                                co_await st.async_close_write(use_awaitable);
                            };
                            auto back = co_await (writer() && read_to_eof(st));
                            if (back == data) ++matched;
                        }(std::move(s), i, good),
                        [&](std::exception_ptr) {
                            if (--left == 0)
                                asio::post(done.get_executor(), [&] { done.cancel(); });
                        });
                }
                co_await done.async_wait(tuple_awaitable);
            };
            co_await (echo_side() && open_side());
            EXPECT_EQ(good.load(), streams);
        },
        4);
}

// Streams driven from their session's own strand (where a write starts the writer at once),
// several at a time and each beyond its window, on both ends and with a pool of threads.
TEST_F(SessionTest, StreamsDrivenOnTheirSessionsStrand) {
    make();
    run(
        [&]() -> awaitable<void> {
            constexpr int streams = 8;
            auto echo = [](stream st) -> awaitable<void> {
                auto got = co_await read_to_eof(st);
                co_await asio::async_write(st, asio::buffer(got), use_awaitable);
                co_await st.async_close_write(use_awaitable);
            };
            auto exchange = [](stream st, int index) -> awaitable<bool> {
                const auto data = pattern(600 * 1024 + static_cast<std::size_t>(index) * 333,
                                          static_cast<std::uint32_t>(index) + 100);
                auto writer = [&]() -> awaitable<void> {
                    for (std::size_t at = 0; at < data.size(); at += 50'000)
                        co_await asio::async_write(
                            st,
                            asio::buffer(data.data() + at,
                                         std::min<std::size_t>(50'000, data.size() - at)),
                            use_awaitable);
                    co_await st.async_close_write(use_awaitable);
                };
                auto back = co_await (writer() && read_to_eof(st));
                co_return back == data;
            };
            std::vector<std::future<bool>> results;
            for (int i = 0; i < streams; ++i) {
                auto s = co_await server_->async_open(use_awaitable);
                const auto ex = s.get_executor();
                results.push_back(asio::co_spawn(ex, exchange(std::move(s), i), asio::use_future));
                auto c = co_await client_->async_accept(use_awaitable);
                const auto cex = c.get_executor();
                asio::co_spawn(cex, echo(std::move(c)), asio::detached);
            }
            for (auto& r : results) {
                while (r.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                    co_await sleep_for(std::chrono::milliseconds(5));
                EXPECT_TRUE(r.get());
            }
        },
        4);
}

}  // namespace
}  // namespace norvik::yamux

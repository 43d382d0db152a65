#include "norvik/server/data/agent_relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "public_fixture.hpp"

namespace norvik::server {
namespace {

using namespace norvik::server::testing;
using namespace asio::experimental::awaitable_operators;

TEST(RelayReplies, ByteForByte) {
    struct Case {
        std::string_view status, message, reply;
    };
    const Case cases[] = {
        {"400", "Invalid Hostname",
         "HTTP/1.1 400\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nConnection: "
         "close\r\n\r\nError: Invalid Hostname"},
        {"404", "Tunnel Not Found",
         "HTTP/1.1 404\r\nContent-Type: text/plain\r\nContent-Length: 23\r\nConnection: "
         "close\r\n\r\nError: Tunnel Not Found"},
        {"402", "Monthly traffic quota exhausted",
         "HTTP/1.1 402\r\nContent-Type: text/plain\r\nContent-Length: 38\r\nConnection: "
         "close\r\n\r\nError: Monthly traffic quota exhausted"},
        {"503", "Tunnel data path unavailable",
         "HTTP/1.1 503\r\nContent-Type: text/plain\r\nContent-Length: 35\r\nConnection: "
         "close\r\n\r\nError: Tunnel data path unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_reply(c.status, c.message), c.reply);
    EXPECT_EQ(fallback_502_reply.size(), 72u);
    EXPECT_EQ(fallback_502_reply,
              "HTTP/1.1 502\nContent-Length: 39\n\nTunnel refused: local connection failed");
    EXPECT_TRUE(is_http_key("http:app"));
    EXPECT_TRUE(is_http_key("http:"));
    EXPECT_FALSE(is_http_key("tcp:20000"));
    EXPECT_FALSE(is_http_key("http"));
}

std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A public connection and a yamux pair: the relay runs between `server_side` and
// `server_stream`; the test plays the public client and the agent.
class RelayRig {
  public:
    explicit RelayRig(yamux::options server_options = {}, RelayLimits limits = {})
        : limits_(limits) {
        auto [accepted, connecting] = socket_pair(io_.get_executor());
        server_side_.emplace(std::move(accepted));
        client_.emplace(std::move(connecting));
        auto [a, b] = socket_pair(io_.get_executor());
        yamux::options agent_options;
        agent_options.client = true;
        server_session_.emplace(std::move(a), server_options);
        agent_session_.emplace(std::move(b), agent_options);
        server_session_->start();
        agent_session_->start();
    }

    // Opens the stream pair, then runs the relay, the agent and the client together.
    void run(bool http_mode, std::function<asio::awaitable<void>(yamux::stream&)> agent,
             std::function<asio::awaitable<void>(tcp::socket&)> client) {
        run_bounded(io_, [&]() -> asio::awaitable<void> {
            auto [open_ec, server_stream] = co_await server_session_->async_open(no_throw);
            if (open_ec) throw boost::system::system_error(open_ec);
            co_await asio::async_write(server_stream, asio::buffer("h", 1), no_throw);
            auto [accept_ec, agent_stream] = co_await agent_session_->async_accept(no_throw);
            if (accept_ec) throw boost::system::system_error(accept_ec);
            char first;
            co_await asio::async_read(agent_stream, asio::buffer(&first, 1), no_throw);

            auto relay = [&]() -> asio::awaitable<void> {
                totals_ = co_await relay_streams(*server_side_, server_stream, http_mode, limits_);
                server_side_->close();
                server_stream.reset();  // as the server drops it: an agent still writing stops
            };
            co_await (relay() && agent(agent_stream) && client(*client_));
        }());
    }

    tcp::socket& server_side() { return *server_side_; }

    RelayTotals totals_;
    void close_sessions() {
        server_session_.reset();
        agent_session_.reset();
    }

  private:
    RelayLimits limits_;
    asio::io_context io_;
    std::optional<tcp::socket> server_side_, client_;
    std::optional<yamux::session> server_session_, agent_session_;
};

// An echo agent; the client writes a large payload while reading, then half-closes, and still
// gets every byte back after its end of input.
TEST(RelayStreams, EchoBothWaysAfterTheClientHalfCloses) {
    RelayRig rig;
    const std::string payload = pattern(8 * 1024 * 1024 + 123, 7);
    std::string echoed;
    rig.run(
        true,
        [&](yamux::stream& s) -> asio::awaitable<void> {
            char buffer[16384];
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), no_throw);
                co_await asio::async_write(s, asio::buffer(buffer, n), no_throw);
                if (ec) break;
            }
            co_await s.async_close_write(no_throw);
        },
        [&](tcp::socket& c) -> asio::awaitable<void> {
            auto send = [&]() -> asio::awaitable<void> {
                co_await asio::async_write(c, asio::buffer(payload), no_throw);
                c.shutdown(tcp::socket::shutdown_send);
            };
            auto receive = [&]() -> asio::awaitable<void> { echoed = co_await read_all(c); };
            co_await (send() && receive());
        });
    EXPECT_TRUE(echoed == payload) << echoed.size() << " of " << payload.size() << " bytes";
    EXPECT_EQ(rig.totals_.in_bytes, payload.size());
    EXPECT_EQ(rig.totals_.out_bytes, payload.size());
    EXPECT_TRUE(rig.totals_.replied);
}

// What the client sees when the agent answers with `answer` and ends the stream.
TEST(RelayStreams, FallbackOnlyWhenTheAgentSentNothing) {
    struct Case {
        bool http_mode;
        std::string answer;
        std::string seen;
    };
    const Case cases[] = {
        {true, "", std::string(fallback_502_reply)},
        {false, "", ""},
        {true, "x", "x"},
        {false, "pong", "pong"},
    };
    for (const auto& c : cases) {
        RelayRig rig;
        std::string seen;
        rig.run(
            c.http_mode,
            [&](yamux::stream& s) -> asio::awaitable<void> {
                co_await read_all(s);  // the client's request, up to its half-close
                co_await asio::async_write(s, asio::buffer(c.answer), no_throw);
                co_await s.async_close_write(no_throw);
            },
            [&](tcp::socket& client) -> asio::awaitable<void> {
                co_await asio::async_write(client, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18),
                                           no_throw);
                client.shutdown(tcp::socket::shutdown_send);
                seen = co_await read_all(client);
            });
        EXPECT_EQ(seen, c.seen) << "http " << c.http_mode << " answer " << c.answer;
        EXPECT_EQ(rig.totals_.in_bytes, 18u);
        EXPECT_EQ(rig.totals_.out_bytes, c.answer.size());
    }
}

// The agent's end finishes the relay even while the client still has its side open: the
// client sees the end of the answer and the agent sees the end of its stream.
TEST(RelayStreams, TheAgentsEndFinishesTheRelay) {
    RelayRig rig;
    std::string seen;
    std::string agent_saw;
    rig.run(
        false,
        [&](yamux::stream& s) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer("bye", 3), no_throw);
            co_await s.async_close_write(no_throw);
            agent_saw = co_await read_all(s);
        },
        [&](tcp::socket& client) -> asio::awaitable<void> { seen = co_await read_all(client); });
    EXPECT_EQ(seen, "bye");
    EXPECT_EQ(agent_saw, "");
    EXPECT_EQ(rig.totals_.in_bytes, 0u);
    EXPECT_EQ(rig.totals_.out_bytes, 3u);
}

// A client's reset reaches the agent as a stream reset, and ends the relay even though the
// agent's service never ends its side.
TEST(RelayStreams, TheClientsResetResetsTheStream) {
    RelayRig rig;
    boost::system::error_code agent_saw;
    rig.run(
        false,
        [&](yamux::stream& s) -> asio::awaitable<void> {
            char buffer[64];
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), no_throw);
                if (ec) {
                    agent_saw = ec;
                    break;
                }
            }
        },
        [&](tcp::socket& client) -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer("hello", 5), no_throw);
            client.set_option(asio::socket_base::linger(true, 0));
            client.close();
        });
    EXPECT_EQ(agent_saw, yamux::error::stream_reset);
    EXPECT_EQ(rig.totals_.in_bytes, 5u);
}

// A client that goes away in the middle of a download ends the relay, even though the agent
// then stays quiet with its stream open: the relay's write to the client fails, and the read of
// the agent's stream that may be running beside it must not keep the relay waiting.
TEST(RelayStreams, AClientGoneMidDownloadEndsTheRelayOfAQuietAgent) {
    RelayRig rig;
    // Small kernel buffers, so that the relay is still writing when the client goes.
    rig.server_side().set_option(asio::socket_base::send_buffer_size(32 * 1024));
    const std::string payload = pattern(1024 * 1024, 3);
    rig.run(
        false,
        [&](yamux::stream& s) -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(payload), no_throw);
            co_await read_all(s);  // then quiet, the stream left open
        },
        [&](tcp::socket& client) -> asio::awaitable<void> {
            client.set_option(asio::socket_base::receive_buffer_size(32 * 1024));
            client.shutdown(tcp::socket::shutdown_send);
            char buffer[16384];
            std::size_t got = 0;
            while (got < 64 * 1024) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), no_throw);
                got += n;
                if (ec) co_return;
            }
            // The relay takes in the rest of what the agent sent, then waits on both sides.
            asio::steady_timer pause(client.get_executor(), std::chrono::milliseconds(200));
            co_await pause.async_wait(no_throw);
            client.set_option(asio::socket_base::linger(true, 0));
            client.close();
        });
    EXPECT_GE(rig.totals_.out_bytes, 64u * 1024);
    EXPECT_LT(rig.totals_.out_bytes, payload.size());
}

// Many small answers to a client that does not read for a while: the relay's writes to the
// client that the socket takes only in part, or not at all, finish later, and every byte
// arrives once and in order.
TEST(RelayStreams, SmallAnswersToAStalledClientArriveWholeAndInOrder) {
    RelayRig rig;
    rig.server_side().set_option(asio::socket_base::send_buffer_size(16 * 1024));
    rig.server_side().set_option(tcp::no_delay(true));  // as the server's relays have it
    const std::string payload = pattern(256 * 1024 + 7, 11);
    constexpr std::size_t piece = 3001;  // never a whole relay buffer
    std::string seen;
    rig.run(
        true,
        [&](yamux::stream& s) -> asio::awaitable<void> {
            for (std::size_t at = 0; at < payload.size(); at += piece) {
                const auto n = std::min(piece, payload.size() - at);
                auto [ec, written] =
                    co_await asio::async_write(s, asio::buffer(payload.data() + at, n), no_throw);
                if (ec) co_return;
            }
            co_await s.async_close_write(no_throw);
        },
        [&](tcp::socket& client) -> asio::awaitable<void> {
            client.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
            asio::steady_timer stall(client.get_executor(), std::chrono::milliseconds(200));
            co_await stall.async_wait(no_throw);
            seen = co_await read_all(client);
        });
    EXPECT_TRUE(seen == payload) << seen.size() << " of " << payload.size() << " bytes";
    EXPECT_EQ(rig.totals_.out_bytes, payload.size());
    EXPECT_TRUE(rig.totals_.replied);
}

RelayLimits short_bounds(RelayMemory* memory = &relay_memory()) {
    RelayLimits limits;
    limits.times.half_closed = std::chrono::milliseconds(300);
    limits.times.http_idle = std::chrono::milliseconds(400);
    limits.memory = memory;
    return limits;
}

// The relay's own time bounds: a client that ended its side and an agent silent since; an HTTP
// connection quiet both ways; neither ends a TCP tunnel's idle session of a client still there.
// A relay that a bound ends gets no reply.
TEST(RelayStreams, TimeBoundsEndSilentRelays) {
    struct Case {
        const char* name;
        bool http_mode;
        bool half_close;          // the client ends its side after its bytes
        std::string_view answer;  // the agent's, then it stays silent
        std::string_view bound;   // the bound that ends the relay; empty: it stays
    };
    const Case cases[] = {
        {"TCP, half-closed, deaf agent", false, true, "", "half-closed"},
        {"HTTP, half-closed, deaf agent", true, true, "", "half-closed"},
        {"HTTP, half-closed, one answer", true, true, "HTTP/1.1 200 OK\r\n\r\n", "half-closed"},
        {"HTTP, idle after an answer", true, false, "HTTP/1.1 200 OK\r\n\r\n", "idle"},
        {"TCP, idle session", false, false, "hi", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRig rig({}, short_bounds());
        std::string seen;
        const auto began = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration lasted{};
        rig.run(
            c.http_mode,
            [&](yamux::stream& s) -> asio::awaitable<void> {
                char request[64];
                co_await s.async_read_some(asio::buffer(request), no_throw);
                co_await asio::async_write(s, asio::buffer(c.answer), no_throw);
                co_await read_all(s);  // silent until the relay ends the stream
            },
            [&](tcp::socket& client) -> asio::awaitable<void> {
                co_await asio::async_write(client, asio::buffer("request", 7), no_throw);
                if (c.half_close) client.shutdown(tcp::socket::shutdown_send);
                if (c.bound.empty()) {
                    // Past every bound the relay still carries the session's bytes.
                    std::string got(c.answer.size(), '\0');
                    co_await asio::async_read(client, asio::buffer(got), no_throw);
                    asio::steady_timer idle(client.get_executor(), std::chrono::milliseconds(900));
                    co_await idle.async_wait(no_throw);
                    co_await asio::async_write(client, asio::buffer("more", 4), no_throw);
                    client.shutdown(tcp::socket::shutdown_send);
                    seen = got + co_await read_all(client);
                    co_return;
                }
                seen = co_await read_all(client);
                lasted = std::chrono::steady_clock::now() - began;
            });
        EXPECT_EQ(seen, c.answer);
        if (!c.bound.empty()) {
            EXPECT_EQ(rig.totals_.bound, c.bound);
            const auto bound = c.bound == "idle" ? short_bounds().times.http_idle
                                                 : short_bounds().times.half_closed;
            EXPECT_GE(lasted, bound);
            EXPECT_LT(lasted, bound * 3);
        } else {
            EXPECT_EQ(rig.totals_.in_bytes, 11u);
        }
    }
}

// Everything a relay and its stream held is counted while they hold it and given back: a
// stalled download holds its stream's window and one base buffer, not a grown one, whether or
// not the bound leaves room to grow (with none the window cannot grow either, and a bulk
// transfer still goes through).
TEST(RelayStreams, WhatARelayHoldsIsCountedAndGivenBack) {
    for (const std::size_t bound : {std::size_t{256} << 20, std::size_t{0}}) {
        SCOPED_TRACE(bound ? "room to grow" : "no room to grow");
        RelayMemory memory(bound);
        yamux::options server_options;
        server_options.memory = &memory;
        server_options.auto_tune = bound == 0;  // else the window's growth would add to it
        RelayRig rig(server_options, short_bounds(&memory));
        rig.server_side().set_option(asio::socket_base::send_buffer_size(64 * 1024));
        const std::string payload = pattern(8 * 1024 * 1024, 9);
        std::string seen;
        std::size_t held_while_stalled = 0;
        rig.run(
            false,
            [&](yamux::stream& s) -> asio::awaitable<void> {
                co_await asio::async_write(s, asio::buffer(payload), no_throw);
                co_await s.async_close_write(no_throw);
            },
            [&](tcp::socket& client) -> asio::awaitable<void> {
                client.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
                asio::steady_timer stall(client.get_executor(), std::chrono::milliseconds(300));
                co_await stall.async_wait(no_throw);
                held_while_stalled = memory.used();
                seen = co_await read_all(client);
            });
        EXPECT_TRUE(seen == payload) << seen.size() << " of " << payload.size();
        // The stream's window (its ring) and the relay's base buffer for each direction.
        EXPECT_GT(held_while_stalled, 0u);
        EXPECT_LE(held_while_stalled, yamux::initial_stream_window + 2 * relay_buffer_size);
        rig.close_sessions();
        EXPECT_EQ(memory.used(), 0u);
    }
}

// An agent that never acknowledges the stream: once the multiplexer's open bound has passed, an
// HTTP client gets the 503 of an unavailable tunnel, a TCP client a bare close.
TEST(RelayStreams, AnUnacknowledgedStreamIsRefused) {
    for (const bool http_mode : {true, false}) {
        SCOPED_TRACE(http_mode ? "HTTP" : "TCP");
        asio::io_context io;
        auto [accepted, connecting] = socket_pair(io.get_executor());
        auto [server_end, mute_agent] = socket_pair(io.get_executor());
        yamux::options options;
        options.open_timeout = std::chrono::milliseconds(100);
        yamux::session server(std::move(server_end), options);
        server.start();
        RelayTotals totals;
        std::string seen;
        run_bounded(io, [&]() -> asio::awaitable<void> {
            auto [ec, stream] = co_await server.async_open(no_throw);
            auto relay = [&]() -> asio::awaitable<void> {
                totals = co_await relay_streams(accepted, stream, http_mode);
                accepted.close();
            };
            auto client = [&]() -> asio::awaitable<void> {
                co_await asio::async_write(connecting, asio::buffer("GET /\r\n\r\n", 11), no_throw);
                seen = co_await read_all(connecting);
            };
            auto agent = [&]() -> asio::awaitable<void> {  // reads, never answers
                char sink[4096];
                for (;;) {
                    auto [read_ec, n] =
                        co_await mute_agent.async_read_some(asio::buffer(sink), no_throw);
                    if (read_ec) co_return;
                }
            };
            co_await ((relay() && client()) || agent());
            server.close();
        }());
        EXPECT_EQ(totals.agent_error, yamux::error::open_timeout);
        EXPECT_EQ(seen, http_mode ? error_reply("503", "Tunnel data path unavailable") : "");
    }
}

}  // namespace
}  // namespace norvik::server

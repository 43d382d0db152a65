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
    RelayRig() {
        auto [accepted, connecting] = socket_pair(io_.get_executor());
        server_side_.emplace(std::move(accepted));
        client_.emplace(std::move(connecting));
        auto [a, b] = socket_pair(io_.get_executor());
        yamux::options server_options, agent_options;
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
                totals_ = co_await relay_streams(*server_side_, server_stream, http_mode);
                server_side_->close();
                server_stream.reset();  // as the server drops it: an agent still writing stops
            };
            co_await (relay() && agent(agent_stream) && client(*client_));
        }());
    }

    tcp::socket& server_side() { return *server_side_; }

    RelayTotals totals_;

  private:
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

}  // namespace
}  // namespace norvik::server

// Flow control through the relay: what the server holds for a public client that reads slowly is
// bounded by the stream's window and the relay's own buffer, however fast the agent sends.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/data/agent_relay.hpp"
#include "public_fixture.hpp"

namespace norvik::server {
namespace {

using namespace norvik::server::testing;
using namespace asio::experimental::awaitable_operators;

std::string payload_of(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A public client's connection to the server, with small kernel buffers so that what the kernel
// holds does not hide what the server holds, and a data connection between the server's and the
// agent's multiplexers. `tuned` is the side whose window may grow; the other keeps its first.
struct RelayRig {
    enum class Tuned { agent, server };

    asio::io_context io;
    tcp::socket server_side{io}, client{io};
    std::optional<yamux::session> server_session, agent_session;
    yamux::stream server_stream, agent_stream;

    explicit RelayRig(Tuned tuned) {
        auto [accepted, connecting] = socket_pair(io.get_executor());
        server_side = std::move(accepted);
        client = std::move(connecting);
        constexpr int kernel_buffer = 32 * 1024;
        for (tcp::socket* socket : {&server_side, &client}) {
            socket->set_option(asio::socket_base::send_buffer_size(kernel_buffer));
            socket->set_option(asio::socket_base::receive_buffer_size(kernel_buffer));
        }
        auto [a, b] = socket_pair(io.get_executor());
        yamux::options server_options, agent_options;
        server_options.auto_tune = tuned == Tuned::server;
        agent_options.auto_tune = tuned == Tuned::agent;
        agent_options.client = true;
        server_session.emplace(std::move(a), server_options);
        agent_session.emplace(std::move(b), agent_options);
        server_session->start();
        agent_session->start();
    }

    // A stream from the server to the agent, seen on both sides.
    asio::awaitable<void> open_stream() {
        auto [open_ec, opened] = co_await server_session->async_open(no_throw);
        if (open_ec) throw boost::system::system_error(open_ec);
        server_stream = std::move(opened);
        co_await asio::async_write(server_stream, asio::buffer("h", 1), no_throw);
        auto [accept_ec, accepted] = co_await agent_session->async_accept(no_throw);
        if (accept_ec) throw boost::system::system_error(accept_ec);
        agent_stream = std::move(accepted);
        char first;
        co_await asio::async_read(agent_stream, asio::buffer(&first, 1), no_throw);
    }
};

// Sends `payload` in 64 KiB writes as fast as `to` takes them, with `sent` counting what was
// taken; true when all of it was.
template <class Stream>
asio::awaitable<bool> send_counted(Stream& to, const std::string& payload, std::size_t& sent) {
    constexpr std::size_t chunk = 64 * 1024;
    while (sent < payload.size()) {
        const auto n = std::min(chunk, payload.size() - sent);
        auto [ec, written] =
            co_await asio::async_write(to, asio::buffer(payload.data() + sent, n), no_throw);
        sent += written;
        if (ec) co_return false;
    }
    co_return true;
}

// Reads nothing for half a second, notes in `sent_meanwhile` how far the sender got (`sent`),
// then reads everything.
template <class Stream>
asio::awaitable<std::string> stall_then_read(Stream& from, const std::size_t& sent,
                                             std::size_t& sent_meanwhile) {
    asio::steady_timer stall(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await stall.async_wait(no_throw);
    sent_meanwhile = sent;
    co_return co_await read_all(from);
}

// The agent sends as fast as it can to a client that reads nothing for a while: it gets only as
// far as the stream's window (the server's, kept at its first size), the relay's buffers and the
// kernel's buffers allow.
TEST(RelayFlow, ASlowClientHoldsTheAgentBackByTheWindow) {
    RelayRig rig(RelayRig::Tuned::agent);
    auto& io = rig.io;
    auto& server_side = rig.server_side;
    auto& client = rig.client;
    auto& server_stream = rig.server_stream;
    auto& agent_stream = rig.agent_stream;

    const std::string payload = payload_of(64 * 1024 * 1024);
    std::size_t agent_written = 0;
    std::size_t written_while_stalled = 0;
    std::string received;
    RelayTotals totals;

    run_bounded(io, [&]() -> asio::awaitable<void> {
        co_await rig.open_stream();

        auto relay = [&]() -> asio::awaitable<void> {
            totals = co_await relay_streams(server_side, server_stream, false);
            server_side.close();
        };
        auto agent = [&]() -> asio::awaitable<void> {
            if (co_await send_counted(agent_stream, payload, agent_written))
                co_await agent_stream.async_close_write(no_throw);
        };
        auto slow_client = [&]() -> asio::awaitable<void> {
            received = co_await stall_then_read(client, agent_written, written_while_stalled);
        };
        co_await (relay() && agent() && slow_client());
    }());

    // The stream window (256 KiB), the relay's buffer at its largest, and the kernel's buffers
    // on both public sockets with their overhead; without the window's bound the agent would
    // have sent everything.
    EXPECT_GT(written_while_stalled, 0u);
    EXPECT_LT(written_while_stalled, std::size_t{2} * 1024 * 1024);
    EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
    EXPECT_EQ(totals.out_bytes, payload.size());
}

// The other way: a client that sends as fast as it can to an agent that reads nothing for a
// while gets only as far as the stream's window, the relay's pipe or buffers and the kernel's
// buffers allow. Both ways of carrying the client's bytes: through a pipe (a TCP tunnel) and by
// copying (HTTP).
TEST(RelayFlow, ASlowAgentHoldsTheClientBackByTheWindow) {
    for (const bool http_mode : {false, true}) {
        SCOPED_TRACE(http_mode ? "copying (HTTP)" : "through a pipe (TCP)");
        RelayRig rig(RelayRig::Tuned::server);
        auto& io = rig.io;
        auto& server_side = rig.server_side;
        auto& client = rig.client;
        auto& server_stream = rig.server_stream;
        auto& agent_stream = rig.agent_stream;

        const std::string payload = payload_of(32 * 1024 * 1024);
        std::size_t client_written = 0;
        std::size_t written_while_stalled = 0;
        std::string received;
        RelayTotals totals;

        run_bounded(io, [&]() -> asio::awaitable<void> {
            co_await rig.open_stream();

            auto relay = [&]() -> asio::awaitable<void> {
                totals = co_await relay_streams(server_side, server_stream, http_mode);
                server_side.close();
            };
            auto fast_client = [&]() -> asio::awaitable<void> {
                if (!co_await send_counted(client, payload, client_written)) co_return;
                client.shutdown(tcp::socket::shutdown_send);
                co_await read_all(client);  // until the relay ends
            };
            auto slow_agent = [&]() -> asio::awaitable<void> {
                received =
                    co_await stall_then_read(agent_stream, client_written, written_while_stalled);
                co_await agent_stream.async_close_write(no_throw);
            };
            co_await (relay() && fast_client() && slow_agent());
        }());

        // The window (256 KiB), the pipe or the copy buffers, and the kernel's buffers with their
        // overhead; without the window's bound the client would have sent everything.
        EXPECT_GT(written_while_stalled, 0u);
        EXPECT_LT(written_while_stalled, std::size_t{2} * 1024 * 1024);
        EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size();
        EXPECT_EQ(totals.in_bytes, payload.size());
    }
}

}  // namespace
}  // namespace norvik::server

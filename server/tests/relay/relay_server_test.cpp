#include "norvik/server/relay/relay_server.hpp"

#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "norvik/server/core/loops.hpp"
#include "norvik/server/relay/acme.hpp"
#include "norvik/server/relay/frames.hpp"

namespace norvik::server::relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Bytes = std::vector<std::uint8_t>;

// One endpoint speaking to the relay with blocking calls.
class Endpoint {
  public:
    Endpoint(asio::io_context& io, const tcp::endpoint& relay) : ws_(io) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(id.data(), secret_.data());
        ws_.next_layer().connect(relay);
        ws_.handshake("127.0.0.1", std::string(relay_path));
        ws_.binary(true);
    }

    // The challenge, the hello with `signer`'s signature, and the relay's answer.
    bool login(const Endpoint* signer = nullptr) {
        auto challenge = read();
        if (!challenge || challenge->size() != 33) return false;
        Nonce nonce;
        std::copy(challenge->begin() + 1, challenge->end(), nonce.begin());
        Bytes message(relay_signing_context.begin(), relay_signing_context.end());
        message.insert(message.end(), nonce.begin(), nonce.end());
        Signature signature;
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                             (signer ? signer : this)->secret_.data());
        Bytes hello{static_cast<std::uint8_t>(FrameType::hello)};
        hello.insert(hello.end(), id.begin(), id.end());
        hello.insert(hello.end(), signature.begin(), signature.end());
        ws_.write(asio::buffer(hello));
        auto answer = read();
        return answer && *answer == encode_accepted();
    }

    void send(const EndpointId& to, std::string_view payload) {
        ws_.write(asio::buffer(encode_packet(
            FrameType::send, to,
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()))));
    }

    // Returns once the relay has read everything sent before: it answers the close in order.
    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

    // The next frame, or nullopt once the relay has closed the connection.
    std::optional<Bytes> read() {
        beast::error_code ec;
        return read(ec);
    }
    std::optional<Bytes> read(beast::error_code& ec) {
        beast::flat_buffer buffer;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        auto data = static_cast<const std::uint8_t*>(buffer.data().data());
        return Bytes(data, data + buffer.size());
    }

    // Reads that get nothing for `limit` fail instead of waiting on.
    void limit_reads(std::chrono::milliseconds limit) {
        timeval tv{.tv_sec = limit.count() / 1000, .tv_usec = (limit.count() % 1000) * 1000};
        setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    EndpointId id;

  private:
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_;
    websocket::stream<tcp::socket> ws_;
};

std::unique_ptr<RelayServer> start(RelayLimits limits = {}) {
    RelayServerConfig config{.http_addr = *SocketAddr::parse("127.0.0.1:0"), .limits = limits};
    auto server = RelayServer::start(std::move(config));
    EXPECT_TRUE(server) << server.error().message();
    return std::move(*server);
}

TEST(RelayServerConcurrency, ForwardsOnlyToTheEndpointThatProvedItsKey) {
    asio::io_context io;
    auto server = start();
    Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint());
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    Endpoint forger(io, server->http_endpoint());
    forger.id = b.id;
    EXPECT_FALSE(forger.login(&a));  // b's id, a's signature

    a.send(b.id, "hello b");
    auto got = b.read();
    ASSERT_TRUE(got);
    Bytes want = encode_packet(FrameType::receive, a.id,
                               std::span(reinterpret_cast<const std::uint8_t*>("hello b"), 7));
    EXPECT_EQ(*got, want);
}

TEST(RelayServerConcurrency, NewerLoginOfAnEndpointClosesTheOlder) {
    asio::io_context io;
    auto server = start();
    Endpoint first(io, server->http_endpoint()), sender(io, server->http_endpoint());
    ASSERT_TRUE(first.login());
    ASSERT_TRUE(sender.login());
    Endpoint second(io, server->http_endpoint());
    second.id = first.id;
    ASSERT_TRUE(second.login(&first));
    EXPECT_FALSE(first.read());
    sender.send(first.id, "to the newer");
    EXPECT_TRUE(second.read());
}

TEST(RelayServerConcurrency, SenderBeyondItsRateLosesPackets) {
    RelayLimits limits;
    limits.send_bytes_per_second = 100;
    limits.send_burst_bytes = 3 * 1040;
    asio::io_context io;
    auto server = start(limits);
    Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint()),
        c(io, server->http_endpoint());
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    ASSERT_TRUE(c.login());
    std::string payload(1000, 'p');
    for (int i = 0; i < 10; ++i)
        a.send(b.id, payload);
    // Lets the relay read all of a's packets before c's marker, which has a budget of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.send(b.id, "end");
    std::size_t from_a = 0;
    for (;;) {
        auto frame = b.read();
        ASSERT_TRUE(frame);
        if (std::equal(c.id.begin(), c.id.end(), frame->begin() + 1)) break;
        ++from_a;
    }
    EXPECT_EQ(from_a, 3u);
}

TEST(RelayServerConcurrency, SlowReceiverLosesPacketsAndHoldsNoSender) {
    RelayLimits limits;
    limits.send_bytes_per_second = limits.send_burst_bytes = std::uint64_t(1) << 40;
    limits.queue_packets = 4;
    asio::io_context io;
    auto server = start(limits);
    Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint()),
        c(io, server->http_endpoint());
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    ASSERT_TRUE(c.login());
    // b reads nothing while a sends 30 MB: far more than the queue and the socket buffers hold.
    constexpr int sent = 500;
    std::string payload(60'000, 'p');
    for (int i = 0; i < sent; ++i)
        a.send(b.id, payload);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // b's queue is full: c repeats its marker until b has drained enough to get one.
    std::atomic<bool> seen{false};
    std::thread marker([&] {
        while (!seen) {
            c.send(b.id, "end");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int from_a = 0;
    for (;;) {
        auto frame = b.read();
        if (!frame || std::equal(c.id.begin(), c.id.end(), frame->begin() + 1)) break;
        ++from_a;
    }
    seen = true;
    marker.join();
    EXPECT_GT(from_a, 0);
    EXPECT_LT(from_a, sent);
}

// b reads nothing while a floods it; a packet to d sent meanwhile is dropped only when b's queue
// has used up the relay's budget for all receivers, not when it has only filled b's own queue.
// Once b has drained, packets to d are delivered again.
TEST(RelayServerConcurrency, QueueBudgetOfAllReceiversDropsBeyondItUntilDrained) {
    constexpr std::string_view during = "during", after = "after";
    constexpr std::size_t flood_frame = 60'000 + 33;
    struct Case {
        const char* name;
        std::size_t queue_bytes;
        std::size_t total_queue_bytes;
        std::string_view first_at_d;
    };
    const Case cases[] = {
        {"the budget is full", RelayLimits{}.queue_bytes, 4 * flood_frame, after},
        {"only b's queue is full", 4 * flood_frame, RelayLimits{}.total_queue_bytes, during},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLimits limits;
        limits.send_bytes_per_second = limits.send_burst_bytes = std::uint64_t(1) << 40;
        limits.queue_bytes = c.queue_bytes;
        limits.total_queue_bytes = c.total_queue_bytes;
        asio::io_context io;
        auto server = start(limits);
        Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint()),
            marker(io, server->http_endpoint()), d(io, server->http_endpoint());
        ASSERT_TRUE(a.login());
        ASSERT_TRUE(b.login());
        ASSERT_TRUE(marker.login());
        ASSERT_TRUE(d.login());
        // 30 MB: far more than the socket buffers hold, so b's queue fills.
        std::string payload(flood_frame - 33, 'p');
        for (int i = 0; i < 500; ++i)
            a.send(b.id, payload);
        a.send(d.id, during);
        a.close();
        // b drains until a marker, repeated until one finds room, reaches it.
        std::atomic<bool> seen{false};
        std::thread repeat([&] {
            while (!seen) {
                marker.send(b.id, "end");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        for (;;) {
            auto frame = b.read();
            if (!frame || std::equal(marker.id.begin(), marker.id.end(), frame->begin() + 1)) break;
        }
        seen = true;
        repeat.join();
        marker.send(d.id, after);
        auto got = d.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(std::string(got->begin() + 33, got->end()), c.first_at_d);
    }
}

TEST(RelayServerConcurrency, ReleaseClosesListenersAndConnections) {
    auto tls = new_tls_server_settings();
    auto cert = challenge_certificate("relay.test", "key.authorization");
    ASSERT_TRUE(tls && cert);
    SSL_CTX* ctx = tls->context->native_handle();
    ASSERT_EQ(SSL_CTX_use_certificate(ctx, cert->chain.front().get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, cert->key.get()), 1);
    auto any_port = *SocketAddr::parse("127.0.0.1:0");
    auto server = RelayServer::start(
        {.http_addr = any_port, .https_addr = any_port, .quic_addr = any_port, .tls = *tls});
    ASSERT_TRUE(server) << server.error().message();
    auto http = (*server)->http_endpoint();
    auto https = *(*server)->https_endpoint();
    auto quic = *(*server)->quic_endpoint();

    asio::io_context io;
    Endpoint a(io, http);
    ASSERT_TRUE(a.login());
    server->reset();
    EXPECT_FALSE(a.read());
    for (const auto& endpoint : {http, https}) {
        auto rebound = bind_listener(io.get_executor(), endpoint);
        EXPECT_TRUE(rebound) << rebound.error().message();
    }
    asio::ip::udp::socket udp(io, asio::ip::udp::v4());
    boost::system::error_code ec;
    udp.bind(quic, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// The server's runtime installs its event loops for its own listeners; the relay's connections
// must still run on the relay's threads, or stopping the relay would leave them running on
// loops that outlive its state.
TEST(RelayServerConcurrency, ReleaseEndsConnectionsWhileTheServersLoopsRun) {
    EventLoops loops(2);
    set_event_loops(&loops);
    auto server = start();
    asio::io_context io;
    Endpoint a(io, server->http_endpoint());
    a.limit_reads(std::chrono::seconds(5));
    ASSERT_TRUE(a.login());
    server.reset();
    beast::error_code ec;
    EXPECT_FALSE(a.read(ec));
    EXPECT_NE(ec, beast::error_code(boost::system::errc::resource_unavailable_try_again,
                                    boost::system::generic_category()))
        << "the connection outlived the relay";
    set_event_loops(nullptr);
}

TEST(RelayServerConcurrency, StartFailsWhenAListenerAddressIsTaken) {
    asio::io_context io;
    auto taken = bind_listener(io.get_executor(), to_endpoint(*SocketAddr::parse("127.0.0.1:0")));
    ASSERT_TRUE(taken);
    auto port = taken->local_endpoint().port();
    RelayServerConfig config{.http_addr = *SocketAddr::parse("127.0.0.1:" + std::to_string(port))};
    auto server = RelayServer::start(std::move(config));
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().message(), "cannot bind the relay's HTTP listener 127.0.0.1:" +
                                            std::to_string(port) + ": Address already in use");
}

}  // namespace
}  // namespace norvik::server::relay

#include "norvik/server/relay/relay_server.hpp"

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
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

// A socket connected to `to` from the loopback address `from`: a source of its own.
tcp::socket connect_from(asio::io_context& io, const tcp::endpoint& to,
                         std::string_view from = "127.0.0.1") {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect(to);
    return socket;
}

// Reads on `socket` that get nothing for `limit` fail instead of waiting on; so do writes that
// cannot go on.
void limit_waits(tcp::socket& socket, std::chrono::milliseconds limit) {
    timeval tv{.tv_sec = limit.count() / 1000, .tv_usec = (limit.count() % 1000) * 1000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// What one read on the descriptor `fd` gets within `wait`: the byte count (0 at the end), -1
// for an error, nullopt when nothing came. Asio's blocking reads would wait on past a socket's
// own time-out.
std::optional<long> read_within(int fd, std::span<char> buffer, std::chrono::milliseconds wait) {
    pollfd ready{.fd = fd, .events = POLLIN};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    return ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
}

// True when the relay closes `socket` (its end or a reset) within `wait`; what it sends
// meanwhile is skipped.
bool closed_by_relay(tcp::socket& socket,
                     std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 4096> buffer;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto n = read_within(socket.native_handle(), buffer,
                             std::max(left, std::chrono::milliseconds(0)));
        if (!n) return false;
        if (*n == 0 || (*n < 0 && errno == ECONNRESET)) return true;
    }
}

// One endpoint speaking to the relay with blocking calls, from the loopback address `from`.
class Endpoint {
  public:
    Endpoint(asio::io_context& io, const tcp::endpoint& relay, std::string_view from = "127.0.0.1")
        : ws_(connect_from(io, relay, from)) {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(id.data(), secret_.data());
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

    // Reads that get nothing for `limit` fail instead of waiting on; so do writes.
    void limit_reads(std::chrono::milliseconds limit) { limit_waits(ws_.next_layer(), limit); }

    // A message of the relay's protocol or not: the hello's place, for instance.
    void write_message(const Bytes& message) { ws_.write(asio::buffer(message)); }
    bool try_send(const EndpointId& to, std::span<const std::uint8_t> payload) {
        beast::error_code ec;
        ws_.write(asio::buffer(encode_packet(FrameType::send, to, payload)), ec);
        return !ec;
    }

    int native_handle() { return ws_.next_layer().native_handle(); }

    // The relay's close frame, once a read has seen it.
    websocket::close_reason reason() const { return ws_.reason(); }

    EndpointId id;

  private:
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_;
    websocket::stream<tcp::socket> ws_;
};

// Limits under which senders are read as fast as they send.
RelayLimits unpaced() {
    RelayLimits limits;
    limits.send_bytes_per_second = limits.send_burst_bytes = std::uint64_t(1) << 40;
    limits.source_send_bytes_per_second = limits.source_send_burst_bytes = std::uint64_t(1) << 40;
    limits.relay_send_bytes_per_second = limits.relay_send_burst_bytes = std::uint64_t(1) << 40;
    return limits;
}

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
    beast::error_code ec;
    EXPECT_FALSE(first.read(ec));
    // Told why, in a close frame.
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(first.reason().code, websocket::close_code::normal);
    EXPECT_EQ(first.reason().reason, "replaced by a newer login of this endpoint");
    sender.send(first.id, "to the newer");
    EXPECT_TRUE(second.read());
}

// Before its login a connection may send a hello and nothing larger: a bigger message is
// refused at its header, before the relay holds its bytes.
TEST(RelayServerConcurrency, MessageLargerThanAHelloIsRefusedBeforeLogin) {
    asio::io_context io;
    auto server = start();
    Endpoint e(io, server->http_endpoint());
    e.limit_reads(std::chrono::seconds(5));
    ASSERT_TRUE(e.read());  // the challenge
    // The header of a masked binary message of 65,000 bytes, and the first hundred of them.
    Bytes start{0x82, 0x80 | 126, 0xFD, 0xE8, 0, 0, 0, 0};
    start.resize(start.size() + 100, 0x02);
    ::send(e.native_handle(), start.data(), start.size(), 0);
    std::array<char, 64> answer;
    auto n = read_within(e.native_handle(), answer, std::chrono::seconds(2));
    ASSERT_TRUE(n) << "no answer before the message's end";
    ASSERT_GE(*n, 4);
    EXPECT_EQ(static_cast<std::uint8_t>(answer[0]), 0x88);  // a close frame
    EXPECT_EQ((static_cast<std::uint8_t>(answer[2]) << 8) | static_cast<std::uint8_t>(answer[3]),
              static_cast<int>(websocket::close_code::too_big));
}

// The short answers of the listeners; a HEAD request gets the head alone, with the length of
// the body a GET would get.
TEST(RelayServerConcurrency, PlainRequestsGetShortAnswersAndHeadNoBody) {
    constexpr std::string_view ok = "norvik relay\n", upgrade = "a WebSocket upgrade is required\n",
                               missing = "not found\n";
    struct Case {
        std::string_view request;
        std::string_view status;
        std::string_view body;  // of GET
    } cases[] = {
        {"GET / HTTP/1.1", "HTTP/1.1 200 OK", ok},
        {"HEAD / HTTP/1.1", "HTTP/1.1 200 OK", ok},
        {"GET /relay HTTP/1.1", "HTTP/1.1 426 Upgrade Required", upgrade},
        {"HEAD /relay HTTP/1.1", "HTTP/1.1 426 Upgrade Required", upgrade},
        {"HEAD /elsewhere HTTP/1.1", "HTTP/1.1 404 Not Found", missing},
    };
    auto server = start();
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto socket = connect_from(io, server->http_endpoint());
        limit_waits(socket, std::chrono::seconds(5));
        asio::write(socket, asio::buffer(std::string(c.request) + "\r\nHost: relay.test\r\n\r\n"));
        std::string answer;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        ASSERT_EQ(ec, asio::error::eof);
        auto head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer;
        EXPECT_TRUE(answer.starts_with(c.status)) << answer;
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
                  std::string::npos)
            << answer;
        bool head = c.request.starts_with("HEAD");
        EXPECT_EQ(answer.substr(head_end + 4), head ? "" : c.body);
    }
}

// A sender beyond its rate is read only as fast as its rate allows: its packets all arrive, in
// order, but no sooner than the rate lets them, and others' packets pass them meanwhile.
TEST(RelayServerConcurrency, SenderBeyondItsRateIsReadAtItsRate) {
    RelayLimits limits;
    limits.send_bytes_per_second = 5'000;
    limits.send_burst_bytes = 3'000;
    asio::io_context io;
    auto server = start(limits);
    Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint()),
        c(io, server->http_endpoint());
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    ASSERT_TRUE(c.login());
    b.limit_reads(std::chrono::seconds(10));
    // Ten frames of 1,033 bytes: the burst lets about three through at once, the other seven
    // wait about 0.2 s each.
    const auto began = std::chrono::steady_clock::now();
    for (char i = 0; i < 10; ++i)
        a.send(b.id, std::string(1000, static_cast<char>('0' + i)));
    c.send(b.id, "overtakes");
    int from_a = 0;
    bool overtaken = false;
    while (from_a < 10) {
        auto frame = b.read();
        ASSERT_TRUE(frame) << "after " << from_a << " of a's packets";
        if (std::equal(c.id.begin(), c.id.end(), frame->begin() + 1)) {
            overtaken = from_a < 10;
            continue;
        }
        EXPECT_EQ((*frame)[33], '0' + from_a);
        ++from_a;
    }
    EXPECT_TRUE(overtaken);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1'200));
}

// Packets that wait for a receiver reach it in the order sent, whether its queue fills while it
// reads nothing, drains while the sender goes on, or empties.
TEST(RelayServerConcurrency, QueuedPacketsKeepTheirOrder) {
    RelayLimits limits = unpaced();
    limits.queue_packets = 1000;
    limits.queue_bytes = 8 << 20;
    asio::io_context io;
    auto server = start(limits);
    Endpoint a(io, server->http_endpoint()), b(io, server->http_endpoint());
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    b.limit_reads(std::chrono::seconds(10));
    constexpr int before = 300, during = 300;
    auto numbered = [](int i) {
        std::string payload(4000, 'o');
        std::memcpy(payload.data(), &i, sizeof i);
        return payload;
    };
    // 1.2 MB while b reads nothing: more than its socket's buffers take, so that most wait.
    for (int i = 0; i < before; ++i)
        a.send(b.id, numbered(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread sender([&] {
        for (int i = before; i < before + during; ++i)
            a.send(b.id, numbered(i));
    });
    std::vector<int> got;
    for (int i = 0; i < before + during; ++i) {
        auto frame = b.read();
        if (!frame) break;
        int n;
        std::memcpy(&n, frame->data() + 33, sizeof n);
        got.push_back(n);
    }
    sender.join();
    std::vector<int> sent(before + during);
    std::iota(sent.begin(), sent.end(), 0);
    EXPECT_EQ(got, sent);
}

TEST(RelayServerConcurrency, SlowReceiverLosesPacketsAndHoldsNoSender) {
    RelayLimits limits = unpaced();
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
        RelayLimits limits = unpaced();
        limits.queue_bytes = c.queue_bytes;
        limits.total_queue_bytes = c.total_queue_bytes;
        limits.source_queue_divisor = 1;  // every endpoint here is of one source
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

// Endpoints that send to themselves and never read: each is closed within the drain bound once
// the socket to it takes nothing more, whatever it sends meanwhile; and while they are there, a
// pair of other sources keeps its packets, as the stalled source holds no more than its share
// of the relay-wide queue budget.
TEST(RelayServerConcurrency, StalledReceiversAreClosedAndOthersKeepTheirPackets) {
    using namespace std::chrono;
    RelayLimits limits = unpaced();
    limits.drain_timeout = seconds(1);
    limits.queue_bytes = 256 << 10;
    limits.total_queue_bytes = 4 << 20;
    limits.source_queue_divisor = 2;  // 16 full queues would be 4 MiB: the whole budget
    asio::io_context io;
    auto server = start(limits);
    constexpr int stallers = 16;
    std::vector<std::unique_ptr<Endpoint>> stalled;
    for (int i = 0; i < stallers; ++i) {
        stalled.push_back(std::make_unique<Endpoint>(io, server->http_endpoint(), "127.0.0.2"));
        ASSERT_TRUE(stalled.back()->login());
        stalled.back()->limit_reads(seconds(10));
    }
    Endpoint a(io, server->http_endpoint(), "127.0.0.3"),
        b(io, server->http_endpoint(), "127.0.0.4");
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    b.limit_reads(seconds(5));

    const auto began = steady_clock::now();
    std::vector<steady_clock::duration> lasted(stallers);
    std::atomic<int> ended{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < stallers; ++i)
        senders.emplace_back([&, i] {
            Bytes payload(60'000, 's');
            while (stalled[i]->try_send(stalled[i]->id, payload))
                std::this_thread::sleep_for(milliseconds(1));
            lasted[i] = steady_clock::now() - began;
            ++ended;
        });
    constexpr int good_packets = 600;  // 3 s at one packet each 5 ms
    std::atomic<int> received{0};
    std::thread reader([&] {
        while (received < good_packets && b.read())
            ++received;
    });
    for (int i = 0; i < good_packets; ++i) {
        a.send(b.id, std::string(1000, 'g'));
        std::this_thread::sleep_for(milliseconds(5));
    }
    // A staller the relay keeps is stopped here, so that the test ends whatever happens.
    while (ended < stallers && steady_clock::now() - began < seconds(12))
        std::this_thread::sleep_for(milliseconds(50));
    for (auto& staller : stalled)
        ::shutdown(staller->native_handle(), SHUT_RDWR);
    for (auto& sender : senders)
        sender.join();
    std::this_thread::sleep_for(milliseconds(200));
    a.send(b.id, "wake the reader");
    reader.join();

    // The kernel's buffers fill first, then the drain bound runs, then a sweep sees it: about
    // 3 s, and well under 10 s in a sanitizer build; one the relay kept lasts until stopped.
    for (int i = 0; i < stallers; ++i)
        EXPECT_LT(lasted[i], seconds(10)) << "staller " << i;
    EXPECT_GE(received, good_packets * 95 / 100);
}

// Sources that send as fast as they can are read, all together, at about the relay-wide rate,
// and keep being read; a source that sends less than its share of that rate meanwhile is not held
// back behind them, although the relay-wide bucket is spent.
TEST(RelayServerConcurrency, BusySourcesShareTheRelayRateAndALightSourceIsNotHeldBack) {
    using namespace std::chrono;
    using Clock = steady_clock;
    constexpr std::size_t rate = 50'000, burst = 12'500;
    RelayLimits limits = unpaced();
    limits.relay_send_bytes_per_second = rate;
    limits.relay_send_burst_bytes = burst;
    asio::io_context io;
    auto server = start(limits);
    // Eight sources, each sending 20 kB packets to a sink of its own: one packet of each is three
    // seconds of the relay-wide rate.
    constexpr int busy = 8;
    constexpr std::size_t packet = 20'000;
    std::vector<std::unique_ptr<Endpoint>> senders, sinks;
    for (int i = 0; i < busy; ++i) {
        senders.push_back(std::make_unique<Endpoint>(io, server->http_endpoint(),
                                                     "127.0.1." + std::to_string(i + 1)));
        sinks.push_back(std::make_unique<Endpoint>(io, server->http_endpoint(), "127.0.2.1"));
        ASSERT_TRUE(senders.back()->login());
        ASSERT_TRUE(sinks.back()->login());
    }
    // The light pair: about 2.6 kB/s (each packet counts as 1 KiB at least), against a share of
    // 5.5 kB/s, the rate among nine sources.
    Endpoint a(io, server->http_endpoint(), "127.0.0.3"),
        b(io, server->http_endpoint(), "127.0.0.4");
    ASSERT_TRUE(a.login());
    ASSERT_TRUE(b.login());
    b.limit_reads(seconds(10));

    const auto began = Clock::now();
    std::atomic<std::size_t> relayed{0}, relayed_late{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < busy; ++i) {
        threads.emplace_back([&, i] {
            Bytes payload(packet, 'f');
            while (senders[i]->try_send(sinks[i]->id, payload)) {
            }
        });
        threads.emplace_back([&, i] {
            while (auto frame = sinks[i]->read()) {
                relayed += frame->size();
                if (Clock::now() - began >= seconds(1)) relayed_late += frame->size();
            }
        });
    }
    std::this_thread::sleep_for(milliseconds(500));  // the relay-wide bucket is spent

    constexpr int light = 8;
    std::vector<Clock::time_point> sent(light), arrived(light);
    std::thread reader([&] {
        for (int got = 0; got < light;) {
            auto frame = b.read();
            if (!frame) return;
            arrived[(*frame)[33]] = Clock::now();
            ++got;
        }
    });
    for (int i = 0; i < light; ++i) {
        sent[i] = Clock::now();
        std::string payload(1000, 'l');
        payload[0] = static_cast<char>(i);
        a.send(b.id, payload);
        std::this_thread::sleep_for(milliseconds(400));
    }
    reader.join();
    const auto flooded = duration<double>(Clock::now() - began).count();
    for (int i = 0; i < busy; ++i) {
        ::shutdown(senders[i]->native_handle(), SHUT_RDWR);
        ::shutdown(sinks[i]->native_handle(), SHUT_RDWR);
    }
    for (auto& thread : threads)
        thread.join();

    // Behind the busy sources, a packet of the pair would wait seconds for the relay-wide bucket.
    int prompt = 0;
    for (int i = 0; i < light; ++i) {
        EXPECT_NE(arrived[i], Clock::time_point{}) << "packet " << i << " lost";
        if (arrived[i] != Clock::time_point{} && arrived[i] - sent[i] < milliseconds(500)) ++prompt;
    }
    EXPECT_GE(prompt, light - 1);
    // The rate and its burst, and two packets of each sender: the first, read before any wait,
    // and the one a sender's share lets through while the others are not yet counted. Well under
    // a megabyte, where an unbounded relay carries hundreds on loopback.
    EXPECT_LE(relayed, static_cast<std::size_t>(rate * (flooded + 1)) + burst + 2 * busy * packet)
        << "in " << flooded << " s";
    // And the busy sources are still read: a quarter of the rate after the first second.
    EXPECT_GE(relayed_late, static_cast<std::size_t>(rate * (flooded - 1) / 4));
}

// One source cannot take from others what it holds in excess: connections in login (idle TCP),
// TLS handshakes (a first byte, then silence) and logged-in endpoints are each capped per
// source, so that another source still logs in.
TEST(RelayServerConcurrency, OneSourceHoldsOnlyItsShareOfLoginsHandshakesAndEndpoints) {
    using namespace std::chrono;
    auto tls = new_tls_server_settings();
    auto cert = challenge_certificate("relay.test", "key.authorization");
    ASSERT_TRUE(tls && cert);
    ASSERT_EQ(SSL_CTX_use_certificate(tls->context->native_handle(), cert->chain.front().get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(tls->context->native_handle(), cert->key.get()), 1);
    RelayLimits limits;
    // Large enough that the smallest share a source is given (8) does not bind.
    limits.login_connections = limits.max_connections = 128;
    limits.handshakes = 64;
    limits.source_divisor = 8;  // 16 in login, 8 in handshake, 16 endpoints per source
    auto any_port = *SocketAddr::parse("127.0.0.1:0");
    auto started = RelayServer::start(
        {.http_addr = any_port, .https_addr = any_port, .tls = *tls, .limits = limits});
    ASSERT_TRUE(started) << started.error().message();
    auto& server = *started;
    asio::io_context io;

    struct Case {
        const char* name;
        const char* hog;
        int share;
        // Opens one connection of the hogging source; true when the relay kept it.
        std::function<bool(const char* from)> hold;
    };
    std::vector<tcp::socket> held;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    auto kept = [](tcp::socket& socket) {
        // The relay sheds a connection over its share with a reset at once.
        return !closed_by_relay(socket, milliseconds(300));
    };
    const Case cases[] = {
        {"idle connections", "127.0.0.2", 16,
         [&](const char* from) {
             held.push_back(connect_from(io, server->http_endpoint(), from));
             return kept(held.back());
         }},
        {"handshakes begun", "127.0.0.3", 8,
         [&](const char* from) {
             held.push_back(connect_from(io, *server->https_endpoint(), from));
             boost::system::error_code ec;
             asio::write(held.back(), asio::buffer("\x16", 1), ec);
             return !ec && kept(held.back());
         }},
        {"endpoints", "127.0.0.4", 16,
         [&](const char* from) {
             endpoints.push_back(std::make_unique<Endpoint>(io, server->http_endpoint(), from));
             endpoints.back()->limit_reads(seconds(5));
             return endpoints.back()->login();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.share; ++i)
            EXPECT_TRUE(c.hold(c.hog)) << i;
        EXPECT_FALSE(c.hold(c.hog)) << "one more of the same source";
        // Another source gets in: over plain HTTP, and over TLS for the handshakes.
        Endpoint other(io, server->http_endpoint(), "127.0.0.9");
        other.limit_reads(seconds(5));
        EXPECT_TRUE(other.login());
        if (c.name == std::string_view("handshakes begun")) {
            ssl::context client(ssl::context::tls_client);
            ssl::stream<tcp::socket> stream(
                connect_from(io, *server->https_endpoint(), "127.0.0.9"), client);
            boost::system::error_code ec;
            stream.handshake(ssl::stream_base::client, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
    }
}

// A source that floods the address-discovery socket is answered from its own share; another
// source is still answered every time.
TEST(RelayServerConcurrency, StunFloodOfOneSourceLeavesAnswersForOthers) {
    RelayLimits limits;
    limits.stun_answers_per_source = 20;
    limits.stun_answers_per_second = 100;
    auto any_port = *SocketAddr::parse("127.0.0.1:0");
    auto started =
        RelayServer::start({.http_addr = any_port, .quic_addr = any_port, .limits = limits});
    ASSERT_TRUE(started) << started.error().message();
    auto relay = *(*started)->quic_endpoint();
    asio::io_context io;
    auto bound = [&](const char* from) {
        return asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    };
    Bytes request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    request.resize(20, 0x5A);
    std::array<char, 1500> buffer;
    auto answered = [&](asio::ip::udp::socket& socket) {
        return read_within(socket.native_handle(), buffer, std::chrono::milliseconds(300)) > 0;
    };

    // The flood goes on while the other asks, at up to 50,000 requests a second; the other
    // asks again after 200 ms without an answer, as a STUN client does.
    auto flooder = bound("127.0.0.2");
    std::atomic<bool> stop{false};
    int flooder_answered = 0;
    const auto began = std::chrono::steady_clock::now();
    std::thread flood([&] {
        while (!stop) {
            for (int i = 0; i < 50; ++i)
                flooder.send_to(asio::buffer(request), relay);
            while (::recv(flooder.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0)
                ++flooder_answered;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto other = bound("127.0.0.3");
    std::array<char, 1500> other_buffer;
    int others_answered = 0;
    for (int i = 0; i < 10; ++i)
        for (int attempt = 0; attempt < 3; ++attempt) {
            other.send_to(asio::buffer(request), relay);
            if (read_within(other.native_handle(), other_buffer, std::chrono::milliseconds(200)) >
                0) {
                ++others_answered;
                break;
            }
        }
    stop = true;
    flood.join();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    while (answered(flooder))
        ++flooder_answered;
    EXPECT_EQ(others_answered, 10);
    // The share's burst, and what it refilled meanwhile.
    EXPECT_LE(flooder_answered, 20 + static_cast<int>(20 * (seconds + 0.3)) + 1);
    EXPECT_GE(flooder_answered, 20);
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

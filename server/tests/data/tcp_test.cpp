/*
 * Exercises the table of TCP tunnels end to end: keys are parsed, listeners are registered under
 * an agent and an owning session, then released by key or by session, sometimes from several
 * threads. Three signs are checked together: the process-wide gauge, the table's own queries and
 * the log lines caught by a sink. The fixture drives its io_context by hand, so a released
 * listener stops accepting only after a poll has run the posted close.
 */
#include "norvik/server/data/tcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>

#include "norvik/server/core/log.hpp"
#include "public_fixture.hpp"

namespace norvik::server {
namespace {

using namespace norvik::server::testing;

// Guards `lines`, since the threads of the concurrent test log through `capture` at the same time.
std::mutex lines_mutex;
std::vector<std::string> lines;
void capture(std::string_view line) {
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
}

// Counts captured lines that contain `message` anywhere, so a phrase that is part of another
// message would match both.
std::size_t logged(std::string_view message) {
    std::lock_guard lock(lines_mutex);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(message) != std::string::npos;
    });
}

TEST(TcpKey, PortNumbers) {
    struct Case {
        std::string_view key;
        std::optional<std::uint16_t> port;
    };
    // Leading zeros stay decimal, so 024103 is 24103 and not octal. 1000000 catches a parser that
    // truncates: cut to 16 bits it would pass as port 16960.
    const Case cases[] = {
        {"8080", 8080},
        {"+8080", 8080},
        {"0", 0},
        {"65535", 65535},
        {"00080", 80},
        {"024103", 24103},
        {"+0000000000065535", 65535},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"65536", std::nullopt},
        {"80a", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"++80", std::nullopt},
        {"1000000", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_tcp_key(c.key), c.port) << c.key;
}

// Tunnels on loopback listeners (the table does not care where a listener is bound); the test
// runs the io_context by hand so that every posted close has happened when it looks.
class TcpTunnels : public ::testing::Test {
  protected:
    // The lines of the previous test are dropped before the sink goes in, so the exact counts from
    // `logged` cover one test.
    void SetUp() override {
        public_state();
        std::lock_guard lock(lines_mutex);
        lines.clear();
        log::install(*log::Filter::parse("norvik_server::tcp=debug"), false, &capture);
    }
    // Releases the agent and owner pairs the tests use; a test that opens under another pair must
    // be added here. The poll runs the posted closes while `io_` still exists.
    void TearDown() override {
        release_session_tcp_tunnels(agent_a_, 1);
        release_session_tcp_tunnels(agent_a_, 2);
        release_session_tcp_tunnels(agent_b_, 1);
        io_.poll();
        log::install(log::Filter::default_filter(), false);
    }

    // Port 0 lets the kernel pick a free port. A failed open is reported and yields 0, and the
    // test carries on.
    std::uint16_t open(const std::string& agent, std::uint64_t owner) {
        tcp::acceptor listener(io_.get_executor(), {asio::ip::address_v4::loopback(), 0});
        auto port = open_tcp_tunnel(std::move(listener), agent, "echo", owner);
        EXPECT_TRUE(port) << (port ? "" : port.error().to_string());
        return port.value_or(0);
    }

    // Whether a connection to the port is accepted now.
    bool accepts(std::uint16_t port) {
        // Without this poll a close that was only posted would leave the listener open and the
        // connect would still succeed.
        io_.poll();
        tcp::socket socket(io_);
        boost::system::error_code ec;
        // The kernel completes the handshake from the listen queue, so this blocking connect needs
        // no accept handler to run.
        socket.connect({asio::ip::address_v4::loopback(), port}, ec);
        return !ec;
    }

    // The gauge is shared by the whole process, so tests compare it with a value taken at their
    // start.
    std::uint64_t gauge() const { return metrics_global().tcp_tunnels.load(); }

    asio::io_context io_;
    // Unique per test so that tunnels of other tests in the same process never count.
    std::string agent_a_ =
        "tcp-a-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::string agent_b_ =
        "tcp-b-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(TcpTunnels, ReleaseByOwnerAndCount) {
    const auto base = gauge();
    const auto p1 = open(agent_a_, 1);
    const auto p2 = open(agent_a_, 2);
    const auto p3 = open(agent_b_, 1);
    EXPECT_EQ(gauge() - base, 3u);
    EXPECT_EQ(count_agent_tcp_tunnels(agent_a_), 2u);
    EXPECT_EQ(count_agent_tcp_tunnels(agent_b_), 1u);
    EXPECT_TRUE(has_tcp_tunnel(p1));
    auto rows = list_tcp_tunnels();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const TcpTunnelRow& r) {
        return r.port == p2 && r.agent_id == agent_a_ && r.target == "echo" && r.owner == 2;
    }));

    // A close from another control session changes nothing and logs nothing.
    release_tcp_tunnel(std::to_string(p1), 2);
    EXPECT_TRUE(has_tcp_tunnel(p1));
    EXPECT_TRUE(accepts(p1));
    EXPECT_EQ(logged("tcp tunnel released"), 0u);

    // Teardown of session 1 of agent a takes only its own tunnel.
    release_session_tcp_tunnels(agent_a_, 1);
    EXPECT_FALSE(has_tcp_tunnel(p1));
    EXPECT_FALSE(accepts(p1));
    EXPECT_TRUE(has_tcp_tunnel(p2));
    EXPECT_TRUE(has_tcp_tunnel(p3));
    EXPECT_EQ(gauge() - base, 2u);

    // The signed spelling must reach the same entry as the plain number.
    release_tcp_tunnel("+" + std::to_string(p2), 2);
    EXPECT_FALSE(accepts(p2));
    EXPECT_EQ(count_agent_tcp_tunnels(agent_a_), 0u);
    EXPECT_EQ(gauge() - base, 1u);
    // One line for p1, released by its session, and one for p2, released by key.
    EXPECT_EQ(logged("tcp tunnel released"), 2u);

    // A second release of the same port finds nothing.
    release_tcp_tunnel(std::to_string(p2), 2);
    EXPECT_EQ(gauge() - base, 1u);
    EXPECT_EQ(logged("tcp tunnel released"), 2u);

    for (std::string_view key : {"-1", "+", "", "65536", "80a"})
        release_tcp_tunnel(key, 1);
    // One line for each of the five bad keys, and no tunnel is taken down by them.
    EXPECT_EQ(logged("tunnel_close with a non-numeric tcp key"), 5u);
    EXPECT_TRUE(has_tcp_tunnel(p3));
}

TEST_F(TcpTunnels, OnePortOneEntry) {
    const auto base = gauge();
    const auto port = open(agent_a_, 1);
    // Another listener claiming the same port number (bound elsewhere) is refused.
    tcp::acceptor same_port(io_.get_executor());
    same_port.open(tcp::v4());
    same_port.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code ec;
    // A different loopback address lets the same port number bind twice, so the refusal comes from
    // the table and not from the kernel. Hosts without that address skip the test.
    same_port.bind({asio::ip::make_address_v4("127.0.0.2"), port}, ec);
    if (ec) GTEST_SKIP() << "cannot bind 127.0.0.2: " << ec.message();
    same_port.listen();
    auto refused = open_tcp_tunnel(std::move(same_port), agent_b_, "echo", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "port " + std::to_string(port) + " already has a tcp tunnel");
    // The refused attempt must leave neither the gauge nor the agent's count raised.
    EXPECT_EQ(gauge() - base, 1u);
    EXPECT_EQ(count_agent_tcp_tunnels(agent_b_), 0u);
}

// A TCP tunnel's connection without a data path is closed without a byte of reply.
TEST_F(TcpTunnels, RefusedConnectionGetsNoBytes) {
    const auto port = open(agent_a_, 1);
    // A starting value other than empty, so a body that never got to the read cannot pass.
    std::string received = "unset";
    run_bounded(io_, [&]() -> asio::awaitable<void> {
        tcp::socket client(io_);
        co_await client.async_connect({asio::ip::address_v4::loopback(), port}, no_throw);
        co_await asio::async_write(client, asio::buffer("GET / HTTP/1.1\r\n\r\n", 18), no_throw);
        received = co_await read_all(client);
    }());
    // `run_bounded` stopped the context; until it is restarted, the poll in TearDown would run
    // nothing.
    io_.restart();
    EXPECT_EQ(received, "");
    EXPECT_EQ(logged("tcp tunnel connection"), 1u);
}

// Control sessions racing to release the same tunnels: each entry goes exactly once.
TEST_F(TcpTunnels, ConcurrentReleasesRemoveEachTunnelOnce) {
    const auto base = gauge();
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 16; ++i)
        ports.push_back(open(agent_a_, 1));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (auto port : ports)
                release_tcp_tunnel(std::to_string(port), 1);
            // Races release by session against release by key: 64 keyed calls plus this one for 16
            // tunnels must log exactly 16 releases.
            if (t == 0) release_session_tcp_tunnels(agent_a_, 1);
        });
    for (auto& t : threads)
        t.join();
    // A tunnel counted down twice would leave the gauge below its start.
    EXPECT_EQ(gauge(), base);
    EXPECT_EQ(count_agent_tcp_tunnels(agent_a_), 0u);
    EXPECT_EQ(logged("tcp tunnel released"), ports.size());
    for (auto port : ports)
        EXPECT_FALSE(accepts(port)) << port;
}

TEST(TcpBind, AllIPv4Interfaces) {
    asio::io_context io;
    auto listener = bind_tunnel_port(io.get_executor(), 0);
    ASSERT_TRUE(listener) << listener.error().to_string();
    EXPECT_EQ(listener->local_endpoint().address(), asio::ip::address_v4::any());
    EXPECT_NE(listener->local_endpoint().port(), 0);
    // The first listener still holds the port, so a second bind must come back as an error.
    auto again = bind_tunnel_port(io.get_executor(), listener->local_endpoint().port());
    EXPECT_FALSE(again);
}

}  // namespace
}  // namespace norvik::server

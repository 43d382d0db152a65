/*
 * Checks how a reply on a port is told apart from that of norvik-server, first on plain strings
 * and then over real loopback sockets. The string cases go straight to judge_probe_reply. The
 * socket cases run instance_probe against a FakePeer, which serves from its own thread, or against
 * a port that closed_port has just released, and time each call. A FakePeer must outlive the probe
 * that uses its address, because its destructor ends both the thread and the listener.
 */
#include "norvik/app/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace norvik::app {
namespace {

using Kind = ProbeOutcome::Kind;
using norvik::server::SocketAddr;

ProbeOutcome foreign(std::optional<std::string> server = std::nullopt) {
    return {Kind::foreign, std::move(server)};
}
const ProbeOutcome ours{Kind::ours, std::nullopt};

TEST(ProbeReply, JudgedByTheAppMemberAlone) {
    const std::string record = R"({"app":"norvik-server","version":"0.2.0","pid":7})";
    struct Case {
        std::string reply;
        ProbeOutcome expected;
    };
    // A body counts as ours when it is one complete JSON object whose app member is exactly the
    // string norvik-server; status line, content type and surrounding white space play no part.
    // Otherwise the first Server header, matched in any letter case and trimmed, names the peer,
    // and a blank value counts as none. substr(0, 20) cuts the record right after "norvik-serve",
    // so its JSON is incomplete. Without the blank line that closes the headers no name is taken,
    // and each of the two invalid bytes turns into U+FFFD.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + record, ours},
        {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n" + record, ours},
        {"garbage\r\n\r\n \r\n\t" + record + "\n\n", ours},
        {"\r\n\r\n" + record, ours},
        {"HTTP/1.1 200 OK\r\nServer: nginx/1.22\r\n\r\n<html></html>", foreign("nginx/1.22")},
        {"HTTP/1.1 200 OK\r\nSERVER:  Caddy \r\nserver: second\r\n\r\n{}", foreign("Caddy")},
        {"HTTP/1.1 200 OK\nx-server: no\r\nServer:   \r\n\r\n{}", foreign()},
        {"HTTP/1.1 200 OK\r\nServer: s\r\n\r\n{\"app\":\"norvik-server-app\"}", foreign("s")},
        {"HTTP/1.1 200 OK\r\n\r\n{\"app\":\"Norvik-server\"}", foreign()},
        {"HTTP/1.1 200 OK\r\n\r\n{\"app\":1}", foreign()},
        {"HTTP/1.1 200 OK\r\n\r\n[\"norvik-server\"]", foreign()},
        {"HTTP/1.1 200 OK\r\n\r\n" + record + "x", foreign()},
        {"HTTP/1.1 200 OK\r\n\r\n" + record.substr(0, 20), foreign()},
        {"HTTP/1.1 200 OK\r\nServer: \xff\xfe\r\n\r\n", foreign("\xEF\xBF\xBD\xEF\xBF\xBD")},
        {"HTTP/1.1 200 OK\r\nServer: a\r\n", foreign()},
        {"", foreign()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(judge_probe_reply(c.reply), c.expected) << c.reply;
}

// One loopback listener that treats each connection as `behaviour` says, until destroyed.
class FakePeer {
  public:
    enum class Behaviour { reply_and_close, silent, trickle };

    // The port in addr stays 0, so the kernel picks a free one at bind and getsockname reads it
    // back; no fixed port can collide with another test run.
    FakePeer(Behaviour behaviour, std::string reply)
        : behaviour_(behaviour), reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses the listening descriptor from the new thread at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePeer() {
        // Set before shutdown wakes a blocked accept4, so that the loops in serve() see it and
        // end. The descriptor is closed only after the join, when no thread can still use its
        // number.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    SocketAddr addr() const { return *SocketAddr::parse("127.0.0.1:" + std::to_string(port_)); }

  private:
    void serve() {
        while (!stop_) {
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) return;
            char request[256];
            (void)::recv(conn, request, sizeof request, 0);
            // The request is read before this point because on Linux closing a socket with unread
            // input resets the connection, which could cost the client the reply.
            if (behaviour_ == Behaviour::reply_and_close) {
                (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            } else if (behaviour_ == Behaviour::trickle) {
                // 40 bytes at 100 ms apiece last about 4 s, longer than the 3 s the test allows,
                // so the probe has to end the exchange itself.
                for (int i = 0; i < 40 && !stop_; ++i) {
                    (void)::send(conn, "x", 1, MSG_NOSIGNAL);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            } else {
                // Holds the connection open without sending a byte; the short sleep keeps the
                // destructor's join from waiting long.
                while (!stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(conn);
        }
    }

    Behaviour behaviour_;
    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port that nothing listens on.
SocketAddr closed_port() {
    // Binding finds a port number that is free, and closing without listen leaves connections to
    // it refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    ::close(fd);
    return *SocketAddr::parse("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
}

TEST(InstanceProbe, TellsPeersApartWithinItsDeadline) {
    using Behaviour = FakePeer::Behaviour;
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::optional<Behaviour> peer;  // nullopt: nothing listens
        std::string reply;
        ProbeOutcome expected;
        std::chrono::milliseconds at_most;
    };
    const Case cases[] = {
        {"our instance", Behaviour::reply_and_close,
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"app\":\"norvik-server\"}",
         ours, 1000ms},
        {"another HTTP server", Behaviour::reply_and_close,
         "HTTP/1.1 200 OK\r\nServer: other/1.0\r\n\r\n<html>hi</html>", foreign("other/1.0"),
         1000ms},
        // The read ends at the 500 ms receive time-out.
        {"a silent port", Behaviour::silent, "", foreign(), 2000ms},
        // One byte per 100 ms never trips the receive time-out; the exchange limit ends it.
        {"a trickling peer", Behaviour::trickle, "", foreign(), 3000ms},
        {"nothing", std::nullopt, "", {Kind::not_listening, std::nullopt}, 1000ms},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so a listener and its thread are gone before the next case. The
        // atomic member makes FakePeer immovable, hence emplace.
        std::optional<FakePeer> peer;
        if (c.peer) peer.emplace(*c.peer, c.reply);
        SocketAddr addr = peer ? peer->addr() : closed_port();
        // Taken after the peer is up, so that only the probe counts against at_most.
        auto start = std::chrono::steady_clock::now();
        ProbeOutcome outcome = instance_probe(addr);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_LT(took, c.at_most) << c.name;
    }
}

}  // namespace
}  // namespace norvik::app

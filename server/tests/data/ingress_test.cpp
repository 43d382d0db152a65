/*
 * Checks how the ingress turns a public client's first bytes into a host, a sub-domain and an
 * answer, starting with tables for the two pure functions and ending with real sockets. The
 * fixture puts one route without a data connection into the process-wide registry, and exchange()
 * then plays a whole client against a single ingress_handle. The last test sends many clients
 * through ingress_server on four threads. The registry and the metrics outlive each test, so
 * counters are compared as differences.
 */
#include "norvik/server/data/ingress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/core/registry.hpp"
#include "norvik/server/data/agent_relay.hpp"
#include "public_fixture.hpp"

namespace norvik::server {
namespace {

using namespace norvik::server::testing;

TEST(IngressSubDomain, HostsUnderThePublicHost) {
    struct Case {
        std::string_view host;
        std::string_view public_host;
        // std::nullopt says the host is not below public_host, which is a different answer from a
        // sub-domain of no characters. Over a connection the first ends in a 400 and the second in
        // a 404.
        std::optional<std::string> expected;
    };
    // The text from the last colon on is cut before matching, so "a:b:c" leaves "a:b". The rest
    // must end in a dot plus the public host, compared by exact bytes: "appexample.com" lacks the
    // dot, and upper case or a trailing dot does not match.
    const Case cases[] = {
        {"app.example.com", "example.com", "app"},
        {"app.example.com:8080", "example.com", "app"},
        {"a.b.example.com", "example.com", "a.b"},
        {".example.com", "example.com", ""},
        {"example.com", "example.com", std::nullopt},
        {"APP.EXAMPLE.COM", "example.com", std::nullopt},
        {"app.example.com.", "example.com", std::nullopt},
        {"appexample.com", "example.com", std::nullopt},
        {"other.org", "example.com", std::nullopt},
        {"com", "example.com", std::nullopt},
        {"anything:80", "", "anything"},
        {"a:b:c", "", "a:b"},
        {"[::1]:8080", "", "[::1]"},
        {"[::1]", "", "[:"},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sub_domain_of(c.host, c.public_host), c.expected)
            << c.host << " under " << c.public_host;
}

TEST(IngressHead, ScanTable) {
    const std::string many(64, 'x');
    std::string headers_64 = "GET / HTTP/1.1\r\n";
    // 63 of these and the Host line below make 64 headers, the largest number accepted. Host comes
    // last, so the scanner has to read the 64th header to find it.
    for (int i = 0; i < 63; ++i)
        headers_64 += "X-" + std::to_string(i) + ": v\r\n";
    headers_64 += "Host: h\r\n";
    // Copied before headers_64 gets its closing blank line. The other way round, the extra header
    // would come after the end of the head and would not be counted.
    const std::string headers_65 = headers_64 + "X-last: v\r\n\r\n";
    headers_64 += "\r\n";

    struct Case {
        std::string bytes;
        HeadStatus status;
        std::optional<std::string_view> host;
    };
    // A host is reported only with a complete head: "Host: app.x\r\n" without the blank line is
    // still partial and has none. Of two Host headers the first wins, and bytes after the blank
    // line do not matter. The literal with \x01 is split because "\x01b" would be read as one
    // escape.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: app.x\r\n\r\n", HeadStatus::complete, "app.x"},
        {"GET / HTTP/1.0\nhost:app.x  \n\n", HeadStatus::complete, "app.x"},
        {"\r\nPOST /a?b HTTP/1.1\r\nHOST: \t app.x:81\r\n\r\nbody", HeadStatus::complete,
         "app.x:81"},
        {"GET / HTTP/1.1\r\nHost: first\r\nHost: second\r\n\r\n", HeadStatus::complete, "first"},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadStatus::complete, ""},
        {"GET / HTTP/1.1\r\nX-Host: no\r\n\r\n", HeadStatus::complete, std::nullopt},
        {headers_64, HeadStatus::complete, "h"},
        {"GET / HTTP/1.1\r\nHost: app.x\r\n", HeadStatus::partial, std::nullopt},
        {"GET / HTTP/1.1\r\nHo", HeadStatus::partial, std::nullopt},
        {"GE", HeadStatus::partial, std::nullopt},
        {"", HeadStatus::partial, std::nullopt},
        {headers_65, HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/2.0\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.2\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET /  HTTP/1.1\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.1\r\n folded: no\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.1\r\nBad Name: v\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\x01"
         "b\r\n\r\n",
         HeadStatus::invalid, std::nullopt},
        {"GET / HTTP/1.1\rX", HeadStatus::invalid, std::nullopt},
        {"\x16\x03\x01\x02\x00", HeadStatus::invalid, std::nullopt},
        {"GET " + many + "\x7f", HeadStatus::invalid, std::nullopt},
    };
    for (const auto& c : cases) {
        auto scan = scan_request_head(c.bytes);
        EXPECT_EQ(scan.status, c.status) << c.bytes;
        EXPECT_EQ(scan.host, c.host) << c.bytes;
        // The same bytes arriving one at a time: each scan looks at the new byte only, and the
        // last one says what the whole scan says.
        RequestHeadScanner scanner;
        // For the empty input the loop below never runs, so a default HeadScan must itself be
        // partial and without a host.
        HeadScan last;
        // The loop does not stop at a verdict, so the scanner must hold on to it: with "body"
        // after the blank line, four more calls must still return complete and "app.x:81". Each
        // view starts at the same address and only grows.
        for (std::size_t n = 1; n <= c.bytes.size(); ++n)
            last = scanner.scan(std::string_view(c.bytes).substr(0, n));
        EXPECT_EQ(last.status, c.status) << c.bytes;
        EXPECT_EQ(last.host, c.host) << c.bytes;
    }
}

// One public connection against ingress_handle: the client sends `parts` (pausing between
// them, so that the ingress sees the head in pieces), optionally ends its side, and collects
// everything until the ingress closes.
struct Exchange {
    std::vector<std::string> parts;
    bool half_close = false;
    // The deadline cases set this to zero so that they need not wait out the real timeout.
    std::chrono::milliseconds head_timeout = request_head_timeout;
};

std::string exchange(const Exchange& e) {
    asio::io_context io;
    std::string received;
    // The coroutine reaches its captures through the lambda object, which is a temporary that
    // lives until this whole statement ends. Creating the awaitable in an earlier statement would
    // leave it with a dead closure.
    run_bounded(
        io,
        [&]() -> asio::awaitable<void> {
            auto [server, client] = socket_pair(io.get_executor());
            // Runs beside the client on the same io_context and owns the server socket alone, so
            // the ingress decides when the connection closes and read_all ends.
            asio::co_spawn(io, ingress_handle(std::move(server), e.head_timeout), asio::detached);
            for (std::size_t i = 0; i < e.parts.size(); ++i) {
                if (i > 0) {
                    // Without the pause the parts could reach the ingress in a single read, and
                    // the split would test nothing.
                    asio::steady_timer pause(io, std::chrono::milliseconds(20));
                    co_await pause.async_wait(no_throw);
                }
                // The result is dropped because the ingress may close before every part is
                // written, as with an oversized head. The reply still has to be collected then.
                co_await asio::async_write(client, asio::buffer(e.parts[i]), no_throw);
            }
            // Ends only the sending direction, so a reply can still arrive.
            if (e.half_close) client.shutdown(tcp::socket::shutdown_send);
            received = co_await read_all(client);
        }(),
        std::chrono::seconds(20));
    return received;
}

std::string upper(std::string text) {
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class IngressHandle : public ::testing::Test {
  protected:
    // Runs before each test. If the assertion fails, gtest skips the test body, so no case runs
    // with an empty public host. "idle" gets a route but no data connection, while "nobody" is
    // never registered here.
    void SetUp() override {
        public_host_ = public_state();
        ASSERT_FALSE(public_host_.empty());
        register_http_tunnel(global_registry(), "idle", HttpRoute{"agent-idle", "web", 1});
    }
    std::string host(std::string_view sub_domain) const {
        return std::string(sub_domain) + "." + public_host_;
    }
    // host_value goes in unchanged, so a case can add a port or use a foreign domain.
    std::string get(std::string_view host_value) const {
        return "GET / HTTP/1.1\r\nHost: " + std::string(host_value) + "\r\n\r\n";
    }
    std::string public_host_;
};

TEST_F(IngressHandle, RefusalsByteForByte) {
    const std::string not_found =
        "HTTP/1.1 404\r\nContent-Type: text/plain\r\nContent-Length: "
        "23\r\nConnection: close\r\n\r\nError: Tunnel Not Found";
    const std::string invalid =
        "HTTP/1.1 400\r\nContent-Type: text/plain\r\nContent-Length: "
        "23\r\nConnection: close\r\n\r\nError: Invalid Hostname";
    const std::string unavailable =
        "HTTP/1.1 503\r\nContent-Type: text/plain\r\nContent-Length: 35\r\nConnection: "
        "close\r\n\r\nError: Tunnel data path unavailable";
    // The request line takes 16 bytes, so a cut at 20 falls between "Host" and its colon. The cuts
    // at 5 and 25 fall after "GET /" and inside the host value, after "nob".
    const std::string head = get(host("nobody"));
    struct Case {
        std::string name;
        Exchange exchange;
        std::string reply;
        std::uint64_t requests;  // requests_total moves
    };
    const Case cases[] = {
        {"no route", {{get(host("nobody") + ":8080")}}, not_found, 0},
        {"empty sub-domain", {{get("." + public_host_)}}, not_found, 0},
        {"the public host itself", {{get(public_host_)}}, invalid, 0},
        {"another domain", {{get("app.elsewhere.invalid")}}, invalid, 0},
        {"upper case host", {{get(upper(host("nobody")))}}, invalid, 0},
        {"upper case header name",
         {{"GET / HTTP/1.1\r\nHOST: " + host("nobody") + "\r\n\r\n"}},
         not_found,
         0},
        {"head in two parts", {{head.substr(0, 20), head.substr(20)}}, not_found, 0},
        {"head in three parts, then the end of input",
         {{head.substr(0, 5), head.substr(5, 20), head.substr(25)}, true},
         not_found,
         0},
        {"route without a data connection", {{get(host("idle"))}}, unavailable, 1},
        {"second request ignored", {{get(host("idle")) + get(host("nobody"))}}, unavailable, 1},
    };
    for (const auto& c : cases) {
        // The counter covers the whole process, so only its change counts. It moves once a route
        // is found, even if the answer is 503; a change of 1 for two requests sent together shows
        // that the second was not handled.
        const auto before = metrics_global().requests_total.load();
        EXPECT_EQ(exchange(c.exchange), c.reply) << c.name;
        EXPECT_EQ(metrics_global().requests_total.load() - before, c.requests) << c.name;
    }
}

TEST_F(IngressHandle, ClosedWithoutReply) {
    const std::string head = get(host("nobody"));
    std::string long_head = "GET / HTTP/1.1\r\nHost: " + host("nobody") + "\r\nX-Pad: ";
    // The padding alone is as long as the limit, so the head exceeds it whatever the length of the
    // public host.
    long_head += std::string(max_request_head, 'p') + "\r\n\r\n";
    std::string many_headers = "GET / HTTP/1.1\r\nHost: " + host("nobody") + "\r\n";
    // With the Host line above this makes 65 headers, one more than the scanner accepts.
    for (int i = 0; i < 64; ++i)
        many_headers += "X-" + std::to_string(i) + ": v\r\n";
    many_headers += "\r\n";

    struct Case {
        std::string name;
        Exchange exchange;
    };
    // In none of these does the ingress obtain a usable host from a complete head, so it closes
    // without a status line. In the UTF-8 case the second Host is valid but must not be used in
    // place of the first.
    const Case cases[] = {
        {"nothing sent", {{}, true}},
        {"not HTTP", {{"\x16\x03\x01\x00\x10hello"}}},
        {"head above 4096 bytes", {{long_head}}},
        {"head above 4096 bytes in parts", {{long_head.substr(0, 3000), long_head.substr(3000)}}},
        {"65 headers", {{many_headers}}},
        {"no Host", {{"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"}}},
        {"first Host not UTF-8",
         {{"GET / HTTP/1.1\r\nHost: \xff\xfe." + public_host_ + "\r\nHost: " + host("nobody") +
           "\r\n\r\n"}}},
        {"incomplete head, then the end of input", {{head.substr(0, 10)}, true}},
        {"incomplete head past the deadline",
         {{head.substr(0, 10)}, false, std::chrono::milliseconds(0)}},
        {"silent past the deadline", {{}, false, std::chrono::milliseconds(0)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(c.exchange), "") << c.name;
    }
}

// Many public connections at once through the listener on a runtime of several threads: every
// one gets its own routing and refusal.
TEST_F(IngressHandle, ConcurrentConnectionsThroughTheListener) {
    constexpr int clients = 200;
    asio::io_context io;
    tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    // Port 0 lets the system choose a free port, which must be read here, before the listener is
    // moved away.
    const auto addr = listener.local_endpoint();
    asio::co_spawn(io, ingress_server(std::move(listener)), asio::detached);
    std::atomic<int> done{0}, right{0};
    for (int i = 0; i < clients; ++i) {
        // Half the clients expect 503 and half 404, so a reply that reached the wrong connection
        // would show up in the count.
        const bool idle = i % 2 == 0;
        const std::string request = get(host(idle ? "idle" : "nobody"));
        const std::string status = idle ? "HTTP/1.1 503\r\n" : "HTTP/1.1 404\r\n";
        // Four threads run the io_context, so a strand keeps each client's steps from overlapping.
        // request and status are captured by copy because they end with this loop pass, long
        // before the coroutine runs.
        asio::co_spawn(
            asio::make_strand(io),
            [&, request, status]() -> asio::awaitable<void> {
                tcp::socket client(co_await asio::this_coro::executor);
                co_await client.async_connect(addr, no_throw);
                co_await asio::async_write(client, asio::buffer(request), no_throw);
                const std::string reply = co_await read_all(client);
                // Must come before the increment of done: the client that brings done to 200 stops
                // the io_context, and by then every result has to be counted.
                right += reply.starts_with(status);
                if (++done == clients) io.stop();
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    // The time limit turns a stuck client into a failed count of done instead of a test that never
    // ends.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done.load(), clients);
    EXPECT_EQ(right.load(), clients);
}

}  // namespace
}  // namespace norvik::server

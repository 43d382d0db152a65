// Fuzz target: a server-side session fed whatever a peer may send. The bytes arrive over a
// loopback connection in one write followed by the end of input; the session takes every stream
// the peer opens, reads it, writes to it and closes it. Whatever arrives, the session must end
// (by the end of input or a protocol error) without a sanitizer report, and within the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/yamux/session.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace norvik::yamux;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve_stream(stream s) {
    std::array<std::uint8_t, 4096> buffer;
    for (int round = 0; round < 64; ++round) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), no_throw);
        if (ec) break;
        co_await asio::async_write(s, asio::buffer(buffer.data(), n), no_throw);
    }
    co_await s.async_close_write(no_throw);
}

asio::awaitable<void> take_streams(session& mux) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, s] = co_await mux.async_accept(no_throw);
        if (ec) co_return;
        asio::co_spawn(executor, serve_stream(std::move(s)), asio::detached);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    auto accepted = acceptor.accept();

    options opts;
    opts.client = false;
    opts.keepalive_interval = std::chrono::milliseconds(0);
    opts.max_control_frames = 256;
    opts.accept_backlog = 16;
    opts.close_timeout = std::chrono::milliseconds(200);
    session mux(std::move(accepted), opts);
    mux.start();
    asio::co_spawn(io, take_streams(mux), asio::detached);

    boost::system::error_code ec;
    asio::write(peer, asio::buffer(data, size), ec);
    peer.shutdown(tcp::socket::shutdown_send, ec);
    // Takes what the session sends, so that its writes never wait for us.
    std::array<std::uint8_t, 16384> sink;
    std::function<void()> drain = [&] {
        peer.async_read_some(asio::buffer(sink),
                             [&](boost::system::error_code read_ec, std::size_t) {
                                 if (!read_ec) drain();
                             });
    };
    drain();
    bool ended = false;
    mux.async_wait_end([&](session_end) { ended = true; });
    for (int i = 0; i < 200 && !ended; ++i)
        io.run_for(std::chrono::milliseconds(10));
    if (!ended) std::abort();
    mux.close();
    peer.close(ec);
    io.run_for(std::chrono::milliseconds(10));
    return 0;
}

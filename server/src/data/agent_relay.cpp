#include "norvik/server/data/agent_relay.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <tuple>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/data/data.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::ingress";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// One direction's copy buffer: relay_buffer_size to start with, doubled while reads fill it and
// halved when they come back under an eighth of it.
class CopyBuffer {
  public:
    CopyBuffer() : data_(std::make_unique_for_overwrite<char[]>(size_)) {}
    asio::mutable_buffer space() { return {data_.get(), size_}; }
    const char* data() const { return data_.get(); }
    void filled(std::size_t n) {
        std::size_t next = size_;
        if (n == size_ && size_ < max_relay_buffer_size)
            next = size_ * 2;
        else if (n < size_ / 8 && size_ > relay_buffer_size)
            next = size_ / 2;
        if (next == size_) return;
        size_ = next;
        pending_resize_ = true;
    }
    // Resizing waits until the chunk read last has been written out.
    void written() {
        if (!pending_resize_) return;
        pending_resize_ = false;
        data_ = std::make_unique_for_overwrite<char[]>(size_);
    }
    void reset() { data_.reset(); }

  private:
    std::size_t size_ = relay_buffer_size;
    bool pending_resize_ = false;
    std::unique_ptr<char[]> data_;
};

// The relay is over and the pump was stopped.
bool cancelled(const boost::system::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

// Client to agent. The client's end of input becomes the stream's half-close, and the pump then
// holds until the other direction ends the relay, which cancels it. A failed read (a reset)
// resets the stream and ends the relay.
asio::awaitable<void> copy_client_to_agent(tcp::socket& client, yamux::stream& stream,
                                           RelayTotals& totals, bool& agent_write_closed) {
    CopyBuffer buffer;
    boost::system::error_code read_ec, write_ec;
    std::size_t n = 0;
    for (;;) {
        std::tie(read_ec, n) = co_await client.async_read_some(buffer.space(), no_throw);
        if (n == 0) break;
        buffer.filled(n);
        std::size_t written = 0;
        std::tie(write_ec, written) =
            co_await asio::async_write(stream, asio::buffer(buffer.data(), n), no_throw);
        totals.in_bytes += written;
        if (write_ec || read_ec) break;
        buffer.written();
    }
    if (cancelled(read_ec) || cancelled(write_ec)) co_return;
    buffer.reset();
    // A client that reset its connection is not ending its input: the agent hears a reset too
    // (a half-close would keep the stream open for as long as its service ignores the end).
    if (read_ec && read_ec != asio::error::eof) {
        stream.reset();
        co_return;
    }
    co_await stream.async_close_write(no_throw);
    agent_write_closed = true;
    asio::steady_timer hold(client.get_executor(), asio::steady_timer::time_point::max());
    co_await hold.async_wait(no_throw);
}

// Agent to client, until the agent's end of the stream or an error on either side.
asio::awaitable<void> copy_agent_to_client(yamux::stream& stream, tcp::socket& client,
                                           RelayTotals& totals) {
    CopyBuffer buffer;
    for (;;) {
        auto [read_ec, n] = co_await stream.async_read_some(buffer.space(), no_throw);
        if (n == 0) co_return;
        buffer.filled(n);
        totals.replied = true;
        auto [write_ec, written] =
            co_await asio::async_write(client, asio::buffer(buffer.data(), n), no_throw);
        totals.out_bytes += written;
        if (write_ec || read_ec) co_return;
        buffer.written();
    }
}

// The client's socket on the event loop of `executor` (the data connection's), so that the
// relay's copies run beside the multiplexer instead of handing every chunk to another thread.
// Stays where it is when it is already there or cannot be moved.
tcp::socket home_on(tcp::socket& socket, const asio::any_io_executor& executor) {
    if (&asio::query(socket.get_executor(), asio::execution::context) ==
        &asio::query(executor, asio::execution::context))
        return std::move(socket);
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return std::move(socket);
    const auto handle = socket.release(ec);
    if (ec) return std::move(socket);
    tcp::socket moved(executor);
    moved.assign(local.protocol(), handle, ec);
    if (ec) ::close(handle);
    return moved;
}

// No data path, or no stream could be opened.
asio::awaitable<void> refuse_unavailable(tcp::socket& client, bool http_mode,
                                         std::string_view agent_id, std::string_view service,
                                         std::string_view key) {
    log::warn(target, "no data path for this agent", "agent_id", agent_id, "target", service, "key",
              key);
    if (http_mode) co_await write_error_reply(client, "503", "Tunnel data path unavailable");
    finish_refusal(client);
}

}  // namespace

bool is_http_key(std::string_view key) {
    return key.starts_with("http:");
}

std::string error_reply(std::string_view status, std::string_view message) {
    const std::string body = "Error: " + std::string(message);
    std::string reply;
    reply.reserve(96 + body.size());
    reply.append("HTTP/1.1 ").append(status).append("\r\n");
    reply.append("Content-Type: text/plain\r\n");
    reply.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    reply.append("Connection: close\r\n\r\n");
    reply.append(body);
    return reply;
}

asio::awaitable<boost::system::error_code> write_error_reply(tcp::socket& socket,
                                                             std::string_view status,
                                                             std::string_view message) {
    const std::string reply = error_reply(status, message);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), no_throw);
    (void)n;
    co_return ec;
}

void finish_refusal(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    std::array<char, 4096> sink;
    for (int round = 0; round < 16 && !ec; ++round)
        socket.receive(asio::buffer(sink), 0, ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

asio::awaitable<RelayTotals> relay_streams(tcp::socket& client, yamux::stream& stream,
                                           bool http_mode) {
    using namespace asio::experimental::awaitable_operators;
    RelayTotals totals;
    bool agent_write_closed = false;
    co_await (copy_agent_to_client(stream, client, totals) ||
              copy_client_to_agent(client, stream, totals, agent_write_closed));
    if (!agent_write_closed) co_await stream.async_close_write(no_throw);
    if (http_mode && !totals.replied)
        co_await asio::async_write(client, asio::buffer(fallback_502_reply), no_throw);
    boost::system::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    co_return totals;
}

asio::awaitable<void> relay_to_agent(tcp::socket client, std::string agent_id, std::string service,
                                     std::string key) {
    const bool http_mode = is_http_key(key);
    // Small writes (an HTTP reply's head, a keystroke) go out at once, not after the client's
    // delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    client.set_option(tcp::no_delay(true), nodelay_ec);
    auto& policy = global_tunnel_policy();
    if (!policy.admit_request(agent_id)) {
        log::warn(target, "quota exhausted; refusing a new connection", "agent_id", agent_id, "key",
                  key);
        if (http_mode) co_await write_error_reply(client, "402", "Monthly traffic quota exhausted");
        finish_refusal(client);
        co_return;
    }

    auto sender = data_connection_sender(global_registry(), agent_id);
    if (!sender) {
        co_await refuse_unavailable(client, http_mode, agent_id, service, key);
        co_return;
    }
    auto stream = co_await open_stream(sender, service);
    if (!stream) {
        log::warn(target, "cannot open a data stream: " + stream.error().to_string(), "agent_id",
                  agent_id);
        sender.reset();
        co_await refuse_unavailable(client, http_mode, agent_id, service, key);
        co_return;
    }

    log::debug(target, "routing over the data plane", "agent_id", agent_id, "target", service,
               "key", key);
    connection_opened();
    RelayTotals totals;
    try {
        // On the data connection's loop while it has a seat free, else where the client is.
        auto seat = take_relay_seat(stream->get_executor());
        const auto executor = seat ? stream->get_executor() : client.get_executor();
        auto homed = home_on(client, executor);
        totals = co_await asio::co_spawn(executor, relay_streams(homed, *stream, http_mode),
                                         asio::use_awaitable);
        boost::system::error_code ec;
        homed.close(ec);
    } catch (...) {
        connection_closed();
        throw;
    }
    record_traffic(key, totals.in_bytes, totals.out_bytes);
    policy.note_traffic(agent_id, totals.in_bytes, totals.out_bytes);
    connection_closed();
}

}  // namespace norvik::server

// The relay session over one kind of stream: the HTTP request on a relay listener, then the
// WebSocket of an endpoint. Each stream kind instantiates it in a translation unit of its own.
#pragma once

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "norvik/server/core/log.hpp"
#include "relay_server_internal.hpp"

namespace norvik::server::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;

inline constexpr std::size_t max_request_head = 8 * 1024;

inline std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

// A read buffer that a large frame has grown is given back rather than kept for the small
// frames that mostly follow.
inline constexpr std::size_t kept_read_buffer = 4096;

// What the two halves of a logged-in session share. The reader ends the session on a read error
// or a malformed frame, the relay when a newer login replaces it; the writer then closes the
// WebSocket, with the reason if there is one.
struct SessionEnd {
    bool stop = false;
    std::optional<std::string_view> close_reason;
    websocket::close_code close_code = websocket::close_code::policy_error;
};

// The packets this client sends, forwarded to their receivers. A sender beyond its send rate,
// its source's or its source's share of the relay's is not read until the rates allow it again.
template <class Ws>
asio::awaitable<void> read_packets(State& state, Ws& ws, Client& client, SessionEnd& end) {
    beast::flat_buffer buffer;
    TokenBucket own;
    auto& source = state.sources.of(client.peer.address());
    for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
        if (ec || end.stop) break;
        auto packet =
            ws.got_binary() ? decode_packet(FrameType::send, bytes_of(buffer)) : std::nullopt;
        if (!packet) {
            end.close_reason = "malformed relay frame";
            break;
        }
        state.forward(client.id, *packet);
        buffer.clear();
        if (buffer.capacity() > kept_read_buffer) buffer.shrink_to_fit();

        const auto cost = static_cast<double>(std::max(size, state.limits.min_packet_cost));
        const auto now = Clock::now();
        auto wait = std::max({own.charge(state.endpoint_sends, cost, now),
                              source.sends.charge(state.source_sends, cost, now),
                              state.relay_wait(source, cost, now)});
        if (wait > Clock::duration::zero()) {
            client.pace.expires_after(wait);
            co_await client.pace.async_wait(asio::as_tuple(use_awaitable));
            if (end.stop) break;
        }
    }
    end.stop = true;
    client.wake.cancel();
}

// The packets queued for this client, written in order; the only writer of the WebSocket.
template <class Ws>
asio::awaitable<void> write_packets(Ws& ws, Client& client, SessionEnd& end) {
    while (!end.stop) {
        if (auto frame = client.pop()) {
            client.writing_since.store(ticks(Clock::now()), std::memory_order_relaxed);
            auto [ec, _] =
                co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(use_awaitable));
            client.writing_since.store(0, std::memory_order_relaxed);
            if (ec) break;
            continue;
        }
        client.wake.expires_at(asio::steady_timer::time_point::max());
        co_await client.wake.async_wait(asio::as_tuple(use_awaitable));
    }
    if (end.close_reason) {
        co_await ws.async_close({end.close_code, *end.close_reason}, asio::as_tuple(use_awaitable));
    }
    end.stop = true;
    client.pace.cancel();
    beast::get_lowest_layer(ws).close();
}

// The key that a new endpoint proves with its hello, none when the hello proves nothing. A task
// of its own, as is the request's below: what the login needs goes with it, where a block in the
// session's task would stay in that task's frame for as long as the endpoint does.
template <class Ws>
asio::awaitable<std::optional<EndpointId>> proven_key(Ws& ws) {
    Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    co_await ws.async_write(asio::buffer(encode_challenge(nonce)), use_awaitable);
    beast::flat_buffer buffer(hello_frame_size);
    co_await ws.async_read(buffer, use_awaitable);
    auto hello = ws.got_binary() ? decode_hello(bytes_of(buffer)) : std::nullopt;
    if (!hello || !verify_hello(*hello, nonce)) co_return std::nullopt;
    co_return hello->endpoint;
}

// The relay session of one WebSocket: the key proof, then packets both ways until either side
// ends. The connection leaves `login` once it is in.
template <class Ws>
asio::awaitable<void> run_client(State& state, Ws& ws, const tcp::endpoint& peer,
                                 BudgetSlot& login) {
    ws.binary(true);
    // A frame goes out whole in one write, not in pieces of the write buffer's size.
    ws.auto_fragment(false);
    // Before the login only a hello may come, so that a connection in login holds no more.
    ws.read_message_max(hello_frame_size);
    auto endpoint = co_await proven_key(ws);
    if (!endpoint) {
        log::debug(target, "relay login refused", "peer", endpoint_text(peer));
        co_await ws.async_close({websocket::close_code::policy_error, "endpoint key not proven"},
                                asio::as_tuple(use_awaitable));
        co_return;
    }
    auto endpoint_slot = state.endpoints.take(peer.address());
    if (!endpoint_slot) {
        co_await ws.async_close(
            {websocket::close_code::try_again_later, "too many relay endpoints from this address"},
            asio::as_tuple(use_awaitable));
        co_return;
    }
    login.release();

    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{state.limits.login_timeout,
                                                  state.limits.idle_timeout, true});
    ws.read_message_max(max_frame_size);
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<Client>(executor, *endpoint, peer, state.limits, state.budget,
                                           state.sources.of(peer.address()).queued);
    SessionEnd end;
    client->end_session = [&ws, &end, &c = *client](Ending why) {
        end.stop = true;
        if (why == Ending::stalled) {
            shed_connection(beast::get_lowest_layer(ws).socket());
        } else {
            end.close_reason = "replaced by a newer login of this endpoint";
            end.close_code = websocket::close_code::normal;
        }
        c.wake.cancel();
        c.pace.cancel();
    };
    // Reachable before the client hears it is in: a peer it tells at once must find it.
    state.enter(client);
    ClientExit exit{state, client};
    co_await ws.async_write(asio::buffer(encode_accepted()), use_awaitable);
    log::debug(target, "relay endpoint connected", "peer", endpoint_text(peer), "endpoint",
               endpoint_hex(client->id));

    using namespace asio::experimental::awaitable_operators;
    co_await (read_packets(state, ws, *client, end) && write_packets(ws, *client, end));
    log::debug(target, "relay endpoint disconnected", "endpoint", endpoint_hex(client->id));
}

// The short plain answer of a request that is not the relay's WebSocket; a HEAD request gets its
// head alone.
template <class Stream, class Request>
asio::awaitable<void> answer_plainly(Stream& stream, const Request& request,
                                     std::string_view path) {
    http::response<http::string_body> response;
    response.version(request.version());
    if (path == "/") {
        response.result(http::status::ok);
        response.body() = "norvik relay\n";
    } else if (path == relay_path) {
        response.result(http::status::upgrade_required);
        response.body() = "a WebSocket upgrade is required\n";
    } else {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    }
    response.set(http::field::server, "norvik relay");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(false);
    response.prepare_payload();
    if (request.method() == http::verb::head) {
        http::response_serializer<http::string_body> serializer(response);
        co_await http::async_write_header(stream, serializer, use_awaitable);
    } else {
        co_await http::async_write(stream, response, use_awaitable);
    }
}

// Reads the request on a relay listener and answers it: the WebSocket upgrade of relay_path
// (true), or a short plain answer (false).
template <class Ws>
asio::awaitable<bool> accept_upgrade(Ws& ws) {
    auto& stream = ws.next_layer();
    beast::flat_buffer buffer(max_request_head);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(max_request_head);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    auto& request = parser.get();
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find('?'));
    if (path != relay_path || !websocket::is_upgrade(request)) {
        co_await answer_plainly(stream, request, path);
        co_return false;
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::server, "norvik relay");
    }));
    co_await ws.async_accept(request, use_awaitable);
    co_return true;
}

// One connection on a relay listener, whose login ends at `deadline`. The WebSocket stream is
// made around the connection at once and the request read beneath it: a stream moved into it
// later would stay behind, empty, in this task's frame (a TCP stream's state is on the heap, and
// a moved-from one makes a new one) for as long as the endpoint stays.
template <class Stream, class Connection>
asio::awaitable<void> serve_request(State& state, Connection&& connection, tcp::endpoint peer,
                                    BudgetSlot& login, Clock::time_point deadline) {
    websocket::stream<Stream> ws(std::forward<Connection>(connection));
    beast::get_lowest_layer(ws).expires_at(deadline);
    if (co_await accept_upgrade(ws)) co_await run_client(state, ws, peer, login);
}

}  // namespace norvik::server::relay

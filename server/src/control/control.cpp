#include "norvik/server/control/control.hpp"

#include <sodium.h>

#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "control_internal.hpp"
#include "norvik/protocol/login.hpp"
#include "norvik/protocol/peer.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/data/tcp.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

namespace websocket = beast::websocket;
using protocol::Frame;
using WsStream = websocket::stream<beast::tcp_stream>;
constexpr std::string_view target = control_target;

constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
constexpr std::size_t socket_buffer_bytes = 128 * 1024;

// One received WebSocket message, or why there was none.
struct Received {
    enum class Kind { text, binary, close, end, error, timeout } kind;
    std::string payload;  // text or binary payload; the error text for `error`
};

// The upgraded connection, shared by the session (reads) and its frame writer (writes).
struct Connection {
    explicit Connection(WsStream s) : ws(std::move(s)) {}
    WsStream ws;
    beast::flat_buffer buffer;
    std::chrono::milliseconds wait_limit{};
    bool first_message = true;
};
using ConnectionPtr = std::shared_ptr<Connection>;

bool is_end_of_stream(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
           ec == asio::error::connection_reset;
}

// Waits at most `limit` for the next message. Every message of any kind, WebSocket pings and
// pongs included, ends an idle wait; as the first message of a connection they end the wait
// like a non-text message.
asio::awaitable<Received> receive(Connection& c, std::chrono::milliseconds limit) {
    c.wait_limit = limit;
    c.buffer.clear();
    beast::get_lowest_layer(c.ws).expires_after(limit);
    auto [ec, n] = co_await c.ws.async_read(c.buffer, asio::as_tuple(asio::use_awaitable));
    c.first_message = false;
    if (ec) {
        beast::get_lowest_layer(c.ws).expires_never();
        if (ec == websocket::error::closed) co_return Received{Received::Kind::close, {}};
        if (ec == beast::error::timeout) co_return Received{Received::Kind::timeout, {}};
        if (is_end_of_stream(ec)) co_return Received{Received::Kind::end, {}};
        co_return Received{Received::Kind::error, ec.message()};
    }
    beast::get_lowest_layer(c.ws).expires_never();
    auto kind = c.ws.got_text() ? Received::Kind::text : Received::Kind::binary;
    co_return Received{kind, beast::buffers_to_string(c.buffer.data())};
}

void watch_control_frames(const ConnectionPtr& c) {
    std::weak_ptr<Connection> weak = c;
    c->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
        auto conn = weak.lock();
        if (!conn || kind == websocket::frame_type::close) return;
        // A ping or pong: the first message must be a text frame; later ones restart the wait.
        beast::get_lowest_layer(conn->ws).expires_after(
            conn->first_message ? std::chrono::milliseconds(0) : conn->wait_limit);
    });
}

std::string bytes_debug(std::string_view payload) {
    constexpr std::size_t shown = 64;
    std::string out = "[";
    for (std::size_t i = 0; i < payload.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(payload[i]));
    }
    if (payload.size() > shown) out += fmt::format(", ... {} bytes in all", payload.size());
    return out + "]";
}

// A received message as a frame; anything but a text message is an error.
std::expected<Frame, std::string> frame_from_message(const Received& message) {
    switch (message.kind) {
        case Received::Kind::text: {
            auto frame = protocol::decode_frame(message.payload);
            if (!frame) return std::unexpected(frame.error().to_string());
            return std::move(*frame);
        }
        case Received::Kind::binary:
            return std::unexpected("unexpected websocket message: Binary(" +
                                   bytes_debug(message.payload) + ")");
        case Received::Kind::close:
            return std::unexpected("unexpected websocket message: Close(None)");
        default:
            return std::unexpected("no message");
    }
}

asio::awaitable<Result<>> send_frame(Connection& c, const Frame& frame) {
    auto text = protocol::encode_frame(frame);
    if (!text) co_return fail(text.error().to_string());
    c.ws.text(true);
    auto [ec, n] =
        co_await c.ws.async_write(asio::buffer(*text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Error(ec.message()).context("websocket send failed"));
    co_return Result<>{};
}

std::string short_key(const protocol::Bytes32& key) {
    return fmt::format("{:02x}", fmt::join(key.begin(), key.begin() + 5, ""));
}

asio::awaitable<void> send_auth_error(Connection& c, protocol::AuthError error) {
    Frame frame{std::move(error)};
    co_await send_frame(c, frame);
}

// Sends AuthError with a code that carries no text. (Frames are built outside the co_await
// expression: GCC 12 mishandles class temporaries there.)
template <class Code>
asio::awaitable<void> send_refusal(Connection& c, Code code) {
    protocol::AuthError refusal{code};
    co_await send_auth_error(c, std::move(refusal));
}

asio::awaitable<void> send_auth_error(Connection& c, const Error& error) {
    protocol::AuthError refusal{protocol::AuthError::Error{error.message()}};
    co_await send_auth_error(c, std::move(refusal));
}

// Stores a new session for the account and answers AuthOk.
asio::awaitable<std::optional<AccountId>> issue_login_session(
    Connection& c, const std::optional<std::string>& display_name, AccountId account) {
    auto issued = co_await issue_session(*global_db(), account, display_name);
    if (!issued) {
        co_await send_auth_error(c, issued.error());
        co_return std::nullopt;
    }
    protocol::AuthOk ok{agent_id_text(account),
                        protocol::Bytes(issued->token.begin(), issued->token.end()),
                        issued->expires_at, issued->display_name};
    Frame frame{std::move(ok)};
    co_await send_frame(c, frame);
    co_return account;
}

// Waits for the agent's AuthResponse, answering pings; nullopt when the login is to end.
asio::awaitable<std::optional<protocol::AuthResponse>> await_auth_response(
    Connection& c, const ControlOptions& opts) {
    for (;;) {
        auto message = co_await receive(c, opts.login_message);
        if (message.kind == Received::Kind::timeout || message.kind == Received::Kind::end ||
            message.kind == Received::Kind::error)
            co_return std::nullopt;
        auto frame = frame_from_message(message);
        if (!frame) {
            log::debug(target, "bad frame during login: " + frame.error());
            co_return std::nullopt;
        }
        if (std::holds_alternative<protocol::Ping>(*frame)) {
            Frame pong{protocol::Pong{}};
            co_await send_frame(c, pong);
            continue;
        }
        if (auto* response = std::get_if<protocol::AuthResponse>(&*frame))
            co_return std::move(*response);
        log::debug(target, "unexpected frame during login: " + protocol::describe(*frame));
    }
}

// Session resumption, else the key-pair challenge. The account number, or nullopt after the
// refusal has been sent.
asio::awaitable<std::optional<AccountId>> control_auth(Connection& c,
                                                       const protocol::ClientHello& hello,
                                                       const ControlOptions& opts) {
    auto& db = *global_db();
    if (hello.session) {
        auto found = co_await live_session_account(db, *hello.session);
        if (!found) {
            log::warn(target, "session lookup failed: " + found.error().to_string());
            co_await send_auth_error(c, found.error());
            co_return std::nullopt;
        }
        if (*found) co_return co_await issue_login_session(c, hello.display_name, **found);
        log::debug(target, "session token invalid/expired; falling back to keypair");
    }
    if (!hello.public_key) {
        co_await send_refusal(c, protocol::AuthError::BadSession{});
        co_return std::nullopt;
    }
    const auto& key = *hello.public_key;
    if (!protocol::is_ed25519_point(key)) {
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }

    protocol::AuthChallenge challenge{random_token(), global_server_id(), unix_now()};
    Frame challenge_frame{challenge};
    if (!co_await send_frame(c, challenge_frame)) co_return std::nullopt;
    auto response = co_await await_auth_response(c, opts);
    if (!response) co_return std::nullopt;

    const auto& signature = response->signature;
    if (signature.size() != crypto_sign_BYTES) {
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }
    auto message =
        protocol::login_signing_bytes(challenge.nonce, challenge.server_id, challenge.ts);
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) !=
        0) {
        log::warn(target, "login signature rejected", "endpoint", short_key(key));
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }

    auto known = co_await account_for_key(db, key);
    if (!known) {
        co_await send_auth_error(c, known.error());
        co_return std::nullopt;
    }
    AccountId account;
    if (*known) {
        account = **known;
    } else {
        auto registered = co_await register_account_for_key(db, key);
        if (!registered) {
            co_await send_auth_error(c, registered.error());
            co_return std::nullopt;
        }
        account = *registered;
        log::info(target, "new account registered", "account", account, "endpoint", short_key(key));
    }
    co_return co_await issue_login_session(c, hello.display_name, account);
}

// The only writer after the opening: sends the queue's frames in order until a send fails or
// the queue ends. An agent's writer unregisters the agent when it ends.
asio::awaitable<void> frame_writer(ConnectionPtr c, std::shared_ptr<ControlOutbound> queue,
                                   std::optional<AgentSession> agent) {
    while (auto item = co_await queue->next()) {
        std::string text;
        if (auto* frame = std::get_if<Frame>(&*item)) {
            auto encoded = protocol::encode_frame(*frame);
            if (!encoded) {
                log::error(target, "frame encode failed", "e", encoded.error().to_string());
                continue;
            }
            text = std::move(*encoded);
        } else {
            text = std::move(std::get<std::string>(*item));
        }
        c->ws.text(true);
        auto [ec, n] =
            co_await c->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    if (agent) unregister_agent(global_registry(), agent->agent_id, agent->conn_id);
    queue->close();
}

struct Pinger {
    explicit Pinger(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool stopped = false;
    void stop() {
        stopped = true;
        timer.cancel();
    }
};

asio::awaitable<void> keep_alive_pinger(std::shared_ptr<Pinger> pinger, ControlOutbound::Sender out,
                                        std::chrono::milliseconds period) {
    while (!pinger->stopped) {
        pinger->timer.expires_after(period);
        co_await pinger->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (pinger->stopped || !out.push(Frame{protocol::Ping{}})) break;
    }
}

// Ends a session that passed the opening: its writer and pinger stop and the socket closes.
void close_connection(Connection& c, ControlOutbound& queue, Pinger* pinger) {
    queue.close();
    if (pinger) pinger->stop();
    boost::system::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

asio::awaitable<void> agent_path(ConnectionPtr c, AccountId account, tcp::endpoint remote,
                                 const ControlOptions& opts, Frame server_hello) {
    auto executor = co_await asio::this_coro::executor;
    AgentSession session{agent_id_text(account), account, next_conn_id(), {}};
    auto queue = std::make_shared<ControlOutbound>(executor);
    register_agent(global_registry(), session.agent_id, session.conn_id);
    if (auto sent = co_await send_frame(*c, server_hello); !sent) {
        log::debug(target, "failed to send server hello: " + sent.error().to_string());
        unregister_agent(global_registry(), session.agent_id, session.conn_id);
        queue->close();
        co_return;
    }

    session.out = queue->sender();
    auto pinger = std::make_shared<Pinger>(executor);
    spawn_task(executor, frame_writer(c, queue, session), target, "frame writer");
    spawn_task(executor, keep_alive_pinger(pinger, queue->sender(), opts.ping_period), target,
               "keep-alive pinger");

    for (;;) {
        auto message = co_await receive(*c, opts.idle);
        using K = Received::Kind;
        if (message.kind == K::timeout) {
            log::warn(target, "control connection idle, closing", "agent_id", session.agent_id);
            break;
        }
        if (message.kind == K::close) {
            log::debug(target, "agent closed connection", "agent_id", session.agent_id);
            break;
        }
        if (message.kind == K::end) break;
        if (message.kind == K::error) {
            log::debug(target, "websocket error: " + message.payload, "agent_id", session.agent_id);
            break;
        }
        if (message.kind == K::binary) continue;
        auto frame = frame_from_message(message);
        if (!frame) {
            log::debug(target, "ignoring bad frame: " + frame.error(), "agent_id",
                       session.agent_id);
            continue;
        }
        co_await handle_agent_frame(session, std::move(*frame));
    }

    session.out.push(Frame{protocol::Ping{}});
    unregister_agent(global_registry(), session.agent_id, session.conn_id);
    release_session_tcp_tunnels(session.agent_id, session.conn_id);
    withdraw_p2p_services_of(session.agent_id, session.conn_id);
    log::info(target, "agent disconnected", "agent_id", session.agent_id, "addr",
              endpoint_text(remote));
    close_connection(*c, *queue, pinger.get());
}

asio::awaitable<void> peer_path(ConnectionPtr c, AccountId account, tcp::endpoint remote,
                                const ControlOptions& opts, Frame server_hello) {
    auto executor = co_await asio::this_coro::executor;
    auto peer = agent_id_text(account);
    if (!co_await send_frame(*c, server_hello)) co_return;
    auto queue = std::make_shared<ControlOutbound>(executor);
    auto out = queue->sender();
    spawn_task(executor, frame_writer(c, queue, std::nullopt), target, "frame writer");
    log::debug(target, "peer connected (lookup-only)", "peer", peer, "addr", endpoint_text(remote));
    // One watch-list handle per name: a repeated lookup is answered again but not watched twice.
    std::set<std::string> watched;

    for (;;) {
        auto message = co_await receive(*c, opts.idle);
        using K = Received::Kind;
        if (message.kind == K::timeout || message.kind == K::close || message.kind == K::end) break;
        if (message.kind == K::error) {
            log::debug(target, "peer websocket error: " + message.payload, "peer", peer);
            break;
        }
        if (message.kind == K::binary) continue;
        auto frame = frame_from_message(message);
        if (!frame) {
            log::debug(target, "peer bad frame: " + frame.error());
            continue;
        }
        if (auto* lookup = std::get_if<protocol::P2PLookup>(&*frame)) {
            auto watch_name = p2p_service_key(lookup->account, lookup->name);
            auto answer = co_await p2p_lookup_answer(lookup->account, lookup->name);
            out.push(Frame{std::move(answer)});
            if (watched.insert(watch_name).second)
                add_control_queue(watch_name, std::make_shared<ControlQueueSender>(out));
        } else if (std::holds_alternative<protocol::Ping>(*frame)) {
            out.push(Frame{protocol::Pong{}});
        }
    }

    close_connection(*c, *queue, nullptr);
    prune_watch_lists();
    log::debug(target, "peer disconnected", "peer", peer);
}

asio::awaitable<void> control_session(WsStream ws, tcp::endpoint remote, ControlOptions opts) {
    auto c = std::make_shared<Connection>(std::move(ws));
    watch_control_frames(c);
    auto first = co_await receive(*c, opts.first_frame);
    if (first.kind != Received::Kind::text) co_return;
    auto frame = protocol::decode_frame(first.payload);
    if (!frame) {
        log::warn(target,
                  "first frame is not a valid control message: " + frame.error().to_string());
        co_return;
    }
    auto* hello = std::get_if<protocol::ClientHello>(&*frame);
    if (!hello) {
        log::warn(target, "expected hello as the first frame, got " + protocol::describe(*frame));
        co_return;
    }
    auto account = co_await control_auth(*c, *hello, opts);
    if (!account) co_return;

    Frame server_hello{protocol::ServerHello{protocol::ServerHello::Success{
        agent_id_text(*account), global_relay_url(), global_data_address()}}};
    if (hello->client_kind == protocol::ClientKind::lookup) {
        co_await peer_path(c, *account, remote, opts, std::move(server_hello));
    } else {
        co_await agent_path(c, *account, remote, opts, std::move(server_hello));
    }
}

}  // namespace

Router control_routes(ControlOptions options) {
    Router router;
    router.get("/api/healthz",
               [](const HttpRequest&) { return HttpResponse::text(http::status::ok, "ok"); });
    router.upgrade(
        "/api/tunnel",
        [options](beast::tcp_stream stream, HttpRequest request) -> asio::awaitable<void> {
            WsStream ws(std::move(stream));
            ws.read_message_max(max_message_bytes);
            ws.write_buffer_bytes(socket_buffer_bytes);
            auto [ec] =
                co_await ws.async_accept(request.message, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            co_await control_session(std::move(ws), request.remote, options);
        });
    return router;
}

}  // namespace norvik::server

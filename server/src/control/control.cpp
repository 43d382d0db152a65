#include "norvik/server/control/control.hpp"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "control_internal.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/data/tcp.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

using protocol::Frame;
constexpr std::string_view target = control_target;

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
        if (co_await send_text(*c, text)) break;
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
    close_socket(c);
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
            auto ws = co_await accept_websocket(std::move(stream), request);
            if (!ws) co_return;
            co_await control_session(std::move(*ws), request.remote, options);
        });
    return router;
}

}  // namespace norvik::server

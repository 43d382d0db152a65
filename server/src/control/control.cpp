#include "norvik/server/control/control.hpp"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "control_internal.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/data/tcp.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

using protocol::Frame;
constexpr std::string_view target = control_target;
constexpr std::string_view over_budget_text =
    "message found no room in the shared receive budget in time (other peers hold it), closing";

// A queue that overflows ends its connection at once, even while its writer is blocked.
void close_on_overflow(ControlOutbound& queue, const ConnectionPtr& c) {
    queue.on_overflow([weak = std::weak_ptr<Connection>(c)] {
        if (auto conn = weak.lock()) close_socket(*conn);
    });
}

// Who a frame writer writes to, for its log lines: ("agent_id", id) or ("peer", id).
struct WriterPeer {
    std::string_view field;
    std::string id;
};

// The only writer after the opening: sends the queue's texts in order until a send fails or the
// queue ends. A send that the peer does not take within `write_limit`, or a queue that overflows
// because the peer reads too slowly, ends the connection with a warning. An agent's writer
// unregisters the agent when it ends.
asio::awaitable<void> frame_writer(ConnectionPtr c, std::shared_ptr<ControlOutbound> queue,
                                   std::optional<AgentSession> agent, WriterPeer peer,
                                   std::chrono::milliseconds write_limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor);
    auto timed_out = std::make_shared<bool>(false);
    while (auto text = co_await queue->next()) {
        deadline.expires_after(write_limit);
        deadline.async_wait([c, timed_out](const boost::system::error_code& ec) {
            if (ec) return;
            *timed_out = true;
            close_socket(*c);
        });
        auto failed = co_await send_text(*c, *text);
        deadline.cancel();
        if (failed) break;
    }
    const bool overflowed = queue->overflowed();
    if (overflowed) {
        log::warn(target, "peer is not reading its frames (outbound queue full), closing",
                  peer.field, peer.id);
    } else if (*timed_out) {
        log::warn(target, "peer is not reading its frames (write timed out), closing", peer.field,
                  peer.id);
    }
    if (agent) unregister_agent(global_registry(), agent->agent_id, agent->conn_id);
    queue->close();
    if (overflowed || *timed_out) close_socket(*c);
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
        if (pinger->stopped || !queue_frame(out, Frame{protocol::Ping{}})) break;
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
    auto queue = std::make_shared<ControlOutbound>(executor, outbound_byte_limit);
    close_on_overflow(*queue, c);
    register_agent(global_registry(), session.agent_id, session.conn_id);
    if (auto sent = co_await send_frame(*c, server_hello); !sent) {
        log::debug(target, "failed to send server hello: " + sent.error().to_string());
        unregister_agent(global_registry(), session.agent_id, session.conn_id);
        queue->close();
        co_return;
    }

    session.out = queue->sender();
    auto pinger = std::make_shared<Pinger>(executor);
    spawn_task(executor,
               frame_writer(c, queue, session, {"agent_id", session.agent_id}, opts.write_limit),
               target, "frame writer");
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
        if (message.kind == K::over_budget) {
            log::warn(target, over_budget_text, "agent_id", session.agent_id);
            break;
        }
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

    queue_frame(session.out, Frame{protocol::Ping{}});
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
    auto queue = std::make_shared<ControlOutbound>(executor, outbound_byte_limit);
    close_on_overflow(*queue, c);
    auto out = queue->sender();
    spawn_task(executor, frame_writer(c, queue, std::nullopt, {"peer", peer}, opts.write_limit),
               target, "frame writer");
    log::debug(target, "peer connected (lookup-only)", "peer", peer, "addr", endpoint_text(remote));
    // One watch-list handle per name: a repeated lookup is answered again but not watched twice.
    std::set<std::string> watched;

    for (;;) {
        auto message = co_await receive(*c, opts.idle);
        using K = Received::Kind;
        if (message.kind == K::timeout || message.kind == K::close || message.kind == K::end) break;
        if (message.kind == K::over_budget) {
            log::warn(target, over_budget_text, "peer", peer);
            break;
        }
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
            // No service can be announced under an account or name this long: it is not found
            // now and never will be, so it is not watched.
            if (lookup->account.size() > max_watch_account_bytes ||
                lookup->name.size() > protocol::MAX_LABEL_BYTES) {
                log::debug(target, "p2p lookup of an impossible name, not watched", "peer", peer);
                queue_frame(out, Frame{protocol::P2PAddrResp{protocol::P2PAddrResp::NotFound{}}});
                continue;
            }
            auto watch_name = p2p_service_key(lookup->account, lookup->name);
            auto answer = co_await p2p_lookup_answer(lookup->account, lookup->name);
            queue_frame(out, Frame{std::move(answer)});
            if (watched.contains(watch_name)) continue;
            if (watched.size() >= max_watches_per_peer) {
                log::debug(target, "watch limit reached, name not watched", "peer", peer, "count",
                           watched.size());
                continue;
            }
            watched.insert(watch_name);
            add_control_queue(watch_name, std::make_shared<ControlQueueSender>(out));
        } else if (std::holds_alternative<protocol::Ping>(*frame)) {
            queue_frame(out, Frame{protocol::Pong{}});
        }
    }

    close_connection(*c, *queue, nullptr);
    prune_watch_lists();
    log::debug(target, "peer disconnected", "peer", peer);
}

asio::awaitable<void> control_session(WsStream ws, tcp::endpoint remote, ControlOptions opts) {
    auto c = std::make_shared<Connection>(std::move(ws));
    // The executor is fetched first: a closure made in the same expression as a co_await is
    // destroyed twice by g++ 12.
    auto executor = co_await asio::this_coro::executor;
    ShutdownCloser closer(executor, [weak = std::weak_ptr<Connection>(c)] {
        if (auto conn = weak.lock()) close_socket(*conn);
    });
    watch_control_frames(c);
    // Until the login is done, messages are held to the size of a hello.
    c->ws.read_message_max(login_message_bytes);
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
    c->ws.read_message_max(max_message_bytes);

    Frame server_hello{protocol::ServerHello{protocol::ServerHello::Success{
        agent_id_text(*account), global_relay_url(), global_data_address()}}};
    if (hello->client_kind == protocol::ClientKind::lookup) {
        co_await peer_path(c, *account, remote, opts, std::move(server_hello));
    } else {
        co_await agent_path(c, *account, remote, opts, std::move(server_hello));
    }
}

}  // namespace

bool queue_frame(const ControlOutbound::Sender& out, const Frame& frame) {
    auto text = protocol::encode_frame(frame);
    if (!text) {
        log::error(target, "frame encode failed", "e", text.error().to_string());
        return !out.is_closed();
    }
    return out.push(std::move(*text));
}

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

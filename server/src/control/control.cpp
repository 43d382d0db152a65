#include "norvik/server/control/control.hpp"

#include <array>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection.hpp"
#include "control_internal.hpp"
#include "norvik/server/core/budget.hpp"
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

// The keep-alive ping's text, encoded once.
const std::string& ping_text() {
    static const std::string text = [] {
        const Frame ping{protocol::Ping{}};
        return protocol::encode_frame(ping).value();
    }();
    return text;
}

// Who a frame writer writes to, for its log lines: ("agent_id", id) or ("peer", id).
struct WriterPeer {
    std::string_view field;
    std::string id;
};

// The only writer after the opening: sends the queue's texts in order until a send fails or the
// queue ends, and a keep-alive ping every `ping_period` (0: none) whatever else it sends. A send
// that the peer does not take within `write_limit`, or a queue that overflows because the peer
// reads too slowly, ends the connection with a warning. An agent's writer (`agent_conn` set)
// unregisters the agent when it ends.
//
// A chain of handlers on the connection's executor, not a task, so that an idle connection holds
// only the writer and its pending wait. Each step holds the writer; the connection's end (its
// queue closed, its socket closed) ends the chain.
class FrameWriter : public std::enable_shared_from_this<FrameWriter> {
  public:
    FrameWriter(ConnectionPtr c, std::shared_ptr<ControlOutbound> queue, WriterPeer peer,
                std::optional<std::uint64_t> agent_conn, std::chrono::milliseconds write_limit,
                std::chrono::milliseconds ping_period)
        : c_(std::move(c)),
          queue_(std::move(queue)),
          peer_(std::move(peer)),
          agent_conn_(agent_conn),
          write_limit_(write_limit),
          ping_period_(ping_period) {
        if (ping_period_.count() > 0) next_ping_ = std::chrono::steady_clock::now() + ping_period_;
    }

    void next() {
        // A due ping goes first, so that a busy queue does not hold it back.
        if (std::chrono::steady_clock::now() >= next_ping_) return send_ping();
        queue_->async_next_until(next_ping_, [self = shared_from_this()](
                                                 std::optional<std::string> text, bool ping_due) {
            if (ping_due) return self->send_ping();
            if (!text) return self->finish();
            self->send(std::move(*text));
        });
    }

  private:
    void send_ping() {
        next_ping_ = std::chrono::steady_clock::now() + ping_period_;
        send(ping_text());
    }

    void send(std::string text) {
        text_ = std::move(text);
        deadline_.emplace(c_->ws.get_executor(), write_limit_);
        deadline_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            self->timed_out_ = true;
            close_socket(*self->c_);
        });
        // The plain handler carries no cancellation slot: as for the session's reads, the
        // socket's close ends the write (see ws_token).
        c_->ws.text(true);
        c_->ws.async_write(asio::buffer(text_),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                               self->deadline_.reset();  // cancels its wait
                               self->text_ = {};
                               if (ec) return self->finish();
                               self->next();
                           });
    }

    void finish() {
        const bool overflowed = queue_->overflowed();
        if (overflowed) {
            log::warn(target, "peer is not reading its frames (outbound queue full), closing",
                      peer_.field, peer_.id);
        } else if (timed_out_) {
            log::warn(target, "peer is not reading its frames (write timed out), closing",
                      peer_.field, peer_.id);
        }
        if (agent_conn_) unregister_agent(global_registry(), peer_.id, *agent_conn_);
        queue_->close();
        if (overflowed || timed_out_) close_socket(*c_);
    }

    ConnectionPtr c_;
    std::shared_ptr<ControlOutbound> queue_;
    WriterPeer peer_;
    std::optional<std::uint64_t> agent_conn_;
    std::chrono::milliseconds write_limit_;
    std::chrono::milliseconds ping_period_;
    std::optional<asio::steady_timer> deadline_;  // the send's, while one is under way
    std::chrono::steady_clock::time_point next_ping_ = std::chrono::steady_clock::time_point::max();
    std::string text_;  // the text being sent
    bool timed_out_ = false;
};

void start_frame_writer(ConnectionPtr c, std::shared_ptr<ControlOutbound> queue, WriterPeer peer,
                        std::optional<std::uint64_t> agent_conn,
                        std::chrono::milliseconds write_limit,
                        std::chrono::milliseconds ping_period) {
    std::make_shared<FrameWriter>(std::move(c), std::move(queue), std::move(peer), agent_conn,
                                  write_limit, ping_period)
        ->next();
}

// Ends a session that passed the opening: its writer stops and the socket closes.
void close_connection(Connection& c, ControlOutbound& queue) {
    queue.close();
    close_socket(c);
}

// The answer to a login, in a coroutine of its own so that the session's frame does not hold it.
asio::awaitable<Result<>> send_server_hello(Connection& c, AccountId account) {
    const Frame hello{protocol::ServerHello{protocol::ServerHello::Success{
        agent_id_text(account), global_relay_url(), global_data_address()}}};
    co_return co_await send_frame(c, hello);
}

// Decodes and handles one text message of an agent; in a coroutine of its own so that the
// session's frame does not hold a decoded frame while it waits for the next message.
asio::awaitable<void> handle_agent_message(AgentSession& session, Received message) {
    auto frame = frame_from_message(message);
    if (!frame) {
        log::debug(target, "ignoring bad frame: " + frame.error(), "agent_id", session.agent_id);
        co_return;
    }
    co_await handle_agent_frame(session, std::move(*frame));
}

// A logged-in agent's session. Between two messages it holds no task and no coroutine frame,
// only this state and the first read of the next message; each message is received and handled
// in a task of its own, which then waits for the next one or ends the session.
struct AgentLink : std::enable_shared_from_this<AgentLink> {
    AgentLink(ConnectionPtr conn, AgentSession s, std::shared_ptr<ControlOutbound> q,
              tcp::endpoint peer, std::chrono::milliseconds idle_limit,
              std::unique_ptr<ShutdownCloser> shutdown)
        : c(std::move(conn)),
          session(std::move(s)),
          queue(std::move(q)),
          remote(peer),
          idle(idle_limit),
          closer(std::move(shutdown)) {}

    // Waits for the next message.
    void wait() {
        read_first(
            *c, idle, first,
            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                Received message{Received::Kind::text, std::string(self->first.data(), n), n};
                // On the connection's executor, the session's.
                spawn_task(self->c->ws.get_executor(), on_message(self, std::move(message), ec),
                           target, "control session");
            });
    }

    static asio::awaitable<void> on_message(std::shared_ptr<AgentLink> self, Received first,
                                            boost::system::error_code ec) {
        bool go_on = false;
        try {
            auto message = co_await receive_rest(*self->c, self->idle, std::move(first), ec);
            go_on = co_await self->handle(std::move(message));
        } catch (...) {
            log_task_failure(target, "control session", std::current_exception());
        }
        if (go_on)
            self->wait();
        else
            self->finish();
    }

    // False when the message ends the session.
    asio::awaitable<bool> handle(Received message) {
        using K = Received::Kind;
        if (message.kind == K::timeout) {
            log::warn(target, "control connection idle, closing", "agent_id", session.agent_id);
            co_return false;
        }
        if (message.kind == K::close) {
            log::debug(target, "agent closed connection", "agent_id", session.agent_id);
            co_return false;
        }
        if (message.kind == K::end) co_return false;
        if (message.kind == K::over_budget) {
            log::warn(target, over_budget_text, "agent_id", session.agent_id);
            co_return false;
        }
        if (message.kind == K::error) {
            log::debug(target, "websocket error: " + message.payload, "agent_id", session.agent_id);
            co_return false;
        }
        if (message.kind == K::binary) co_return true;
        co_await handle_agent_message(session, std::move(message));
        co_return true;
    }

    void finish() {
        queue_frame(session.out, Frame{protocol::Ping{}});
        unregister_agent(global_registry(), session.agent_id, session.conn_id);
        release_session_tcp_tunnels(session.agent_id, session.conn_id);
        withdraw_p2p_services_of(session.agent_id, session.conn_id);
        log::info(target, "agent disconnected", "agent_id", session.agent_id, "addr",
                  endpoint_text(remote));
        close_connection(*c, *queue);
        closer.reset();
    }

    ConnectionPtr c;
    AgentSession session;
    std::shared_ptr<ControlOutbound> queue;
    tcp::endpoint remote;
    std::chrono::milliseconds idle;
    std::unique_ptr<ShutdownCloser> closer;      // the session's, until it ends
    std::array<char, first_read_bytes> first{};  // the first read of the next message
};

// The agent's side after the login: the server hello, the frame writer, then the session's
// messages (see AgentLink), beyond this task.
asio::awaitable<void> agent_path(ConnectionPtr c, AccountId account, tcp::endpoint remote,
                                 const ControlOptions& opts,
                                 std::unique_ptr<ShutdownCloser> closer) {
    auto executor = co_await asio::this_coro::executor;
    AgentSession session{agent_id_text(account), account, next_conn_id(), {}};
    auto queue = std::make_shared<ControlOutbound>(executor, outbound_byte_limit);
    close_on_overflow(*queue, c);
    register_agent(global_registry(), session.agent_id, session.conn_id);
    if (auto sent = co_await send_server_hello(*c, account); !sent) {
        log::debug(target, "failed to send server hello: " + sent.error().to_string());
        unregister_agent(global_registry(), session.agent_id, session.conn_id);
        queue->close();
        co_return;
    }

    session.out = queue->sender();
    start_frame_writer(c, queue, {"agent_id", session.agent_id}, session.conn_id, opts.write_limit,
                       opts.ping_period);
    std::make_shared<AgentLink>(c, std::move(session), std::move(queue), remote, opts.idle,
                                std::move(closer))
        ->wait();
}

asio::awaitable<void> peer_path(ConnectionPtr c, AccountId account, tcp::endpoint remote,
                                const ControlOptions& opts) {
    auto executor = co_await asio::this_coro::executor;
    auto peer = agent_id_text(account);
    if (!co_await send_server_hello(*c, account)) co_return;
    auto queue = std::make_shared<ControlOutbound>(executor, outbound_byte_limit);
    close_on_overflow(*queue, c);
    auto out = queue->sender();
    start_frame_writer(c, queue, {"peer", peer}, std::nullopt, opts.write_limit, {});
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

    close_connection(*c, *queue);
    prune_watch_lists();
    log::debug(target, "peer disconnected", "peer", peer);
}

// What the opening of a control session settled: who logged in, as what kind of client.
struct Opening {
    AccountId account = 0;
    bool lookup_only = false;
};

// The opening: the hello, then the login. nullopt when the session ends there. Apart from the
// session so that the hello and what the login held are gone while the session lasts.
asio::awaitable<std::optional<Opening>> open_session(Connection& c, const ControlOptions& opts) {
    // Until the login is done, messages are held to the size of a hello.
    c.ws.read_message_max(login_message_bytes);
    auto first = co_await receive(c, opts.first_frame);
    if (first.kind != Received::Kind::text) co_return std::nullopt;
    auto frame = protocol::decode_frame(first.payload);
    if (!frame) {
        log::warn(target,
                  "first frame is not a valid control message: " + frame.error().to_string());
        co_return std::nullopt;
    }
    auto* hello = std::get_if<protocol::ClientHello>(&*frame);
    if (!hello) {
        log::warn(target, "expected hello as the first frame, got " + protocol::describe(*frame));
        co_return std::nullopt;
    }
    auto account = co_await control_auth(c, *hello, opts);
    if (!account) co_return std::nullopt;
    c.ws.read_message_max(max_message_bytes);
    co_return Opening{*account, hello->client_kind == protocol::ClientKind::lookup};
}

// `slot`: the connection's place in the control port's budget of connections before login,
// given back once it has logged in.
asio::awaitable<void> control_session(WsStream ws, tcp::endpoint remote, ControlOptions opts,
                                      BudgetSlot slot) {
    auto c = std::make_shared<Connection>(std::move(ws));
    // The executor is fetched first: a closure made in the same expression as a co_await is
    // destroyed twice by g++ 12.
    auto executor = co_await asio::this_coro::executor;
    auto closer = std::make_unique<ShutdownCloser>(executor, [weak = std::weak_ptr<Connection>(c)] {
        if (auto conn = weak.lock()) close_socket(*conn);
    });
    watch_control_frames(c);
    auto opening = co_await open_session(*c, opts);
    if (!opening) co_return;
    slot.release();
    if (opening->lookup_only) {
        co_await peer_path(c, opening->account, remote, opts);
    } else {
        co_await agent_path(c, opening->account, remote, opts, std::move(closer));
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
        [options](beast::tcp_stream stream, HttpRequest request,
                  BudgetSlot slot) -> asio::awaitable<void> {
            auto ws = co_await accept_websocket(std::move(stream), request);
            if (!ws) co_return;
            // The session is a task of its own: the HTTP connection's task, with the request,
            // the HTTP read buffer and this handler, ends here instead of lasting as long as the
            // session does.
            auto executor = co_await asio::this_coro::executor;
            spawn_task(executor,
                       control_session(std::move(*ws), request.remote, options, std::move(slot)),
                       target, "control session");
        });
    return router;
}

}  // namespace norvik::server

#include "norvik/server/relay/relay_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "norvik/server/core/log.hpp"
#include "norvik/server/relay/frames.hpp"
#include "norvik/server/relay/stun.hpp"

namespace norvik::server::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using udp = asio::ip::udp;
using asio::use_awaitable;

constexpr std::string_view target = "norvik_server::relay";
constexpr std::size_t max_request_head = 8 * 1024;

struct EndpointHash {
    std::size_t operator()(const EndpointId& id) const {
        std::size_t h;
        std::memcpy(&h, id.data(), sizeof h);
        return h;
    }
};

// The bytes one endpoint may send: refilled at `rate` per second up to `burst`.
class TokenBucket {
  public:
    TokenBucket(std::uint64_t rate, std::uint64_t burst)
        : rate_(rate),
          burst_(burst),
          tokens_(static_cast<double>(burst)),
          last_(std::chrono::steady_clock::now()) {}

    bool take(std::size_t bytes) {
        auto now = std::chrono::steady_clock::now();
        double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + elapsed * rate_);
        if (tokens_ < static_cast<double>(bytes)) return false;
        tokens_ -= static_cast<double>(bytes);
        return true;
    }

  private:
    std::uint64_t rate_;
    std::uint64_t burst_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

// The bytes queued for all receivers of one relay, held against a limit.
class QueueBudget {
  public:
    explicit QueueBudget(std::size_t limit) : limit_(limit) {}

    bool take(std::size_t bytes) {
        auto used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }

    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  private:
    std::size_t limit_;
    std::atomic<std::size_t> used_{0};
};

using Strand = asio::any_io_executor;

// One logged-in endpoint: the frames waiting for it and the wake-up of its writer. Senders on
// other strands push under the mutex; the writer runs on the client's strand.
struct Client {
    Client(Strand s, EndpointId endpoint, const RelayLimits& l, QueueBudget& b)
        : strand(s), id(endpoint), limits(l), budget(b), wake(s) {}

    Strand strand;
    EndpointId id;
    const RelayLimits& limits;
    QueueBudget& budget;
    asio::steady_timer wake;      // used on the strand only
    std::function<void()> close;  // runs on the strand

    std::mutex mutex;
    std::deque<std::vector<std::uint8_t>> queue;
    std::size_t queued_bytes = 0;
    bool ended = false;

    // False when the frame is dropped: the queue or the relay's budget is full, or the client
    // has gone.
    bool push(std::vector<std::uint8_t> frame, bool& was_empty) {
        std::lock_guard lock(mutex);
        if (ended || queue.size() >= limits.queue_packets ||
            queued_bytes + frame.size() > limits.queue_bytes || !budget.take(frame.size()))
            return false;
        was_empty = queue.empty();
        queued_bytes += frame.size();
        queue.push_back(std::move(frame));
        return true;
    }

    std::optional<std::vector<std::uint8_t>> pop() {
        std::lock_guard lock(mutex);
        if (queue.empty()) return std::nullopt;
        auto frame = std::move(queue.front());
        queue.pop_front();
        queued_bytes -= frame.size();
        budget.give(frame.size());
        return frame;
    }

    void end() {
        std::lock_guard lock(mutex);
        ended = true;
        queue.clear();
        budget.give(std::exchange(queued_bytes, 0));
    }
};

}  // namespace

// Members are destroyed in reverse order: the listeners first, then the runtime (which destroys
// every suspended connection task), then the tables those tasks leave on their way out.
struct RelayServer::State {
    RelayLimits limits;
    std::optional<TlsSettings> tls;
    std::atomic<std::size_t> connections{0};
    QueueBudget budget;
    std::mutex clients_mutex;
    std::unordered_map<EndpointId, std::shared_ptr<Client>, EndpointHash> clients;

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<tcp::acceptor> http;
    std::optional<tcp::acceptor> https;
    std::optional<udp::socket> quic;
    std::vector<std::thread> threads;

    explicit State(const RelayLimits& l)
        : limits(l), budget(l.total_queue_bytes), io(static_cast<int>(std::max(1u, l.threads))) {}

    std::shared_ptr<Client> find(const EndpointId& id) {
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(id);
        return found == clients.end() ? nullptr : found->second;
    }

    // The newest login of an endpoint wins; the older connection is closed.
    void enter(const std::shared_ptr<Client>& client) {
        std::shared_ptr<Client> older;
        {
            std::lock_guard lock(clients_mutex);
            auto& slot = clients[client->id];
            older = std::exchange(slot, client);
        }
        if (older) {
            older->end();
            asio::post(older->strand, [older] {
                if (older->close) older->close();
            });
        }
    }

    void leave(const std::shared_ptr<Client>& client) {
        client->end();
        std::lock_guard lock(clients_mutex);
        auto found = clients.find(client->id);
        if (found != clients.end() && found->second == client) clients.erase(found);
    }

    void forward(const EndpointId& from, const Packet& packet) {
        auto to = find(packet.peer);
        if (!to) return;
        bool was_empty = false;
        if (!to->push(encode_packet(FrameType::receive, from, packet.payload), was_empty)) return;
        if (was_empty) asio::post(to->strand, [to] { to->wake.cancel(); });
    }
};

namespace {

using State = RelayServer::State;

// Counts a connection for as long as its task lives.
class ConnectionSlot {
  public:
    explicit ConnectionSlot(State& state) : state_(state) {
        admitted_ = state_.connections.fetch_add(1) < state_.limits.max_connections;
    }
    ~ConnectionSlot() { state_.connections.fetch_sub(1); }
    bool admitted() const { return admitted_; }

  private:
    State& state_;
    bool admitted_;
};

std::string endpoint_hex(const EndpointId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : id) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::span<const std::uint8_t> bytes_of(const beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Ends a logged-in client whichever way its task ends, destruction at shutdown included.
struct ClientExit {
    State& state;
    std::shared_ptr<Client> client;
    ~ClientExit() {
        client->close = nullptr;
        state.leave(client);
    }
};

// The relay session of one WebSocket: the key proof, then packets both ways until either side
// ends. The reader forwards, the writer drains this client's queue; only the writer writes.
template <class Ws>
asio::awaitable<void> run_client(State& state, Ws& ws, const tcp::endpoint& peer) {
    ws.binary(true);
    ws.read_message_max(max_frame_size);
    Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    co_await ws.async_write(asio::buffer(encode_challenge(nonce)), use_awaitable);

    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    auto hello = ws.got_binary() ? decode_hello(bytes_of(buffer)) : std::nullopt;
    if (!hello || !verify_hello(*hello, nonce)) {
        log::debug(target, "relay login refused", "peer", endpoint_text(peer));
        co_await ws.async_close({websocket::close_code::policy_error, "endpoint key not proven"},
                                asio::as_tuple(use_awaitable));
        co_return;
    }

    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{state.limits.login_timeout,
                                                  state.limits.idle_timeout, true});
    auto executor = co_await asio::this_coro::executor;
    auto client = std::make_shared<Client>(executor, hello->endpoint, state.limits, state.budget);
    client->close = [&ws] { beast::get_lowest_layer(ws).close(); };
    co_await ws.async_write(asio::buffer(encode_accepted()), use_awaitable);
    state.enter(client);
    ClientExit exit{state, client};
    log::debug(target, "relay endpoint connected", "peer", endpoint_text(peer), "endpoint",
               endpoint_hex(client->id));

    bool stop = false;
    std::optional<std::string_view> close_reason;
    auto reader = [&]() -> asio::awaitable<void> {
        TokenBucket bucket(state.limits.send_bytes_per_second, state.limits.send_burst_bytes);
        for (;;) {
            buffer.clear();
            auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
            if (ec || stop) break;
            auto packet =
                ws.got_binary() ? decode_packet(FrameType::send, bytes_of(buffer)) : std::nullopt;
            if (!packet) {
                close_reason = "malformed relay frame";
                break;
            }
            if (bucket.take(size)) state.forward(client->id, *packet);
        }
        stop = true;
        client->wake.cancel();
    };
    auto writer = [&]() -> asio::awaitable<void> {
        while (!stop) {
            if (auto frame = client->pop()) {
                auto [ec, _] =
                    co_await ws.async_write(asio::buffer(*frame), asio::as_tuple(use_awaitable));
                if (ec) break;
                continue;
            }
            client->wake.expires_at(asio::steady_timer::time_point::max());
            co_await client->wake.async_wait(asio::as_tuple(use_awaitable));
        }
        if (close_reason) {
            co_await ws.async_close({websocket::close_code::policy_error, *close_reason},
                                    asio::as_tuple(use_awaitable));
        }
        stop = true;
        beast::get_lowest_layer(ws).close();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (reader() && writer());
    log::debug(target, "relay endpoint disconnected", "endpoint", endpoint_hex(client->id));
}

// One request on a relay listener: the WebSocket upgrade of relay_path, or a short plain answer.
template <class Stream>
asio::awaitable<void> serve_request(State& state, Stream stream, tcp::endpoint peer) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(max_request_head);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    auto& request = parser.get();
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find('?'));

    if (path == relay_path && websocket::is_upgrade(request)) {
        websocket::stream<Stream> ws(std::move(stream));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "norvik relay");
        }));
        co_await ws.async_accept(request, use_awaitable);
        co_await run_client(state, ws, peer);
        co_return;
    }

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
    co_await http::async_write(stream, response, use_awaitable);
}

asio::awaitable<void> plain_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto peer = socket.remote_endpoint();
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(state.limits.login_timeout);
    co_await serve_request(state, std::move(stream), peer);
}

asio::awaitable<void> tls_connection(State& state, tcp::socket socket) {
    ConnectionSlot slot(state);
    if (!slot.admitted()) co_return;
    auto peer = socket.remote_endpoint();
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)),
                                                *state.tls->context);
    beast::get_lowest_layer(stream).expires_after(state.limits.login_timeout);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    if (is_acme_challenge_handshake(stream.native_handle())) {
        // The certificate was the answer; the validation connection carries nothing else.
        co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
        co_return;
    }
    co_await serve_request(state, std::move(stream), peer);
}

asio::awaitable<void> listen(State& state, tcp::acceptor& acceptor, bool tls) {
    auto done = co_await accept_loop(acceptor, target, [&state, tls](tcp::socket socket) {
        auto executor = socket.get_executor();
        if (tls)
            spawn_task(executor, tls_connection(state, std::move(socket)), target,
                       "relay HTTPS connection");
        else
            spawn_task(executor, plain_connection(state, std::move(socket)), target,
                       "relay HTTP connection");
    });
    if (!done) log::error(target, "relay listener stopped: " + done.error().to_string());
}

// Answers STUN Binding requests on the address-discovery socket, at most
// stun_answers_per_second in each second over all clients.
asio::awaitable<void> stun_responder(State& state) {
    std::array<std::uint8_t, 1500> datagram;
    auto window = std::chrono::steady_clock::now();
    std::uint32_t answered = 0;
    for (;;) {
        udp::endpoint from;
        auto [ec, size] = co_await state.quic->async_receive_from(asio::buffer(datagram), from,
                                                                  asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        auto now = std::chrono::steady_clock::now();
        if (now - window >= std::chrono::seconds(1)) {
            window = now;
            answered = 0;
        }
        if (answered >= state.limits.stun_answers_per_second) continue;
        auto answer = stun_answer(std::span(datagram.data(), size), from);
        if (!answer) continue;
        ++answered;
        co_await state.quic->async_send_to(asio::buffer(*answer), from,
                                           asio::as_tuple(use_awaitable));
    }
}

Result<tcp::acceptor> bind_named(State& state, std::string_view name, const SocketAddr& addr) {
    auto bound = bind_listener(state.io.get_executor(), to_endpoint(addr));
    if (!bound)
        return fail("cannot bind the relay's " + std::string(name) + " listener " +
                    addr.to_string() + ": " + bound.error().message());
    return bound;
}

Result<udp::socket> bind_udp(State& state, const SocketAddr& addr) {
    auto endpoint = to_endpoint(addr);
    udp::endpoint local(endpoint.address(), endpoint.port());
    udp::socket socket(state.io);
    boost::system::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    if (ec)
        return fail("cannot bind the relay's address-discovery socket " + addr.to_string() + ": " +
                    ec.message());
    return socket;
}

}  // namespace

RelayServer::RelayServer() = default;

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerConfig config) {
    if (config.https_addr && !config.tls) return fail("the HTTPS listener has no TLS settings");
    if (sodium_init() < 0) return fail("the key library cannot be initialised");
    std::unique_ptr<RelayServer> server(new RelayServer());
    server->state_ = std::make_unique<State>(config.limits);
    auto& state = *server->state_;
    state.tls = std::move(config.tls);

    auto http_listener = bind_named(state, "HTTP", config.http_addr);
    if (!http_listener) return std::unexpected(http_listener.error());
    state.http.emplace(std::move(*http_listener));
    if (config.https_addr) {
        auto https_listener = bind_named(state, "HTTPS", *config.https_addr);
        if (!https_listener) return std::unexpected(https_listener.error());
        state.https.emplace(std::move(*https_listener));
    }
    if (config.quic_addr) {
        auto quic = bind_udp(state, *config.quic_addr);
        if (!quic) return std::unexpected(quic.error());
        state.quic.emplace(std::move(*quic));
    }

    state.work.emplace(state.io.get_executor());
    spawn_task(state.io.get_executor(), listen(state, *state.http, false), target,
               "relay HTTP listener");
    if (state.https)
        spawn_task(state.io.get_executor(), listen(state, *state.https, true), target,
                   "relay HTTPS listener");
    if (state.quic)
        spawn_task(state.io.get_executor(), stun_responder(state), target,
                   "relay address discovery");
    for (unsigned i = 0; i < std::max(1u, state.limits.threads); ++i)
        state.threads.emplace_back([&state] { state.io.run(); });
    return server;
}

RelayServer::~RelayServer() {
    if (!state_) return;
    auto& state = *state_;
    state.work.reset();
    state.io.stop();
    for (auto& thread : state.threads)
        thread.join();
    boost::system::error_code ignored;
    if (state.http) state.http->close(ignored);
    if (state.https) state.https->close(ignored);
    if (state.quic) state.quic->close(ignored);
    {
        std::lock_guard lock(state.clients_mutex);
        state.clients.clear();
    }
    // Destroying the runtime destroys every suspended task with its sockets.
    state_.reset();
}

tcp::endpoint RelayServer::http_endpoint() const {
    return state_->http->local_endpoint();
}

std::optional<tcp::endpoint> RelayServer::https_endpoint() const {
    if (!state_->https) return std::nullopt;
    return state_->https->local_endpoint();
}

std::optional<asio::ip::udp::endpoint> RelayServer::quic_endpoint() const {
    if (!state_->quic) return std::nullopt;
    return state_->quic->local_endpoint();
}

void RelayServer::spawn(asio::awaitable<void> task, std::string_view what) {
    spawn_task(state_->io.get_executor(), std::move(task), target, what);
}

}  // namespace norvik::server::relay

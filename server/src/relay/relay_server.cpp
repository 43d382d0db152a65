#include "norvik/server/relay/relay_server.hpp"

#include <array>

#include <sodium.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/relay/stun.hpp"
#include "relay_server_internal.hpp"

namespace norvik::server::relay {
namespace {

using asio::use_awaitable;

// Runs a connection's task while the connection holds its slot of the relay's descriptor budget.
asio::awaitable<void> holding([[maybe_unused]] BudgetSlot slot, asio::awaitable<void> connection) {
    co_await std::move(connection);
}

asio::awaitable<void> listen(State& state, tcp::acceptor& acceptor, bool tls) {
    // The connections stay on the relay's own threads, so that stopping the relay ends them all.
    // Each takes a slot of the relay's share of the process's descriptors, or is shed at once:
    // however many connections the relay's own bound allows, it never takes the descriptors the
    // control and data ports, the store and the listeners need.
    auto on_accept = [&state, tls](tcp::socket socket) {
        auto slot = relay_budget().admit(socket);
        if (!slot) return;
        auto executor = socket.get_executor();
        if (tls)
            spawn_task(executor,
                       holding(std::move(*slot), tls_connection(state, std::move(socket))), target,
                       "relay HTTPS connection");
        else
            spawn_task(executor,
                       holding(std::move(*slot), plain_connection(state, std::move(socket))),
                       target, "relay HTTP connection");
    };
    auto done = co_await accept_loop(acceptor, target, on_accept, AcceptRetry::temporary,
                                     ConnectionHome::acceptor);
    // A shutdown of the server cancels the listener with everything else: no failure then.
    if (!done && !shutting_down())
        log::error(target, "relay listener stopped: " + done.error().to_string());
}

// Answers STUN Binding requests on the address-discovery socket, each source from its own share
// first and then from the relay-wide one.
asio::awaitable<void> stun_responder(State& state) {
    std::array<std::uint8_t, 1500> datagram;
    for (;;) {
        udp::endpoint from;
        auto [ec, size] = co_await state.quic->async_receive_from(asio::buffer(datagram), from,
                                                                  asio::as_tuple(use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        auto answer = stun_answer(std::span(datagram.data(), size), from);
        if (!answer) continue;
        const auto now = Clock::now();
        if (!state.stun_sources.of(from.address()).try_take(state.stun_source_rate, 1, now) ||
            !state.stun_answers.try_take(state.stun_rate, 1, now))
            continue;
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

std::optional<BudgetSlot> begin_login(State& state, tcp::socket& socket) {
    auto slot = state.logins.admit(socket);
    if (slot) {
        // Packets go out as they come: a relay that held them back for a fuller segment would
        // add its wait to every round trip.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    return slot;
}

asio::awaitable<void> watch_receivers(State& state) {
    const auto bound = state.limits.drain_timeout;
    const auto bound_ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
    // A receiver is closed between one and 1.2 bounds after it stopped draining.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::shared_ptr<Client>> stalled;
    for (;;) {
        timer.expires_after(bound / 5);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        const auto now = ticks(Clock::now());
        {
            std::lock_guard lock(state.clients_mutex);
            for (const auto& [id, client] : state.clients)
                if (client->stalled_at(now, bound_ticks) && !client->stalled.exchange(true))
                    stalled.push_back(client);
        }
        if (stalled.empty()) continue;
        // One line a round, however many are closed in it.
        log::warn(target, "relay receiver does not drain; closing it", "peer",
                  endpoint_text(stalled.front()->peer), "endpoint",
                  endpoint_hex(stalled.front()->id), "count", stalled.size());
        for (auto& client : stalled)
            asio::post(client->strand, [client] {
                if (client->end_session) client->end_session(Ending::stalled);
            });
        stalled.clear();
    }
}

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
    spawn_task(asio::make_strand(state.io), watch_receivers(state), target, "relay drain watch");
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
    // On a strand: the task may have operations of its own under way at once.
    spawn_task(asio::make_strand(state_->io), std::move(task), target, what);
}

}  // namespace norvik::server::relay

#include "norvik/server/data/data.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "norvik/protocol/stream.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

namespace fs = std::filesystem;
namespace sig = protocol::signalling;
using namespace asio::experimental::awaitable_operators;
using protocol::SignalCodec;
using protocol::SignalFrame;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

std::mutex log_mutex;
std::vector<std::string> log_lines;
std::atomic<std::size_t> sessions_closed{0};
void capture(std::string_view line) {
    if (line.find("data connection closed") != std::string_view::npos) ++sessions_closed;
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line);
}

// True once a captured line holds every part; waits at most 10 s for it.
bool wait_logged(std::initializer_list<std::string_view> parts) {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(log_mutex);
            for (const auto& line : log_lines) {
                if (std::all_of(parts.begin(), parts.end(), [&](std::string_view part) {
                        return line.find(part) != std::string::npos;
                    }))
                    return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// ---- the agent's side
// ----------------------------------------------------------------------------

struct Agent {
    yamux::session mux;
    yamux::stream signal;
    SignalCodec codec;
};

asio::awaitable<std::unique_ptr<Agent>> connect_agent(tcp::endpoint server, bool open_signal) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    yamux::options options;
    options.client = true;
    auto agent = std::unique_ptr<Agent>(new Agent{yamux::session(std::move(socket), options)});
    agent->mux.start();
    if (open_signal) agent->signal = co_await agent->mux.async_open(asio::use_awaitable);
    co_return agent;
}

asio::awaitable<void> send_frame(yamux::stream& stream, const SignalFrame& frame) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(SignalCodec::encode(frame, bytes));
    co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

// The next signalling frame from the server; none when the stream ends, fails or stays silent
// for 10 s.
asio::awaitable<std::optional<SignalFrame>> next_frame(Agent& agent) {
    auto executor = co_await asio::this_coro::executor;
    std::array<std::uint8_t, 1024> buffer;
    for (;;) {
        auto decoded = agent.codec.decode();
        if (decoded && *decoded && (*decoded)->known()) co_return *(*decoded)->frame;
        if (!decoded) co_return std::nullopt;
        asio::steady_timer bound(executor, 10s);
        auto got = co_await (agent.signal.async_read_some(asio::buffer(buffer), no_throw) ||
                             bound.async_wait(no_throw));
        if (got.index() == 1) co_return std::nullopt;
        auto [ec, n] = std::get<0>(got);
        agent.codec.feed(std::span<const std::uint8_t>(buffer.data(), n));
        if (ec && n == 0) co_return std::nullopt;
    }
}

asio::awaitable<std::optional<sig::AuthStatus>> reply_status(Agent& agent) {
    auto frame = co_await next_frame(agent);
    if (!frame || !std::holds_alternative<sig::AuthResp>(*frame)) co_return std::nullopt;
    co_return std::get<sig::AuthResp>(*frame).data.status;
}

asio::awaitable<std::optional<sig::AuthStatus>> log_in(Agent& agent,
                                                       std::vector<std::uint8_t> token) {
    // (named: g++ 12 frees aggregate temporaries of a co_await expression twice)
    const SignalFrame auth = sig::Auth{{std::move(token), 64}};
    co_await send_frame(agent.signal, auth);
    co_return co_await reply_status(agent);
}

// Whether the agent's connection ends within 10 s.
asio::awaitable<bool> connection_ends(Agent& agent) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer bound(executor, 10s);
    auto got =
        co_await (agent.mux.async_wait_end(asio::use_awaitable) || bound.async_wait(no_throw));
    co_return got.index() == 0;
}

asio::awaitable<bool> open_second_stream(Agent& agent) {
    auto [ec, stream] = co_await agent.mux.async_open(no_throw);
    co_return !ec;
}

// Accepts the server's next stream and reads its stream target header.
asio::awaitable<std::string> accept_service(Agent& agent, yamux::stream& out) {
    out = co_await agent.mux.async_accept(asio::use_awaitable);
    std::array<std::uint8_t, 2> length;
    co_await asio::async_read(out, asio::buffer(length), asio::use_awaitable);
    std::string name(static_cast<std::size_t>(length[0] << 8 | length[1]), '\0');
    co_await asio::async_read(out, asio::buffer(name), asio::use_awaitable);
    co_return name;
}

asio::awaitable<Result<yamux::stream>> open_through(const Registry* registry, std::string agent_id,
                                                    std::string service) {
    co_return co_await open_stream(data_connection_sender(*registry, agent_id), service);
}

asio::awaitable<void> close_signal(Agent& agent) {
    co_await agent.signal.async_close_write(asio::use_awaitable);
}

// ---- fixture ---------------------------------------------------------------------------------

class DataPlaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::install(*log::Filter::parse("norvik_server::data=debug"), false, &capture);
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        dir_ = fs::temp_directory_path() /
               ("norvik-data-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        auto db = open_database(dir_ / "server.sqlite");
        ASSERT_TRUE(db) << db.error().to_string();
        db_ = *db;
        auto key = random_token();
        auto account = register_account_for_key_sync(*db_, key, unix_now());
        ASSERT_TRUE(account);
        account_ = *account;
        auto session = issue_session_sync(*db_, account_, std::nullopt, unix_now());
        ASSERT_TRUE(session);
        token_.assign(session->token.begin(), session->token.end());
        sessions_expected_ = sessions_closed;
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }

    // Every connection of the test has been closed by then (the agents are the test's locals);
    // waits until the server has ended each of its sessions, so that none outlives the runtime.
    void TearDown() override {
        for (int i = 0; i < 1000 && sessions_closed < sessions_expected_; ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_GE(sessions_closed, sessions_expected_) << "data sessions still running";
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            t.join();
        log::install(log::Filter::default_filter(), false);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    DataPlaneContext context() {
        DataPlaneContext c;
        c.db = db_;
        c.registry = registry_.get();
        return c;
    }

    // Starts a data-plane listener on a free loopback port.
    tcp::endpoint start(DataPlaneContext c) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto endpoint = acceptor.local_endpoint();
        asio::co_spawn(io_, data_plane_server(std::move(acceptor), std::move(c)), asio::detached);
        return endpoint;
    }
    tcp::endpoint start() { return start(context()); }

    template <class T>
    T run(asio::awaitable<T> task) {
        auto done = asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
        if (done.wait_for(30s) != std::future_status::ready)
            throw std::runtime_error("test step did not finish");
        return done.get();
    }

    std::unique_ptr<Agent> agent(tcp::endpoint server, bool open_signal = true) {
        ++sessions_expected_;
        return run(connect_agent(server, open_signal));
    }

    // A session row written by hand, for the states the store itself never leaves behind.
    std::vector<std::uint8_t> stored_session(std::uint64_t expires_at, int revoked) {
        auto token = random_token();
        auto hash = sha256(token);
        auto done = db_->with_connection([&](DbConn& conn) -> Result<int> {
            auto statement = conn.prepare(
                "INSERT INTO sessions(token_hash, account_id, client_kind, created_at, "
                "expires_at, revoked) VALUES(?, ?, 'agent', ?, ?, ?)");
            if (!statement) return std::unexpected(statement.error());
            return statement->bind(1, hash)
                .bind(2, std::int64_t{account_})
                .bind(3, static_cast<std::int64_t>(unix_now()))
                .bind(4, static_cast<std::int64_t>(expires_at))
                .bind(5, std::int64_t{revoked})
                .execute();
        });
        EXPECT_TRUE(done) << done.error().to_string();
        return {token.begin(), token.end()};
    }

    std::string agent_id() const { return agent_id_text(account_); }
    bool registered() const { return has_data_connection(*registry_, agent_id()); }
    // A logged-in agent that accepts every stream; requests in waves, each wave sent at once and
    // served before the next, behind `max_unacked` unacknowledged opens: every one gets a stream.
    void serve_in_waves(std::size_t max_unacked, std::size_t waves, std::size_t per_wave);
    // The registration follows the `ok` reply; waits at most 10 s for it.
    bool wait_registered() const {
        for (int i = 0; i < 1000 && !registered(); ++i)
            std::this_thread::sleep_for(10ms);
        return registered();
    }

    // Declared before the runtime so that queues the registry keeps outlive its tasks.
    std::shared_ptr<Registry> registry_ = new_registry();
    std::shared_ptr<DbPool> db_;
    fs::path dir_;
    AccountId account_ = 0;
    std::vector<std::uint8_t> token_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::size_t sessions_expected_ = 0;
};

TEST_F(DataPlaneTest, ListenerLogsItsAddress) {
    auto server = start();
    EXPECT_TRUE(wait_logged({"data plane listening (yamux over TCP)",
                             "addr=127.0.0.1:" + std::to_string(server.port())}));
}

// Every first frame gets its reply; only a live session registers, and a refused connection
// is closed once the agent has its reply.
TEST_F(DataPlaneTest, LoginReplies) {
    DataPlaneContext c = context();
    c.auth_timeout = 200ms;
    auto server = start(c);
    struct Case {
        const char* name;
        std::optional<SignalFrame> first;  // none: the agent sends nothing
        std::optional<sig::AuthStatus> reply;
        const char* logged;
    };
    auto auth = [](std::vector<std::uint8_t> token) -> SignalFrame {
        return sig::Auth{{std::move(token), 64}};
    };
    const Case cases[] = {
        {"unknown session", auth(std::vector<std::uint8_t>(32, 7)), sig::AuthStatus::bad_session,
         "data connection presented an invalid session"},
        {"revoked session", auth(stored_session(unix_now() + 3600, 1)),
         sig::AuthStatus::bad_session, "data connection presented an invalid session"},
        {"expires this second", auth(stored_session(unix_now(), 0)), sig::AuthStatus::bad_session,
         "data connection presented an invalid session"},
        {"ping first", SignalFrame(sig::Ping{}), sig::AuthStatus::bad_session,
         "expected auth as the first signalling frame, got Known(Ping)"},
        {"nothing sent", std::nullopt, std::nullopt, "auth frame timed out"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto a = agent(server);
        if (test.first) run(send_frame(a->signal, *test.first));
        EXPECT_EQ(run(reply_status(*a)), test.reply);
        EXPECT_TRUE(wait_logged({test.logged}));
        // The signalling stream has ended, and then the connection.
        EXPECT_FALSE(run(next_frame(*a)));
        EXPECT_FALSE(registered());
        EXPECT_TRUE(run(connection_ends(*a)));
    }

    auto a = agent(server);
    EXPECT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
    EXPECT_TRUE(wait_registered());
    EXPECT_TRUE(
        wait_logged({"data connection established", "agent_id=" + agent_id(), "max_streams=64"}));
}

TEST_F(DataPlaneTest, StoreFailureAnswersInternal) {
    auto broken = DbPool::open(dir_ / "empty.sqlite");  // no tables
    ASSERT_TRUE(broken);
    DataPlaneContext c = context();
    c.db = *broken;
    auto a = agent(start(c));
    EXPECT_EQ(run(log_in(*a, token_)), sig::AuthStatus::internal);
    EXPECT_TRUE(wait_logged({"WARN", "session lookup failed: "}));
    EXPECT_FALSE(registered());
}

// A second connection of a registered agent is refused; the first keeps carrying streams, each
// starting with the stream target header.
TEST_F(DataPlaneTest, SecondConnectionRefusedFirstUndisturbed) {
    auto server = start();
    auto first = agent(server);
    ASSERT_EQ(run(log_in(*first, token_)), sig::AuthStatus::ok);
    ASSERT_TRUE(wait_registered());
    auto second = agent(server);
    EXPECT_EQ(run(log_in(*second, token_)), sig::AuthStatus::too_many_connections);
    EXPECT_TRUE(wait_logged({"agent already has a data connection, refusing another"}));

    auto opened = asio::co_spawn(
        asio::make_strand(io_), open_through(registry_.get(), agent_id(), "web"), asio::use_future);
    yamux::stream accepted;
    EXPECT_EQ(run(accept_service(*first, accepted)), "web");
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    auto stream = opened.get();
    ASSERT_TRUE(stream) << stream.error().to_string();
    EXPECT_FALSE(first->mux.is_closed());
}

TEST_F(DataPlaneTest, OpenStreamRefusesLongServiceName) {
    auto a = agent(start());
    ASSERT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
    ASSERT_TRUE(wait_registered());
    auto opened = run(open_through(registry_.get(), agent_id(), std::string(257, 'x')));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "failed to write the stream target header: service name too long (257 bytes)");
    auto none = run(open_through(registry_.get(), "000000000", "web"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), data_connection_gone);
}

TEST_F(DataPlaneTest, NoSignallingStreamClosesConnection) {
    DataPlaneContext c = context();
    c.signalling_deadline = 100ms;
    auto a = agent(start(c), false);
    EXPECT_TRUE(run(connection_ends(*a)));
    EXPECT_TRUE(wait_logged({"no signalling stream within 100ms, closing"}));
    EXPECT_TRUE(wait_logged({"data connection closed"}));
}

// An agent that holds its connection without logging in (its signalling stream open, its pings
// answered by its multiplexer) loses it at the login deadline; one that logged in keeps it.
TEST_F(DataPlaneTest, LoginDeadlineClosesAConnectionThatNeverLogsIn) {
    DataPlaneContext c = context();
    c.login_deadline = 300ms;
    c.yamux = data_connection_yamux_options();
    c.yamux->keepalive_interval = 50ms;
    auto server = start(c);
    auto idle = agent(server);
    auto logged = agent(server);
    ASSERT_EQ(run(log_in(*logged, token_)), sig::AuthStatus::ok);
    EXPECT_TRUE(run(connection_ends(*idle)));
    EXPECT_TRUE(wait_logged({"data connection not logged in within 300ms, closing"}));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(logged->mux.is_closed());
    EXPECT_TRUE(registered());
    run(close_signal(*logged));
    EXPECT_TRUE(run(connection_ends(*logged)));
}

// After a login, each way the agent ends its side ends the connection and the registration.
TEST_F(DataPlaneTest, AgentEndsConnection) {
    auto server = start();
    struct Case {
        const char* name;
        bool second_stream;  // else: the agent closes the signalling stream
        const char* logged;
        const char* reason;  // of the end, as "data connection closed" says it
    };
    const Case cases[] = {
        {"second stream", true, "agent opened a second stream; closing data connection",
         "reason=agent opened a second stream"},
        {"signalling closed", false, "data connection signalling ended",
         "reason=signalling stream ended"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        {
            std::lock_guard lock(log_mutex);
            log_lines.clear();
        }
        auto a = agent(server);
        ASSERT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
        ASSERT_TRUE(wait_registered());
        if (test.second_stream)
            run(open_second_stream(*a));
        else
            run(close_signal(*a));
        EXPECT_TRUE(run(connection_ends(*a)));
        EXPECT_TRUE(wait_logged({test.logged}));
        EXPECT_TRUE(wait_logged({"data connection closed", "agent_id=", test.reason}));
        EXPECT_FALSE(registered());
    }
}

TEST_F(DataPlaneTest, PingsAndPongs) {
    DataPlaneContext c = context();
    c.ping_interval = 50ms;
    auto a = agent(start(c));
    ASSERT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
    run(send_frame(a->signal, sig::Pong{}));  // ignored
    run(send_frame(a->signal, sig::Ping{}));
    bool ping = false, pong = false;
    for (int i = 0; i < 50 && !(ping && pong); ++i) {
        auto frame = run(next_frame(*a));
        ASSERT_TRUE(frame);
        ping |= std::holds_alternative<sig::Ping>(*frame);
        pong |= std::holds_alternative<sig::Pong>(*frame);
    }
    EXPECT_TRUE(ping);
    EXPECT_TRUE(pong);
}

// A newer connection that took the agent's entry keeps it when the older connection ends.
TEST_F(DataPlaneTest, OlderConnectionEndLeavesNewerRegistration) {
    auto server = start();
    const auto older_run = next_run_id() + 1;  // the id the next connection takes
    auto older = agent(server);
    ASSERT_EQ(run(log_in(*older, token_)), sig::AuthStatus::ok);
    ASSERT_TRUE(wait_registered());
    // As when the control session goes: the entry is gone, the connection not yet.
    drop_data_connection(*registry_, older_run);
    auto newer = agent(server);
    ASSERT_EQ(run(log_in(*newer, token_)), sig::AuthStatus::ok);
    ASSERT_TRUE(wait_registered());

    older->mux.close();
    EXPECT_TRUE(wait_logged({"data connection closed", "run_id=" + std::to_string(older_run)}));
    ASSERT_TRUE(registered());
    auto opened = asio::co_spawn(asio::make_strand(io_),
                                 open_through(registry_.get(), agent_id(), "db"), asio::use_future);
    yamux::stream accepted;
    EXPECT_EQ(run(accept_service(*newer, accepted)), "db");
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(opened.get());
}

// A runtime that goes down under a live session takes the session's registration with it: the
// registry must not keep a queue whose runtime is gone.
TEST_F(DataPlaneTest, RuntimeGoingDownReleasesTheRegistration) {
    auto server_io = std::make_unique<asio::io_context>();
    tcp::acceptor acceptor(*server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto endpoint = acceptor.local_endpoint();
    asio::co_spawn(*server_io, data_plane_server(std::move(acceptor), context()), asio::detached);
    std::thread server_thread([&] { server_io->run(); });

    auto a = run(connect_agent(endpoint, true));  // its session never ends on its own
    EXPECT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
    EXPECT_TRUE(wait_registered());
    server_io->stop();
    server_thread.join();
    server_io.reset();
    EXPECT_FALSE(registered());
}

// ---- open requests against an agent that never acknowledges the server's streams ----------

// A hand-written yamux client: opens stream 1 and logs in on it, then reads nothing, so every
// stream the server opens stays unacknowledged.
asio::awaitable<std::unique_ptr<tcp::socket>> silent_agent(tcp::endpoint server,
                                                           std::vector<std::uint8_t> token) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect(server, asio::use_awaitable);
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(SignalCodec::encode(sig::Auth{{std::move(token), 64}}, frame));
    const auto n = static_cast<std::uint32_t>(frame.size());
    // clang-format off
    const std::array<std::uint8_t, 24> head = {
        0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0,  // window update with SYN: opens stream 1
        0, 0, 0, 0, 0, 0, 0, 1,              // data on stream 1 ...
        std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    // clang-format on
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
    co_return std::make_unique<tcp::socket>(std::move(socket));
}

struct Outcomes {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::string> texts;      // "stream" or the error message
    std::vector<yamux::stream> streams;  // kept open: a dropped stream frees an open slot

    void add(Result<yamux::stream> got) {
        {
            std::lock_guard lock(mutex);
            texts.push_back(got ? "stream" : got.error().message());
            if (got) streams.push_back(std::move(*got));
        }
        added.notify_all();
    }
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex);
        return std::count(texts.begin(), texts.end(), text);
    }
    bool wait_for(std::size_t total) {
        std::unique_lock lock(mutex);
        return added.wait_for(lock, 10s, [&] { return texts.size() >= total; });
    }
};

asio::awaitable<void> request_into(DataSessionSender sender, Outcomes& outcomes) {
    outcomes.add(co_await request_stream(std::move(sender)));
}

// The agent's side: accepts (and so acknowledges) every stream, and keeps them open.
asio::awaitable<void> accept_all(Agent& agent) {
    std::vector<yamux::stream> taken;
    for (;;) {
        auto [ec, s] = co_await agent.mux.async_accept(no_throw);
        if (ec) co_return;
        taken.push_back(std::move(s));
    }
}

TEST_F(DataPlaneTest, PendingOpensAreBoundedAndFailWhenTheSessionEnds) {
    DataPlaneContext c = context();
    c.yamux = data_connection_yamux_options();
    c.yamux->max_unacked_opens = 1;
    ++sessions_expected_;
    auto socket = run(silent_agent(start(c), token_));
    ASSERT_TRUE(wait_logged({"data connection established"}));
    auto sender = data_connection_sender(*registry_, agent_id());
    ASSERT_TRUE(sender);

    Outcomes outcomes;
    const std::size_t requests = max_pending_opens + 2;
    for (std::size_t i = 0; i < requests; ++i)
        asio::co_spawn(asio::make_strand(io_), request_into(sender, outcomes), asio::detached);
    // The first gets its stream at once, the next 1024 wait, the last is turned away.
    ASSERT_TRUE(outcomes.wait_for(2));
    EXPECT_EQ(outcomes.count("stream"), 1u);
    EXPECT_EQ(outcomes.count(too_many_pending_opens), 1u);

    socket->close();
    ASSERT_TRUE(outcomes.wait_for(requests));
    EXPECT_EQ(outcomes.count(data_connection_dropped_open), max_pending_opens);
    ASSERT_TRUE(wait_logged({"data connection closed"}));
    EXPECT_FALSE(registered());
    asio::co_spawn(asio::make_strand(io_), request_into(sender, outcomes), asio::detached);
    ASSERT_TRUE(outcomes.wait_for(requests + 1));
    EXPECT_EQ(outcomes.count(data_connection_gone), 1u);
}

void DataPlaneTest::serve_in_waves(std::size_t max_unacked, std::size_t waves,
                                   std::size_t per_wave) {
    DataPlaneContext c = context();
    c.yamux = data_connection_yamux_options();
    c.yamux->max_unacked_opens = max_unacked;
    auto a = agent(start(c));
    ASSERT_EQ(run(log_in(*a, token_)), sig::AuthStatus::ok);
    ASSERT_TRUE(wait_registered());
    asio::co_spawn(asio::make_strand(io_), accept_all(*a), asio::detached);
    auto sender = data_connection_sender(*registry_, agent_id());
    Outcomes outcomes;
    for (std::size_t wave = 0; wave < waves; ++wave) {
        for (std::size_t i = 0; i < per_wave; ++i)
            asio::co_spawn(asio::make_strand(io_), request_into(sender, outcomes), asio::detached);
        ASSERT_TRUE(outcomes.wait_for((wave + 1) * per_wave)) << "wave " << wave;
    }
    EXPECT_EQ(outcomes.count("stream"), waves * per_wave);
    run(close_signal(*a));
    EXPECT_TRUE(run(connection_ends(*a)));
}

// Opens wait for the agent's acknowledgements and go on as they come (no timer): many requests
// at once behind a bound of two unacknowledged opens are all served.
TEST_F(DataPlaneTest, OpensGoOnAsTheAgentAcknowledges) {
    serve_in_waves(2, 1, 600);
}

// A request that comes while the session goes from an acknowledgement back to waiting for
// requests still wakes it: waves of requests, each served before the next, behind a bound of one
// unacknowledged open, so that the session keeps turning between the two waits.
TEST_F(DataPlaneTest, EveryWaveOfRequestsIsServed) {
    serve_in_waves(1, 1300, 3);
}

// The relays of one data connection: below the cap every relay gets a place; at the cap a quiet
// relay whose client has ended its side is displaced (its stream reset) for the newcomer, one
// that is still answered or has not ended its side never is; the headroom bounds the displaced
// relays still winding down; once the last relay has left, a waiting drain hears of it.
TEST(RelayRoster, PlacesBelowTheCapAndDisplacement) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket agent_side(io);
    agent_side.connect(acceptor.local_endpoint());
    yamux::options server_options, agent_options;
    agent_options.client = true;
    yamux::session server(acceptor.accept(), server_options);
    yamux::session agent(std::move(agent_side), agent_options);
    server.start();
    agent.start();
    std::vector<yamux::stream> streams;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) {
                auto [ec, s] = co_await server.async_open(no_throw);
                streams.push_back(std::move(s));
            }
        },
        asio::detached);
    io.run_for(500ms);
    ASSERT_EQ(streams.size(), 4u);

    auto roster = std::make_shared<RelayRoster>(2, 1);
    auto first = roster->enter();
    auto second = roster->enter();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(roster->enter()) << "at the cap with nothing to displace";
    first->linger(streams[0]);
    EXPECT_FALSE(roster->enter()) << "a lingering relay that is not quiet stays";
    first->set_quiet(true);
    auto third = roster->enter();
    ASSERT_TRUE(third) << "a quiet lingering relay gives way";
    std::array<char, 1> b;
    auto [ec, n] = [&] {
        std::tuple<boost::system::error_code, std::size_t> out;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                out = co_await streams[0].async_read_some(asio::buffer(b), no_throw);
            },
            asio::detached);
        io.restart();
        io.run_for(500ms);
        return out;
    }();
    EXPECT_EQ(ec, yamux::error::stream_reset);
    EXPECT_EQ(roster->size(), 3u);  // the displaced one winds down in the headroom
    second->linger(streams[1]);
    second->set_quiet(true);
    EXPECT_FALSE(roster->enter()) << "the headroom is taken by the one winding down";
    first.reset();
    third->linger(streams[2]);
    third->stop_lingering();
    auto fourth = roster->enter();
    ASSERT_TRUE(fourth) << "the quiet lingering relay gives way once the headroom is free";

    bool drained = false;
    roster->when_empty([&] { drained = true; });
    second.reset();
    third.reset();
    EXPECT_FALSE(drained);
    fourth.reset();
    EXPECT_TRUE(drained);
    bool at_once = false;
    roster->when_empty([&] { at_once = true; });
    EXPECT_TRUE(at_once);
    EXPECT_EQ(relay_cap(4096), 4031u);
    EXPECT_EQ(relay_headroom(4096), 64u);
    server.close();
    agent.close();
}

}  // namespace
}  // namespace norvik::server

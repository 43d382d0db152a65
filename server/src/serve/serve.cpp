#include "norvik/server/serve/serve.hpp"

#include <sodium.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "norvik/server/admin/dashboard.hpp"
#include "norvik/server/control/control.hpp"
#include "norvik/server/core/budget.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/http.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/data/data.hpp"
#include "norvik/server/data/ingress.hpp"
#include "norvik/server/data/tcp.hpp"
#include "norvik/server/relay/relay.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server";
// After a termination signal, open connections get this long to end once cancelled; whatever
// still runs then is left to the process's end.
constexpr auto shutdown_grace = std::chrono::seconds(3);

// The runtime: one event loop per logical processor (core/loops.hpp), installed for the
// listeners to hand their connections out to.
class Runtime {
  public:
    // Throws RuntimeBuildError when a thread cannot be started; the ones started are stopped.
    Runtime() : loops_(start_loops()) { set_event_loops(loops_.get()); }
    ~Runtime() {
        if (loops_) set_event_loops(nullptr);
    }
    asio::io_context& io() { return loops_->loop(0); }

    // Stops the threads and keeps the loops, with the tasks still in them, until the process
    // exits: work still running elsewhere (a query on the account store's threads) posts its
    // completion to them, and destroying those tasks now would pull their state from under it.
    void abandon() {
        loops_->stop();
        static auto* kept = new std::vector<EventLoops*>;  // never destroyed
        kept->push_back(loops_.release());
    }

  private:
    static std::unique_ptr<EventLoops> start_loops() {
        try {
            return std::make_unique<EventLoops>(default_loop_count());
        } catch (const std::system_error& e) {
            throw RuntimeBuildError(std::string("Failed building the Runtime: ") + e.what());
        }
    }

    std::unique_ptr<EventLoops> loops_;
};

// The dashboard lists the ports of the TCP tunnel table.
void install_dashboard_tcp_listing() {
    set_tcp_tunnel_ports([] {
        std::vector<std::uint16_t> ports;
        for (const auto& row : list_tcp_tunnels())
            ports.push_back(row.port);
        return ports;
    });
}

void fill_process_state(const Config& config) {
    set_global_config(config);
    set_start_instant(std::chrono::steady_clock::now());
    set_start_time(unix_now());
    set_registry(new_registry());
    init_p2p_directory();
    init_control_queues();
    ServerId id;
    randombytes_buf(id.data(), id.size());
    set_server_id(id);
    init_metrics();
    install_dashboard_tcp_listing();
}

Result<> create_dataroot(const std::filesystem::path& dataroot) {
    std::error_code ec;
    std::filesystem::create_directories(dataroot, ec);
    if (ec) return fail("cannot create dataroot " + dataroot.string() + ": " + ec.message());
    return {};
}

asio::awaitable<Result<>> control_and_dashboard_server(tcp::acceptor acceptor,
                                                       std::shared_ptr<const Router> router,
                                                       std::string ctrl_addr) {
    log::info(target, "control server + dashboard listening (ws://.../api/tunnel, http://.../)",
              "ctrl_addr", ctrl_addr);
    co_return co_await serve_http(std::move(acceptor), std::move(router), control_login_budget());
}

std::string_view signal_name(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "signal";
}

// The number of the first termination signal (-1 when the wait was cancelled), logged as it
// arrives, before the listeners close.
asio::awaitable<int> termination_signal(asio::signal_set& signals) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return -1;
    log::info(target, "signal received in task, starting graceful shutdown", "signal",
              signal_name(signal));
    co_return signal;
}

// A second termination signal during the shutdown ends the process at once, by the signal's
// default action, as if no handler were installed (a shell reports 130 or 143).
void end_on_second_signal(asio::signal_set& signals) {
    signals.async_wait([](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        std::_Exit(128 + signal);
    });
}

// How the joint run ended: the first server failure, or a termination signal (result empty).
struct RunEnd {
    Result<> result;
    bool signalled = false;
};

// Binds in the order the servers take their first turn (control, then ingress; the data
// listener is already bound) and runs them until the first one fails or a termination signal
// arrives. Either way the servers' accept loops end and their listeners close.
asio::awaitable<RunEnd> joint_run(tcp::acceptor data_listener, asio::signal_set& signals) {
    using namespace asio::experimental::awaitable_operators;
    const auto& config = global_config();
    auto executor = co_await asio::this_coro::executor;

    auto control = bind_listener(executor, to_endpoint(config.control_addr));
    if (!control) co_return RunEnd{std::unexpected(control.error())};
    auto router = std::make_shared<Router>(control_routes());
    router->merge(dashboard_routes());

    auto ingress = bind_listener(executor, to_endpoint(config.ingress_addr));
    if (!ingress) co_return RunEnd{std::unexpected(ingress.error())};

    // In this order: control, ingress, data plane (the order of their "listening" lines).
    auto first_done =
        co_await (control_and_dashboard_server(std::move(*control), router,
                                               config.control_addr.to_string()) ||
                  ingress_server(std::move(*ingress)) ||
                  data_plane_server(std::move(data_listener)) || termination_signal(signals));
    co_return std::visit(
        [](auto& ended) -> RunEnd {
            if constexpr (std::is_same_v<std::decay_t<decltype(ended)>, int>) {
                return {{}, true};
            } else {
                return {std::move(ended), false};
            }
        },
        first_done);
}

// The rest of a graceful shutdown, once the listeners are closed: every connection is cancelled
// and given a short while to end. False when some are still running.
bool end_connections() {
    cancel_all_tasks();
    auto left = wait_for_tasks(shutdown_grace);
    if (left == 0) return true;
    log::debug(target, "tasks still running after the shutdown grace, leaving them to the exit",
               "tasks", left);
    return false;
}

}  // namespace

Result<> serve(const std::filesystem::path& config_path) {
    const std::size_t descriptors = raise_descriptor_limit();
    // Built first, before anything is opened: a runtime that cannot start ends the process.
    Runtime runtime;
    // From here on SIGTERM and SIGINT are held for the joint run, which shuts down on them.
    asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    auto loaded = load_config(config_path);
    if (!loaded) return std::unexpected(loaded.error());
    auto relay_url = check_relay_url(*loaded);
    log_config_loaded(*loaded);
    fill_process_state(*loaded);
    const auto& config = global_config();

    if (auto made = create_dataroot(config.dataroot); !made) return made;
    auto db = open_database(database_path(config));
    if (!db) return std::unexpected(db.error());
    set_db(std::move(*db));

    // Released after the servers when serve returns, which stops the relay.
    std::unique_ptr<EmbeddedRelay> relay;
    if (config.relay.serve) relay = start_embedded_relay(config);
    set_relay_url(relay_url);
    set_data_address(config.data_addr.to_string());

    log::debug(target, "open-file limit", "count", descriptors);
    auto data_listener = bind_listener(runtime.io().get_executor(), to_endpoint(config.data_addr));
    if (!data_listener) return std::unexpected(data_listener.error());
    set_descriptor_budgets(descriptors, relay != nullptr);
    log::debug(target, "public connection budget", "count", public_budget().limit());

    auto done = asio::co_spawn(runtime.io(), joint_run(std::move(*data_listener), signals),
                               asio::use_future);
    auto end = done.get();
    bool all_ended = true;
    if (end.signalled) {
        end_on_second_signal(signals);
        all_ended = end_connections();
    }
    // The tunnel table is process-wide and outlives the runtime: its listeners go first.
    release_all_tcp_tunnels();
    if (!all_ended) runtime.abandon();
    return std::move(end.result);
}

}  // namespace norvik::server

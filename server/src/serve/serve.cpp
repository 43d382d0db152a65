#include "norvik/server/serve/serve.hpp"

#include <sodium.h>

#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "norvik/server/admin/dashboard.hpp"
#include "norvik/server/control/control.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/http.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/data/budget.hpp"
#include "norvik/server/data/data.hpp"
#include "norvik/server/data/ingress.hpp"
#include "norvik/server/data/tcp.hpp"
#include "norvik/server/relay/relay.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server";

// The runtime: one event loop per logical processor (core/loops.hpp), installed for the
// listeners to hand their connections out to.
class Runtime {
  public:
    Runtime() : loops_(default_loop_count()) { set_event_loops(&loops_); }
    ~Runtime() { set_event_loops(nullptr); }
    asio::io_context& io() { return loops_.loop(0); }

  private:
    EventLoops loops_;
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
    co_return co_await serve_http(std::move(acceptor), std::move(router));
}

// Binds in the order the servers take their first turn (control, then ingress; the data
// listener is already bound) and runs them until the first one fails.
asio::awaitable<Result<>> joint_run(tcp::acceptor data_listener) {
    using namespace asio::experimental::awaitable_operators;
    const auto& config = global_config();
    auto executor = co_await asio::this_coro::executor;

    auto control = bind_listener(executor, to_endpoint(config.control_addr));
    if (!control) co_return std::unexpected(control.error());
    auto router = std::make_shared<Router>(control_routes());
    router->merge(dashboard_routes());

    auto ingress = bind_listener(executor, to_endpoint(config.ingress_addr));
    if (!ingress) co_return std::unexpected(ingress.error());

    auto first_done = co_await (control_and_dashboard_server(std::move(*control), router,
                                                             config.control_addr.to_string()) ||
                                data_plane_server(std::move(data_listener)) ||
                                ingress_server(std::move(*ingress)));
    co_return std::visit([](auto& result) -> Result<> { return std::move(result); }, first_done);
}

}  // namespace

Result<> serve(const std::filesystem::path& config_path) {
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

    const std::size_t descriptors = raise_descriptor_limit();
    log::debug(target, "open-file limit", "count", descriptors);
    Runtime runtime;
    auto data_listener = bind_listener(runtime.io().get_executor(), to_endpoint(config.data_addr));
    if (!data_listener) return std::unexpected(data_listener.error());
    set_public_budget(descriptors);
    log::debug(target, "public connection budget", "count", public_connection_limit());

    auto done =
        asio::co_spawn(runtime.io(), joint_run(std::move(*data_listener)), asio::use_future);
    return done.get();
}

}  // namespace norvik::server

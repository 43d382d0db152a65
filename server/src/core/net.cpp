#include "norvik/server/core/net.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/loops.hpp"

namespace norvik::server {

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& addr) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(addr.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(addr, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    return acceptor;
}

tcp::endpoint to_endpoint(const SocketAddr& addr) {
    if (!addr.is_v6()) {
        const auto& b = addr.bytes();
        return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]}),
                addr.port()};
    }
    return {asio::ip::address_v6(addr.bytes(), addr.scope_id()), addr.port()};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    return address.to_string() + ":" + std::to_string(endpoint.port());
}

AcceptFailure accept_failure(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    if (ec == errc::connection_aborted || ec == errc::connection_reset || ec == errc::interrupted ||
        ec == errc::protocol_error || ec == errc::network_down || ec == errc::network_unreachable ||
        ec == errc::host_unreachable || ec == errc::operation_not_permitted ||
        ec == errc::no_protocol_option || ec == errc::operation_not_supported)
        return AcceptFailure::connection;
    if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
        ec == errc::no_buffer_space || ec == errc::not_enough_memory)
        return AcceptFailure::resources;
    return AcceptFailure::other;
}

asio::awaitable<Result<>> accept_loop(tcp::acceptor& acceptor, std::string_view target,
                                      std::function<void(tcp::socket)> on_accept, AcceptRetry retry,
                                      ConnectionHome home) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto connection = home == ConnectionHome::event_loops ? connection_executor(executor)
                                                              : asio::make_strand(executor);
        auto [ec, socket] =
            co_await acceptor.async_accept(connection, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            // What fails here fails for this connection only (its socket goes with the
            // exception); the listener goes on.
            try {
                on_accept(std::move(socket));
            } catch (const std::exception& e) {
                log::debug(target, std::string("accepted connection dropped: ") + e.what());
            }
            continue;
        }
        const bool closed = ec == asio::error::operation_aborted ||
                            ec == asio::error::bad_descriptor || !acceptor.is_open();
        const auto failure = accept_failure(ec);
        const bool retried =
            retry == AcceptRetry::unless_closed ? !closed : failure != AcceptFailure::other;
        if (!retried) co_return fail(ec.message());
        // The connection is gone, not the listener's means: the next one is accepted at once.
        if (failure == AcceptFailure::connection) continue;
        log::error(target, "accept error: " + ec.message());
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

namespace {

// The tasks started with spawn_task that have not ended yet.
struct TaskTable {
    struct Entry {
        asio::any_io_executor executor;
        std::shared_ptr<asio::cancellation_signal> cancel;  // a task's
        std::shared_ptr<std::function<void()>> close;       // or a closer's
    };
    std::mutex mutex;
    std::condition_variable idle;
    std::unordered_map<std::uint64_t, Entry> tasks;
    std::uint64_t next_id = 1;
    bool cancelling = false;
};

// Never destroyed: tasks may still end while the process exits.
TaskTable& task_table() {
    static auto* table = new TaskTable;
    return *table;
}

// Cancels the task, or runs the closer, on its own executor, where it also ends: one that ended
// before this turn is no longer in the table and is not touched.
void post_cancel(std::uint64_t id, const asio::any_io_executor& executor) {
    asio::post(executor, [id] {
        TaskTable::Entry entry;
        {
            auto& table = task_table();
            std::lock_guard lock(table.mutex);
            auto it = table.tasks.find(id);
            if (it == table.tasks.end()) return;
            entry = it->second;
        }
        if (entry.cancel) entry.cancel->emit(asio::cancellation_type::terminal);
        if (entry.close) (*entry.close)();
    });
}

// Enters a task or a closer; cancelled at once when the shutdown has begun.
std::uint64_t enter(TaskTable::Entry entry) {
    auto& table = task_table();
    std::uint64_t id = 0;
    bool cancel_now = false;
    {
        std::lock_guard lock(table.mutex);
        id = table.next_id++;
        cancel_now = table.cancelling;
        table.tasks.emplace(id, entry);
    }
    if (cancel_now) post_cancel(id, entry.executor);
    return id;
}

}  // namespace

bool shutting_down() {
    auto& table = task_table();
    std::lock_guard lock(table.mutex);
    return table.cancelling;
}

namespace detail {

TaskTicket enter_task(asio::any_io_executor executor) {
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto id = enter({std::move(executor), cancel, nullptr});
    return TaskTicket(id, std::move(cancel));
}

void leave_task(std::uint64_t id) {
    auto& table = task_table();
    std::lock_guard lock(table.mutex);
    table.tasks.erase(id);
    if (table.tasks.empty()) table.idle.notify_all();
}

}  // namespace detail

ShutdownCloser::ShutdownCloser(asio::any_io_executor executor, std::function<void()> close)
    : id_(enter({std::move(executor), nullptr,
                 std::make_shared<std::function<void()>>(std::move(close))})) {}

ShutdownCloser::~ShutdownCloser() {
    detail::leave_task(id_);
}

void cancel_all_tasks() {
    auto& table = task_table();
    std::vector<std::pair<std::uint64_t, asio::any_io_executor>> running;
    {
        std::lock_guard lock(table.mutex);
        table.cancelling = true;
        running.reserve(table.tasks.size());
        for (const auto& [id, entry] : table.tasks)
            running.emplace_back(id, entry.executor);
    }
    for (const auto& [id, executor] : running)
        post_cancel(id, executor);
}

std::size_t wait_for_tasks(std::chrono::milliseconds limit) {
    auto& table = task_table();
    std::unique_lock lock(table.mutex);
    table.idle.wait_for(lock, limit, [&] { return table.tasks.empty(); });
    return table.tasks.size();
}

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted && shutting_down()) return;  // as asked
        log::debug(target, std::string(what) + " failed: " + e.what());
    } catch (const std::exception& e) {
        log::debug(target, std::string(what) + " failed: " + e.what());
    } catch (...) {
        log::debug(target, std::string(what) + " failed");
    }
}

}  // namespace norvik::server

// Networking basics shared by every listener of the server: the Asio names we use, binding a
// listener, the accept loop with its retry rule, and spawning a connection task with the one
// top-level catch every task has.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "norvik/server/core/error.hpp"
#include "norvik/server/core/socket_addr.hpp"

namespace norvik::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Binds a listener on `addr` with the usual socket options. The error is the operating
// system's text alone.
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& addr);

tcp::endpoint to_endpoint(const SocketAddr& addr);

// A socket address in its standard text form: "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const tcp::endpoint& endpoint);

// What a failed accept says. `connection`: only that one connection failed (it was aborted or
// reset before it was accepted, or the network refused it); the next one may be accepted at once.
// `resources`: the process or the system is out of descriptors or buffers for a moment; accepting
// again at once would fail the same way, so a loop pauses first. `other`: the listener itself.
enum class AcceptFailure { connection, resources, other };
AcceptFailure accept_failure(const boost::system::error_code& ec);

// Which accept failures accept_loop retries: those of a connection or of resources only, or every
// one but a closed listener (the control port keeps accepting whatever the failure).
enum class AcceptRetry { temporary, unless_closed };

// Where accept_loop puts each connection: on the next event loop of the server's runtime (see
// loops.hpp; a strand of the acceptor's executor where no loops are installed), or always on a
// strand of the acceptor's executor, for a part that runs on threads of its own (the relay).
enum class ConnectionHome { event_loops, acceptor };

// Accepts for ever, each connection on an executor of its own (see ConnectionHome), and hands it
// to `on_accept`; an exception out of `on_accept` drops that connection only. Failures that
// `retry` names are retried: a connection's own failure at once and silently, any other after it
// was logged under `target` as "accept error: ..." and a second has passed. Any other failure
// ends the loop with the operating system's error text.
asio::awaitable<Result<>> accept_loop(tcp::acceptor& acceptor, std::string_view target,
                                      std::function<void(tcp::socket)> on_accept,
                                      AcceptRetry retry = AcceptRetry::temporary,
                                      ConnectionHome home = ConnectionHome::event_loops);

// Runs `task` detached on `executor`, which must run one handler at a time (a strand or an event
// loop of loops.hpp, as every connection's executor is). An
// exception ends that task only: it is logged under `target` at debug level with the message
// "<what> failed: <error>". The task is entered in the process-wide task table until it ends, so
// that a shutdown can cancel it.
template <class Executor>
void spawn_task(const Executor& executor, asio::awaitable<void> task, std::string_view target,
                std::string_view what);

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error);

// Shutdown of the running tasks. cancel_all_tasks asks every task started with spawn_task to end
// (a terminal cancellation, delivered on the task's own executor): its pending wait fails with
// operation_aborted and so does every later one. Tasks started after the call are cancelled as
// they start. wait_for_tasks waits until none runs or `limit` has passed and returns how many
// still run. Both are for the serve path's shutdown, while the runtime still runs.
void cancel_all_tasks();
std::size_t wait_for_tasks(std::chrono::milliseconds limit);
// True once cancel_all_tasks has been called.
bool shutting_down();

// Runs `close` on `executor` when cancel_all_tasks is called (at once when it already was), unless
// the closer has been destroyed first. For connections whose operations are not to be cancelled
// one by one (the control channel's WebSocket): closing the socket ends them instead. Create and
// destroy it on `executor`.
class ShutdownCloser {
  public:
    ShutdownCloser(asio::any_io_executor executor, std::function<void()> close);
    ~ShutdownCloser();
    ShutdownCloser(const ShutdownCloser&) = delete;
    ShutdownCloser& operator=(const ShutdownCloser&) = delete;

  private:
    std::uint64_t id_;
};

namespace detail {

void leave_task(std::uint64_t id);

// A task's place in the table. It is left when the task ends, and also when the task is destroyed
// without ending (its runtime destroyed while it waits), so the table never keeps an executor
// that no longer exists.
struct TaskTicket {
    TaskTicket(std::uint64_t task, std::shared_ptr<asio::cancellation_signal> signal)
        : id(task), cancel(std::move(signal)) {}
    TaskTicket(TaskTicket&& other) noexcept
        : id(std::exchange(other.id, 0)), cancel(std::move(other.cancel)) {}
    TaskTicket& operator=(TaskTicket&&) = delete;
    ~TaskTicket() { leave(); }
    void leave() {
        if (id) leave_task(std::exchange(id, 0));
    }

    std::uint64_t id;
    std::shared_ptr<asio::cancellation_signal> cancel;
};
TaskTicket enter_task(asio::any_io_executor executor);

}  // namespace detail

template <class Executor>
void spawn_task(const Executor& executor, asio::awaitable<void> task, std::string_view target,
                std::string_view what) {
    auto ticket = detail::enter_task(asio::any_io_executor(executor));
    auto slot = ticket.cancel->slot();
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(
                       slot, [target = std::string(target), what = std::string(what), executor,
                              ticket = std::move(ticket)](std::exception_ptr e) mutable {
                           ticket.leave();
                           if (e) log_task_failure(target, what, e);
                           // The signal holds the task's cancellation state, which the ending
                           // coroutine may still touch: it is released after this turn.
                           asio::post(executor, [cancel = std::move(ticket.cancel)] {});
                       }));
}

}  // namespace norvik::server

// Networking basics shared by every listener of the server: the Asio names we use, binding a
// listener, the accept loop with its retry rule, and spawning a connection task with the one
// top-level catch every task has.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// True for accept failures that say nothing about the listener itself (descriptors or buffers
// exhausted for a moment, a connection aborted before it was accepted): the loop retries them.
bool is_temporary_accept_error(const boost::system::error_code& ec);

// Which accept failures accept_loop retries: the temporary ones only, or every one but a closed
// listener (the control port keeps accepting whatever the failure).
enum class AcceptRetry { temporary, unless_closed };

// Accepts for ever, each connection on a strand of its own, and hands it to `on_accept`.
// Failures that `retry` names are logged under `target` as "accept error: ..." and retried after
// a second; any other failure ends the loop with the operating system's error text.
asio::awaitable<Result<>> accept_loop(tcp::acceptor& acceptor, std::string_view target,
                                      std::function<void(tcp::socket)> on_accept,
                                      AcceptRetry retry = AcceptRetry::temporary);

// Runs `task` detached on `executor`. An exception ends that task only: it is logged under
// `target` at debug level with the message "<what> failed: <error>".
template <class Executor>
void spawn_task(const Executor& executor, asio::awaitable<void> task, std::string_view target,
                std::string_view what);

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error);

template <class Executor>
void spawn_task(const Executor& executor, asio::awaitable<void> task, std::string_view target,
                std::string_view what) {
    asio::co_spawn(executor, std::move(task),
                   [target = std::string(target), what = std::string(what)](std::exception_ptr e) {
                       if (e)
                           log_task_failure(target, what, e);
                   });
}

}  // namespace norvik::server

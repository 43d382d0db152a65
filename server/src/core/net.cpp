#include "norvik/server/core/net.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "norvik/server/core/log.hpp"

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

bool is_temporary_accept_error(const boost::system::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
           ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
           ec == errc::connection_aborted || ec == errc::connection_reset ||
           ec == errc::interrupted || ec == errc::protocol_error;
}

asio::awaitable<Result<>> accept_loop(tcp::acceptor& acceptor, std::string_view target,
                                      std::function<void(tcp::socket)> on_accept,
                                      AcceptRetry retry) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(executor),
                                                           asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            on_accept(std::move(socket));
            continue;
        }
        const bool closed = ec == asio::error::operation_aborted ||
                            ec == asio::error::bad_descriptor || !acceptor.is_open();
        const bool retried =
            retry == AcceptRetry::unless_closed ? !closed : is_temporary_accept_error(ec);
        if (!retried) co_return fail(ec.message());
        log::error(target, "accept error: " + ec.message());
        asio::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
}

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::debug(target, std::string(what) + " failed: " + e.what());
    } catch (...) {
        log::debug(target, std::string(what) + " failed");
    }
}

}  // namespace norvik::server

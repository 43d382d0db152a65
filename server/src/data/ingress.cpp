#include "norvik/server/data/ingress.hpp"

#include <poll.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/config.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"
#include "norvik/server/core/registry.hpp"
#include "norvik/server/core/state.hpp"
#include "norvik/server/core/utf8.hpp"
#include "norvik/server/data/agent_relay.hpp"
#include "norvik/server/core/budget.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view target = "norvik_server::ingress";
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
// Request targets and field values: visible ASCII and any byte of 0x80 and above.
bool is_visible(unsigned char c) {
    return c > 0x20 && c != 0x7f;
}
bool is_blank(unsigned char c) {
    return c == ' ' || c == '\t';
}

bool is_host_name(std::string_view name) {
    return name.size() == 4 && (name[0] | 0x20) == 'h' && (name[1] | 0x20) == 'o' &&
           (name[2] | 0x20) == 's' && (name[3] | 0x20) == 't';
}

}  // namespace

HeadScan RequestHeadScanner::scan(std::string_view bytes) {
    if (status_ != HeadStatus::partial) return result(bytes);
    for (; pos_ < bytes.size(); ++pos_) {
        if (!step(bytes, pos_)) {
            status_ = HeadStatus::invalid;
            break;
        }
        if (state_ == State::done) {
            status_ = HeadStatus::complete;
            break;
        }
    }
    return result(bytes);
}

HeadScan RequestHeadScanner::result(std::string_view bytes) const {
    HeadScan out{status_, {}};
    if (status_ == HeadStatus::complete && host_found_)
        out.host = bytes.substr(host_begin_, host_end_ - host_begin_);
    return out;
}

bool RequestHeadScanner::step(std::string_view bytes, std::size_t i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
        case State::leading_blank_line:
            if (c == '\r' || c == '\n') return true;
            state_ = State::method;
            [[fallthrough]];
        case State::method:
            if (c == ' ' && i > start_) return to(State::request_target, i + 1);
            return is_token_char(c);
        case State::request_target:
            if (c == ' ' && i > start_) return to(State::version, i + 1);
            return is_visible(c);
        case State::version: {
            const std::size_t at = i - start_;
            if (at < version_prefix.size()) return static_cast<char>(c) == version_prefix[at];
            if (at == version_prefix.size()) return c == '0' || c == '1';
            if (c == '\r') return to(State::request_line_lf, i + 1);
            return c == '\n' && to(State::line_start, i + 1);
        }
        case State::request_line_lf:
        case State::value_lf:
            return c == '\n' && to(State::line_start, i + 1);
        case State::line_start:
            if (c == '\r') return to(State::head_lf, i + 1);
            if (c == '\n') return to(State::done, i + 1);
            if (++headers_ > max_request_headers) return false;
            state_ = State::name;
            [[fallthrough]];
        case State::name:
            if (c == ':' && i > start_) {
                taking_host_ = !host_found_ && is_host_name(bytes.substr(start_, i - start_));
                return to(State::value_start, i + 1);
            }
            return is_token_char(c);
        case State::value_start:
            if (is_blank(c)) return true;
            start_ = i;
            value_end_ = i;
            state_ = State::value;
            [[fallthrough]];
        case State::value:
            if (c == '\r' || c == '\n') {
                end_value();
                return to(c == '\r' ? State::value_lf : State::line_start, i + 1);
            }
            if (is_visible(c)) value_end_ = i + 1;
            return is_visible(c) || is_blank(c);
        case State::head_lf:
            return c == '\n' && to(State::done, i + 1);
        case State::done:
            return true;
    }
    return false;
}

bool RequestHeadScanner::to(State next, std::size_t start) {
    state_ = next;
    start_ = start;
    return true;
}

void RequestHeadScanner::end_value() {
    if (!taking_host_) return;
    host_found_ = true;
    taking_host_ = false;
    host_begin_ = start_;
    host_end_ = value_end_;
}

HeadScan scan_request_head(std::string_view bytes) {
    return RequestHeadScanner().scan(bytes);
}

std::optional<std::string> sub_domain_of(std::string_view host, std::string_view public_host) {
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    if (public_host.empty()) return std::string(host);
    const std::size_t suffix_size = public_host.size() + 1;
    if (host.size() < suffix_size || !host.ends_with(public_host) ||
        host[host.size() - suffix_size] != '.')
        return std::nullopt;
    return std::string(host.substr(0, host.size() - suffix_size));
}

std::optional<std::string> sub_domain_of(std::string_view host) {
    return sub_domain_of(host, global_config().public_host);
}

namespace {

// True once the peer has shut down its sending side (or the socket failed).
bool peer_ended_input(tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits until the socket's waiting bytes hold a complete head (their count is returned) or
// cannot become one (nothing is returned): refused bytes, max_request_head bytes without a
// complete head, the end of input or an error. After a partial peek the receive low-water mark
// is raised past what is already there, so that readiness means new bytes (or the end of input)
// rather than the same bytes again; the scan goes on from where it stopped.
asio::awaitable<std::optional<std::size_t>> peek_head(tcp::socket& socket, char* buffer) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return std::nullopt;
    RequestHeadScanner scanner;
    std::size_t low_water = 1;
    for (;;) {
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, no_throw);
        if (wait_ec) co_return std::nullopt;
        const std::size_t n =
            socket.receive(asio::buffer(buffer, max_request_head), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block) continue;
        if (ec) co_return std::nullopt;
        // No new bytes past the low-water mark: either the client ended its input, or the wait
        // woke for readiness that was reported before the mark was raised.
        if (n < low_water) {
            if (peer_ended_input(socket)) co_return std::nullopt;
            continue;
        }
        const HeadStatus status = scanner.scan(std::string_view(buffer, n)).status;
        if (status == HeadStatus::complete) {
            if (low_water != 1) socket.set_option(asio::socket_base::receive_low_watermark(1), ec);
            socket.non_blocking(false, ec);
            co_return n;
        }
        if (status == HeadStatus::invalid || n == max_request_head) co_return std::nullopt;
        low_water = n + 1;
        socket.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(low_water)),
                          ec);
        if (ec) co_return std::nullopt;
    }
}

// The same within `timeout`: one deadline for the whole head, however it is cut up.
asio::awaitable<std::optional<std::size_t>> peek_head(tcp::socket& socket, char* buffer,
                                                      std::chrono::steady_clock::duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(socket.get_executor(), timeout);
    auto peeked = co_await (peek_head(socket, buffer) || deadline.async_wait(no_throw));
    if (peeked.index() != 0) co_return std::nullopt;
    co_return std::get<0>(peeked);
}

asio::awaitable<Result<>> refuse(tcp::socket& socket, std::string_view status,
                                 std::string_view message) {
    auto ec = co_await write_error_reply(socket, status, message);
    finish_refusal(socket);
    if (ec) co_return fail(ec.message());
    co_return Result<>{};
}

// `slot` is the connection's share of the descriptor budget, held until its end.
asio::awaitable<void> ingress_connection(tcp::socket socket, [[maybe_unused]] BudgetSlot slot) {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string("unknown") : endpoint_text(remote);
    auto handled = co_await ingress_handle(std::move(socket));
    if (!handled)
        log::debug(target, "ingress connection error: " + handled.error().to_string(), "peer",
                   peer);
}

}  // namespace

asio::awaitable<Result<>> ingress_handle(tcp::socket socket,
                                         std::chrono::steady_clock::duration head_timeout) {
    std::string host;
    {
        auto buffer = std::make_unique_for_overwrite<char[]>(max_request_head);
        auto size = co_await peek_head(socket, buffer.get(), head_timeout);
        if (!size) co_return Result<>{};
        auto head = scan_request_head(std::string_view(buffer.get(), *size));
        if (!head.host || !utf8::valid(*head.host)) co_return Result<>{};
        host = *head.host;
    }

    auto sub_domain = sub_domain_of(host);
    if (!sub_domain) {
        log::warn(target, "host not under public domain", "host", host);
        co_return co_await refuse(socket, "400", "Invalid Hostname");
    }
    auto route = lookup_http_tunnel(global_registry(), *sub_domain);
    if (!route) {
        log::warn(target, "no agent for host", "host", host);
        co_return co_await refuse(socket, "404", "Tunnel Not Found");
    }
    count_request();
    log::debug(target, "routing connection", "host", host, "sub_domain", *sub_domain, "agent_id",
               route->agent_id);
    co_await relay_to_agent(std::move(socket), std::move(route->agent_id), std::move(route->target),
                            "http:" + *sub_domain);
    co_return Result<>{};
}

asio::awaitable<Result<>> ingress_server(tcp::acceptor listener) {
    log::info(target, "ingress listening", "addr", global_config().ingress_addr.to_string());
    co_return co_await accept_loop(listener, target, [](tcp::socket socket) {
        auto slot = public_budget().admit(socket);
        if (!slot) return;
        auto executor = socket.get_executor();
        spawn_task(executor, ingress_connection(std::move(socket), std::move(*slot)), target,
                   "ingress connection");
    });
}

}  // namespace norvik::server

// The command-line client's transport to a running norvik-server on this machine: the dashboard
// address from the configuration, one hand-written HTTP/1.0 GET per call on a fresh connection
// (connect bounded by 800 ms, request and reply by 5 s), a minimal reply parser, the JSON
// records, and the probe that makes sure the process that answers is a norvik-server. The query
// subcommands call it one request after another; every failure is an error value whose message
// names the address or the path, and nothing is printed here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "norvik/server/admin/dashboard.hpp"
#include "norvik/server/core/config.hpp"
#include "norvik/server/core/error.hpp"
#include "norvik/server/core/metrics.hpp"
#include "norvik/server/core/net.hpp"

namespace norvik::server {

// `control_addr` with a wildcard IP replaced by the loopback address of its family, port
// unchanged; an IPv6 result has scope id 0.
tcp::endpoint dashboard_addr(const Config& config);

// The body of a 2xx reply; the head must end in CR LF CR LF and be UTF-8, and its first line
// must carry a status code. Neither Content-Length nor chunking is read: the body is the rest.
Result<std::string> parse_http_response(std::string_view bytes);

struct ClientBounds {
    std::chrono::milliseconds connect{800};
    std::chrono::milliseconds exchange{5000};  // from the moment the connection is made
    // The reply is kept in memory; a peer that sends more than this fails the request.
    std::size_t max_reply_bytes = 64 * 1024 * 1024;
};

class InstanceClient {
  public:
    explicit InstanceClient(tcp::endpoint address, ClientBounds bounds = {})
        : address_(std::move(address)), bounds_(bounds) {}

    const tcp::endpoint& address() const { return address_; }
    // "127.0.0.1:9009", "[::1]:9009": the address as every message shows it.
    std::string address_text() const { return endpoint_text(address_); }

    // GET `path` and the body of a 2xx reply.
    asio::awaitable<Result<std::string>> http_get(std::string path) const;

    // The instance record, once GET /api/instance has shown that a norvik-server answers. Any
    // failure of the request or of its JSON gives the not-running error, which explains how to
    // start the server.
    asio::awaitable<Result<Instance>> probe_instance() const;
    // probe_instance without its record, for commands that only need to know.
    asio::awaitable<Result<>> ensure_running() const;

    asio::awaitable<Result<std::vector<ClientRow>>> clients() const;
    asio::awaitable<Result<TunnelsResponse>> tunnels() const;
    asio::awaitable<Result<MetricsSnapshot>> metrics() const;

  private:
    tcp::endpoint address_;
    ClientBounds bounds_;
};

// The not-running error around `cause`: the address, the cause in one line, and how to start
// the server. One message, several lines, no causes.
Error not_running_error(std::string_view address, const Error& cause);

}  // namespace norvik::server

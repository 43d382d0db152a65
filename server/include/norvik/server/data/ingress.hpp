// The public HTTP ingress: the listener on `ingress_addr` through which the internet reaches
// host-routed HTTP tunnels. Each connection's first request head is peeked at (never consumed),
// the sub-domain of its Host header under `public_host` picks the tunnel in the registry, and the
// whole connection, head included, goes to relay_to_agent. The serve path runs ingress_server
// in its joint run; the rest is here for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "norvik/server/core/error.hpp"

namespace norvik::server {

// A request head is routed from at most this many bytes, and at most this many header lines.
inline constexpr std::size_t max_request_head = 4096;
inline constexpr std::size_t max_request_headers = 64;
// How long a connection may take to deliver its first request head.
inline constexpr std::chrono::seconds request_head_timeout{30};

enum class HeadStatus {
    complete,  // a whole HTTP/1.0 or 1.1 request head, up to its empty line
    partial,   // a valid beginning of one; more bytes may complete it
    invalid,   // not a request head, or more than max_request_headers header lines
};

struct HeadScan {
    HeadStatus status = HeadStatus::partial;
    // The value of the first Host header (name without regard to case), without surrounding
    // blanks; only for a complete head. It points into the scanned bytes.
    std::optional<std::string_view> host;
};

// Reads `bytes` as the start of an HTTP/1.x request: request line, header lines, empty line;
// lines end in CR LF or a bare LF. One pass, one state per position of the grammar, so that a
// prefix is checked as far as it goes and garbage is refused without waiting for more of it.
//
// The scan goes on where the last one stopped: each call passes every byte seen so far (the
// same bytes as before and perhaps more after them), and only the new ones are looked at. Once
// the head is complete or invalid, further calls give the same answer.
class RequestHeadScanner {
  public:
    HeadScan scan(std::string_view bytes);

  private:
    enum class State {
        leading_blank_line,  // empty lines before the request line are tolerated
        method,
        request_target,
        version,
        request_line_lf,
        line_start,  // a header name or the empty line
        name,
        value_start,
        value,
        value_lf,
        head_lf,
        done,
    };
    static constexpr std::string_view version_prefix = "HTTP/1.";

    bool step(std::string_view bytes, std::size_t i);
    bool to(State next, std::size_t start);
    void end_value();
    HeadScan result(std::string_view bytes) const;

    HeadStatus status_ = HeadStatus::partial;
    std::size_t pos_ = 0;  // bytes already scanned
    State state_ = State::leading_blank_line;
    std::size_t start_ = 0;      // where the current element began
    std::size_t value_end_ = 0;  // one past the last non-blank byte of the current value
    std::size_t headers_ = 0;
    bool taking_host_ = false;
    bool host_found_ = false;
    std::size_t host_begin_ = 0;
    std::size_t host_end_ = 0;
};

// A whole scan of `bytes` at once.
HeadScan scan_request_head(std::string_view bytes);

// The sub-domain that `host` names under `public_host`: the host without its port (everything
// from the last colon on), then without the suffix "." + public_host, compared byte for byte.
// Absent when the host does not end with that suffix; with an empty public host the whole host
// (without port) is the sub-domain. The result may be empty or hold dots.
std::optional<std::string> sub_domain_of(std::string_view host, std::string_view public_host);
// The same under the configured public host.
std::optional<std::string> sub_domain_of(std::string_view host);

// Serves one accepted public connection: peeks until a complete head, max_request_head bytes or
// `head_timeout`, then routes it: "400 Invalid Hostname", "404 Tunnel Not Found", or the relay.
// Connections without a usable head are closed without a reply. The error is a failed refusal
// write.
boost::asio::awaitable<Result<>> ingress_handle(
    boost::asio::ip::tcp::socket socket,
    std::chrono::steady_clock::duration head_timeout = request_head_timeout);

// Accepts public connections on `listener` (bound on the configured ingress_addr) for ever, one
// task each; ends only with an accept failure that is not temporary.
boost::asio::awaitable<Result<>> ingress_server(boost::asio::ip::tcp::acceptor listener);

}  // namespace norvik::server

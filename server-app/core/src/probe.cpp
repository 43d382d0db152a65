/*
 * Finds out who answers on an address: it connects, sends one fixed request, reads the reply and
 * judges it. No connection means not_listening; a reply whose JSON body names the app means ours;
 * anything else that accepted the connection is foreign, with its Server header if there is one.
 * Connecting has its own limit, then one deadline covers sending and reading together, so a peer
 * that trickles bytes can't hold the caller.
 */
#include "norvik/app/probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "norvik/protocol/json.hpp"
#include "norvik/server/core/utf8.hpp"

namespace norvik::app {
namespace json = norvik::protocol::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view white_space = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) return {};
    // The last position exists because a first one was found.
    return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// Owns the descriptor, so each return of instance_probe closes it; a negative one from a failed
// socket() is left alone.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

int poll_ms(std::chrono::milliseconds limit, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll() wait forever, so a deadline already past gives 0. With
    // limit 500 and 120 ms left the result is 120. The upper bound keeps the value within int.
    return static_cast<int>(std::clamp(std::min(limit, left).count(), 0L, 1L << 30));
}

// Waits for `events` within both the per-call limit and the deadline.
bool wait_for(int fd, short events, std::chrono::milliseconds limit, Clock::time_point deadline) {
    while (true) {
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, poll_ms(limit, deadline));
        if (ready < 0 && errno == EINTR) continue;
        // Also true when poll reports an error or hang-up; the send, receive or SO_ERROR check
        // that follows finds out which.
        return ready > 0;
    }
}

bool connect_within(int fd, const norvik::server::SocketAddr& addr,
                    std::chrono::milliseconds limit) {
    // Zeroed and large enough for both address families; `length` tells connect() how much of it
    // counts.
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (addr.is_v6()) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(addr.port());
        std::memcpy(&in6->sin6_addr, addr.bytes().data(), 16);
        in6->sin6_scope_id = addr.scope_id();
        length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(addr.port());
        std::memcpy(&in4->sin_addr, addr.bytes().data(), 4);
        length = sizeof(sockaddr_in);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) return true;
    // On a non-blocking socket the connection is normally still in progress here. After EINTR it
    // goes on in the background too, so both cases wait.
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_for(fd, POLLOUT, limit, Clock::now() + limit)) return false;
    int error = 0;
    socklen_t size = sizeof(error);
    // Writable only means the attempt is over; SO_ERROR says whether it succeeded.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool send_all(int fd, std::string_view data, const ProbeTimeouts& timeouts,
              Clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, timeouts.io, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        // send() may take only a part, so the rest goes round again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes, a receive fails or times out, or the limit is reached; what
// arrived is the reply either way.
std::string read_reply(int fd, const ProbeTimeouts& timeouts, Clock::time_point deadline) {
    std::string reply(max_probe_reply, '\0');
    std::size_t size = 0;
    while (size < reply.size()) {
        if (!wait_for(fd, POLLIN, timeouts.io, deadline)) break;
        ssize_t n = ::recv(fd, reply.data() + size, reply.size() - size, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    // Cuts off the unused part of the buffer, which was allocated at full size.
    reply.resize(size);
    return reply;
}

std::optional<std::string> server_header(std::string_view head) {
    while (!head.empty()) {
        auto end = head.find('\n');
        std::string_view line = head.substr(0, end);
        // The rest is set before any `continue`, so the loop always advances.
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Seven is the length of "server:". The comparison ignores case, so "SERVER: demo/1.0"
        // gives "demo/1.0".
        if (line.size() < 7) continue;
        std::string name(line.substr(0, 7));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name != "server:") continue;
        std::string_view value = trim(line.substr(line.find(':') + 1));
        // An empty first Server header ends the search.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

bool names_our_app(std::string_view body) {
    json::Reader reader(trim(body));
    auto value = reader.read_value();
    // The body must be one JSON object with nothing behind it. Transfer coding isn't undone, so
    // the app has to answer with a plain body to be recognised.
    if (!value || !reader.end_of_input() || value->kind() != json::Value::Kind::map) return false;
    const json::Value* app = nullptr;
    for (const auto& [key, member] : value->pairs())
        if (key == "app") app = &member;
    // `app` points into `value`, which must outlive this comparison.
    return app && app->kind() == json::Value::Kind::text && app->text() == expected_app;
}

}  // namespace

ProbeOutcome judge_probe_reply(std::string_view reply) {
    // Made valid UTF-8 first, so the server name taken from it can go into messages.
    std::string text = norvik::server::utf8::lossy(reply);
    auto split = text.find("\r\n\r\n");
    // Without the blank line after the headers the reply is incomplete or not HTTP. The status
    // code isn't looked at.
    if (split == std::string::npos) return {ProbeOutcome::Kind::foreign, std::nullopt};
    std::string_view view = text;
    if (names_our_app(view.substr(split + 4))) return {ProbeOutcome::Kind::ours, std::nullopt};
    return {ProbeOutcome::Kind::foreign, server_header(view.substr(0, split))};
}

ProbeOutcome instance_probe(const norvik::server::SocketAddr& addr, const ProbeTimeouts& timeouts) {
    Socket socket(
        ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.fd() < 0 || !connect_within(socket.fd(), addr, timeouts.connect))
        return {ProbeOutcome::Kind::not_listening, std::nullopt};
    auto deadline = Clock::now() + timeouts.exchange;
    if (!send_all(socket.fd(), probe_request, timeouts, deadline))
        return {ProbeOutcome::Kind::foreign, std::nullopt};
    return judge_probe_reply(read_reply(socket.fd(), timeouts, deadline));
}

}  // namespace norvik::app

// norvik-bench-agent: the agent that bench/run puts behind norvik-server, built on our own
// libraries so that the figures measure the server and not a slower peer. It logs in on the
// control channel (WebSocket, Ed25519 key pair drawn at start), opens its data connection (yamux
// client side; the signalling stream with the Auth frame), publishes the tunnels it is given and
// forwards every stream the server opens to the local service that the stream target header
// names. Once everything is up it prints one line and then runs until SIGINT/SIGTERM or the end
// of its lifetime:
//
//   ready agent=ID http=SUB_DOMAIN,... tcp=PORT,...
//
// Usage:
//   norvik-bench-agent --control 127.0.0.1:9009 [--data 127.0.0.1:9008]
//       --service web=127.0.0.1:8081 --service iperf=127.0.0.1:5201
//       --http bench:web --tcp 0:iperf [--threads 4] [--lifetime 1800]
//
// --threads: the data connection and the control channel run on one loop, which also forwards
// the first 16 streams of HTTP tunnels at a time; each further thread runs a worker loop for the
// streams beyond and for those of TCP tunnels.
#include <sodium.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvik/protocol/login.hpp"
#include "norvik/protocol/message.hpp"
#include "norvik/protocol/stream.hpp"
#include "norvik/yamux/session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace proto = norvik::protocol;
namespace yamux = norvik::yamux;
using asio::awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Copy buffer of each direction of a forwarded stream; reads that fill it make the next one
// twice as large, up to the bulk size, so that a transfer crosses threads in large chunks.
constexpr std::size_t forward_buffer_bytes = 64 * 1024;
constexpr std::size_t bulk_forward_buffer_bytes = 512 * 1024;

struct fatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct tunnel_request {
    proto::TunnelKind kind;
    std::string name_or_port;  // sub-domain (may be empty) or decimal port (0 = any)
    std::string service;
};

struct settings {
    std::string control;
    std::string data;
    std::map<std::string, tcp::endpoint> services;
    std::vector<tunnel_request> tunnels;
    unsigned threads = 1;  // the session's loop; each further thread runs a worker loop
    unsigned lifetime_secs = 1800;
};

void log_line(const std::string& line) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    std::cerr << "norvik-bench-agent: " << line << std::endl;
}

tcp::endpoint parse_endpoint(std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        throw fatal("address without a port: " + std::string(text));
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        throw fatal("bad port in " + std::string(text));
    error_code aec;
    auto address = asio::ip::make_address(std::string(host), aec);
    if (aec) throw fatal("bad IP address in " + std::string(text));
    return {address, static_cast<std::uint16_t>(port)};
}

std::pair<std::string, std::string> split_once(std::string_view text, char sep) {
    auto at = text.find(sep);
    if (at == std::string_view::npos)
        throw fatal(std::string("expected A") + sep + "B, got " + std::string(text));
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

settings parse_args(int argc, char** argv) {
    settings s;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (i + 1 >= argc) throw fatal("missing value after " + std::string(arg));
        std::string_view value = argv[++i];
        if (arg == "--control") {
            s.control = value;
        } else if (arg == "--data") {
            s.data = value;
        } else if (arg == "--service") {
            auto [name, addr] = split_once(value, '=');
            s.services[name] = parse_endpoint(addr);
        } else if (arg == "--http") {
            auto [name, service] = split_once(value, ':');
            s.tunnels.push_back({proto::TunnelKind::http, name, service});
        } else if (arg == "--tcp") {
            auto [port, service] = split_once(value, ':');
            s.tunnels.push_back({proto::TunnelKind::tcp, port, service});
        } else if (arg == "--threads") {
            s.threads = static_cast<unsigned>(std::stoul(std::string(value)));
        } else if (arg == "--lifetime") {
            s.lifetime_secs = static_cast<unsigned>(std::stoul(std::string(value)));
        } else {
            throw fatal("unknown option " + std::string(arg));
        }
    }
    if (s.control.empty()) throw fatal("--control is required");
    if (s.threads == 0) s.threads = 1;
    return s;
}

// ---- control channel ----

using ws_stream = websocket::stream<beast::tcp_stream>;

struct control_channel {
    explicit control_channel(asio::any_io_executor ex) : ws(ex) {}
    ws_stream ws;
    beast::flat_buffer buffer;
    std::uint64_t next_id = 1;
};

awaitable<void> send_frame(control_channel& c, const proto::Frame& frame) {
    auto text = proto::encode_frame(frame);
    if (!text) throw fatal("encode frame: " + text.error().to_string());
    c.ws.text(true);
    co_await c.ws.async_write(asio::buffer(*text), asio::use_awaitable);
}

// The next frame that is not a ping; pings are answered on the way.
awaitable<proto::Frame> next_frame(control_channel& c) {
    for (;;) {
        c.buffer.clear();
        co_await c.ws.async_read(c.buffer, asio::use_awaitable);
        std::string_view text(static_cast<const char*>(c.buffer.cdata().data()), c.buffer.size());
        auto frame = proto::decode_frame(text);
        if (!frame) throw fatal("control frame: " + frame.error().to_string());
        if (std::holds_alternative<proto::Ping>(*frame)) {
            co_await send_frame(c, proto::Pong{});
            continue;
        }
        co_return std::move(*frame);
    }
}

struct login_result {
    std::string agent_id;
    std::vector<std::uint8_t> session;
    std::optional<std::string> data_addr;
};

awaitable<login_result> login(control_channel& c, const std::string& address) {
    auto ep = parse_endpoint(address);
    co_await beast::get_lowest_layer(c.ws).async_connect(ep, asio::use_awaitable);
    beast::get_lowest_layer(c.ws).socket().set_option(tcp::no_delay(true));
    co_await c.ws.async_handshake(address, "/api/tunnel", asio::use_awaitable);

    proto::Bytes32 public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    crypto_sign_keypair(public_key.data(), secret_key.data());

    proto::ClientHello hello;
    hello.public_key = public_key;
    co_await send_frame(c, hello);

    login_result out;
    bool have_ok = false;
    for (;;) {
        auto frame = co_await next_frame(c);
        if (auto* challenge = std::get_if<proto::AuthChallenge>(&frame)) {
            auto payload =
                proto::login_signing_bytes(challenge->nonce, challenge->server_id, challenge->ts);
            proto::AuthResponse response;
            response.signature.resize(crypto_sign_BYTES);
            crypto_sign_detached(response.signature.data(), nullptr, payload.data(), payload.size(),
                                 secret_key.data());
            co_await send_frame(c, response);
        } else if (auto* ok = std::get_if<proto::AuthOk>(&frame)) {
            out.session = ok->session;
            have_ok = true;
        } else if (auto* hello_back = std::get_if<proto::ServerHello>(&frame)) {
            auto* success = std::get_if<proto::ServerHello::Success>(&hello_back->value);
            if (!success || !have_ok) throw fatal("login: " + proto::describe(frame));
            out.agent_id = success->agent_id;
            out.data_addr = success->data_addr;
            co_return out;
        } else {
            throw fatal("login: unexpected " + proto::describe(frame));
        }
    }
}

awaitable<std::string> publish(control_channel& c, const tunnel_request& t) {
    proto::TunnelPublish p;
    p.id = c.next_id++;
    p.kind = t.kind;
    p.target = t.service;
    if (t.kind == proto::TunnelKind::http) {
        if (!t.name_or_port.empty()) p.name = t.name_or_port;
    } else {
        auto port = static_cast<std::uint16_t>(std::stoul(t.name_or_port));
        if (port != 0) p.remote_port = port;
    }
    co_await send_frame(c, p);
    for (;;) {
        auto frame = co_await next_frame(c);
        auto* resp = std::get_if<proto::TunnelResp>(&frame);
        if (!resp || resp->id != p.id) continue;
        if (auto* http = std::get_if<proto::TunnelResult::Http>(&resp->result.value))
            co_return http->sub_domain;
        if (auto* tcp_result = std::get_if<proto::TunnelResult::Tcp>(&resp->result.value))
            co_return std::to_string(tcp_result->port);
        throw fatal("publish refused: " + proto::describe(frame));
    }
}

// After set-up: answers pings until the channel ends.
awaitable<void> control_loop(control_channel& c) {
    for (;;) {
        auto [ec, n] = co_await c.ws.async_read(c.buffer, tuple_awaitable);
        if (ec) {
            log_line("control channel ended: " + ec.message());
            co_return;
        }
        std::string_view text(static_cast<const char*>(c.buffer.cdata().data()), c.buffer.size());
        auto frame = proto::decode_frame(text);
        c.buffer.clear();
        if (frame && std::holds_alternative<proto::Ping>(*frame))
            co_await send_frame(c, proto::Pong{});
    }
}

// ---- data connection ----

awaitable<void> write_signal(yamux::stream& s, const proto::SignalFrame& frame) {
    std::vector<std::uint8_t> bytes;
    if (auto r = proto::SignalCodec::encode(frame, bytes); !r)
        throw fatal("encode signal: " + r.error().message());
    co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

awaitable<std::optional<proto::SignalFrame>> read_signal(yamux::stream& s,
                                                         proto::SignalCodec& codec) {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto decoded = codec.decode();
        if (!decoded) throw fatal("signal: " + decoded.error().message());
        if (*decoded) {
            if ((*decoded)->known()) co_return (*decoded)->frame;
            continue;  // a frame type we do not know: skip it
        }
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
        codec.feed({buf.data(), n});
        if (ec == asio::error::eof) co_return std::nullopt;
        if (ec) throw boost::system::system_error(ec);
    }
}

// Answers the server's signalling pings until the stream ends.
awaitable<void> signalling_loop(yamux::stream s, proto::SignalCodec codec) {
    try {
        for (;;) {
            auto frame = co_await read_signal(s, codec);
            if (!frame) break;
            if (std::holds_alternative<proto::signalling::Ping>(*frame))
                co_await write_signal(s, proto::signalling::Pong{});
        }
    } catch (const std::exception& e) {
        log_line(std::string("signalling stream: ") + e.what());
    }
    log_line("signalling stream ended");
}

struct write_result {
    error_code ec;
    std::size_t n = 0;
};

// A failed write stops the read beside it, which might otherwise wait on a quiet peer.
struct stop_read_on_failed_write {
    asio::cancellation_type_t operator()(const write_result& w) const {
        return w.ec ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const error_code&, std::size_t) const {
        return asio::cancellation_type::none;
    }
};

// Writes what the non-blocking local socket takes at once, so that a small message costs no
// posted completion; the asynchronous write then sends what is left (or meets the error).
std::size_t write_now(tcp::socket& to, asio::const_buffer chunk) {
    if (!to.non_blocking()) return 0;
    error_code ec;
    const std::size_t n = to.write_some(chunk, ec);
    return ec ? 0 : n;
}
std::size_t write_now(yamux::stream&, asio::const_buffer) {
    return 0;
}

// Copies `from` to `to`, starting with `preloaded` bytes already in `buf`. While reads fill the
// buffer, the next read goes into a second one beside the write of the chunk before it.
template <typename From, typename To>
awaitable<void> pump(From& from, To& to, std::vector<std::uint8_t>& buf, std::size_t preloaded,
                     bool& failed) {
    std::vector<std::uint8_t> spare;
    error_code read_ec;
    std::size_t n = preloaded;
    if (n == 0)
        std::tie(read_ec, n) = co_await from.async_read_some(asio::buffer(buf), tuple_awaitable);
    while (n > 0) {
        write_result w;
        error_code next_ec = read_ec;
        std::size_t next = 0;
        if (n == buf.size() && !read_ec) {
            const auto next_size = std::min(buf.size() * 2, bulk_forward_buffer_bytes);
            if (spare.size() != next_size) spare.resize(next_size);
            auto write = asio::async_write(to, asio::buffer(buf.data(), n),
                                           asio::deferred([](error_code ec, std::size_t wn) {
                                               return asio::deferred.values(write_result{ec, wn});
                                           }));
            std::array<std::size_t, 2> order;
            std::tie(order, w, next_ec, next) =
                co_await asio::experimental::make_parallel_group(
                    std::move(write), from.async_read_some(asio::buffer(spare), asio::deferred))
                    .async_wait(stop_read_on_failed_write{}, asio::use_awaitable);
            buf.swap(spare);
        } else {
            w.n = write_now(to, asio::buffer(buf.data(), n));
            if (w.n < n) {
                auto [ec, rest] = co_await asio::async_write(
                    to, asio::buffer(buf.data() + w.n, n - w.n), tuple_awaitable);
                w.ec = ec;
                w.n += rest;
            }
            if (!w.ec && !read_ec)
                std::tie(next_ec, next) =
                    co_await from.async_read_some(asio::buffer(buf), tuple_awaitable);
        }
        if (w.ec) {
            failed = true;
            co_return;
        }
        read_ec = next_ec;
        n = next;
    }
    if (read_ec && read_ec != asio::error::eof) failed = true;
}

// Streams of HTTP tunnels forwarded on the data connection's own loop at most while there are
// worker loops; further ones, and every stream of a TCP tunnel, go to the worker loops in turn
// (the same split as the server's relays: exchanges beside the multiplexer, bulk spread out).
constexpr std::size_t forwards_on_session_loop = 16;

struct forwarder {
    const std::map<std::string, tcp::endpoint>& services;
    std::set<std::string> bulk_services;     // the services behind TCP tunnels
    std::vector<asio::io_context*> workers;  // loops of their own threads; may be none
    std::atomic<std::uint64_t> streams{0};
    std::size_t on_session_loop = 0;  // touched on the session's loop only
    std::size_t next_worker = 0;
};

// Connects to `service` and copies both ways; `up` holds `leftover` bytes read after the header.
awaitable<void> forward_to(yamux::stream s, tcp::endpoint service, std::vector<std::uint8_t> up,
                           std::size_t leftover, forwarder& fwd) {
    std::vector<std::uint8_t> down(forward_buffer_bytes);  // local -> stream
    auto ex = co_await asio::this_coro::executor;
    tcp::socket local(ex);
    auto [cec] = co_await local.async_connect(service, tuple_awaitable);
    if (cec) {
        s.reset();
        co_return;
    }
    error_code nodelay_ec;
    local.set_option(tcp::no_delay(true), nodelay_ec);
    local.non_blocking(true, nodelay_ec);  // for write_now
    ++fwd.streams;

    bool up_failed = false;
    bool down_failed = false;
    auto upward = [&]() -> awaitable<void> {
        co_await pump(s, local, up, leftover, up_failed);
        error_code ignored;
        if (up_failed) {
            local.close(ignored);
            s.reset();
        } else {
            local.shutdown(tcp::socket::shutdown_send, ignored);
        }
    };
    auto downward = [&]() -> awaitable<void> {
        co_await pump(local, s, down, 0, down_failed);
        if (down_failed) {
            error_code ignored;
            local.close(ignored);
            s.reset();
        } else {
            co_await s.async_close_write(tuple_awaitable);
        }
    };
    co_await (upward() && downward());
}

// Runs on the session's strand (on its loop), where the session hands it reads and writes in its
// own turn without a post: reads the stream target header, then forwards there or on the
// next worker loop.
awaitable<void> forward_stream(yamux::stream s, forwarder& fwd) {
    std::vector<std::uint8_t> up(forward_buffer_bytes);  // stream -> local
    proto::StreamTargetHeaderReader header;
    std::size_t leftover = 0;
    while (!header.done()) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(up), tuple_awaitable);
        auto used = header.feed({up.data(), n});
        if (!used) {
            s.reset();
            co_return;
        }
        if (header.done()) {
            leftover = n - *used;
            std::memmove(up.data(), up.data() + *used, leftover);
            break;
        }
        if (ec) {
            s.reset();
            co_return;
        }
    }
    auto found = fwd.services.find(header.service());
    if (found == fwd.services.end()) {
        log_line("stream for unknown service " + header.service());
        s.reset();
        co_return;
    }
    const bool here = fwd.workers.empty() || (!fwd.bulk_services.contains(found->first) &&
                                              fwd.on_session_loop < forwards_on_session_loop);
    if (!here) {
        auto& worker = *fwd.workers[fwd.next_worker++ % fwd.workers.size()];
        asio::co_spawn(worker,
                       forward_to(std::move(s), found->second, std::move(up), leftover, fwd),
                       asio::detached);
        co_return;
    }
    ++fwd.on_session_loop;
    co_await forward_to(std::move(s), found->second, std::move(up), leftover, fwd);
    --fwd.on_session_loop;
}

void start_forward(yamux::stream s, forwarder& fwd, const asio::any_io_executor& session_ex) {
    asio::co_spawn(session_ex, forward_stream(std::move(s), fwd), asio::detached);
}

awaitable<void> accept_loop(yamux::session& session, forwarder& fwd) {
    for (;;) {
        auto [ec, s] = co_await session.async_accept(tuple_awaitable);
        if (ec) {
            log_line("data connection ended: " + ec.message());
            co_return;
        }
        start_forward(std::move(s), fwd, session.get_executor());
    }
}

awaitable<void> run_agent(const settings& cfg, asio::io_context& ioc,
                          std::vector<asio::io_context*> workers) {
    auto ex = co_await asio::this_coro::executor;
    control_channel control(ex);
    auto who = co_await login(control, cfg.control);

    std::string data_addr = cfg.data.empty() ? who.data_addr.value_or("") : cfg.data;
    if (data_addr.empty()) throw fatal("the server announced no data address; pass --data");
    tcp::socket data_socket(ioc);
    co_await data_socket.async_connect(parse_endpoint(data_addr), asio::use_awaitable);
    data_socket.set_option(tcp::no_delay(true));
    yamux::options opts;
    opts.client = true;
    yamux::session session(std::move(data_socket), opts);
    session.start();
    auto [oec, signal] = co_await session.async_open(tuple_awaitable);
    if (oec) throw fatal("open signalling stream: " + oec.message());
    proto::signalling::Auth auth;
    auth.data.session = who.session;
    auth.data.agent_max_streams = 4096;
    co_await write_signal(signal, auth);
    proto::SignalCodec codec;
    auto reply = co_await read_signal(signal, codec);
    auto* resp = reply ? std::get_if<proto::signalling::AuthResp>(&*reply) : nullptr;
    if (!resp || resp->data.status != proto::signalling::AuthStatus::ok)
        throw fatal("data login refused: " +
                    (resp ? std::string(proto::signalling::wire_name(resp->data.status))
                          : std::string("no auth_resp")));

    std::string https, tcps;
    for (const auto& t : cfg.tunnels) {
        auto got = co_await publish(control, t);
        auto& list = t.kind == proto::TunnelKind::http ? https : tcps;
        list += (list.empty() ? "" : ",") + got;
    }
    std::cout << "ready agent=" << who.agent_id << " http=" << https << " tcp=" << tcps
              << std::endl;

    forwarder fwd{cfg.services, {}, std::move(workers)};
    for (const auto& t : cfg.tunnels)
        if (t.kind == proto::TunnelKind::tcp) fwd.bulk_services.insert(t.service);
    asio::co_spawn(ex, signalling_loop(std::move(signal), std::move(codec)), asio::detached);

    asio::signal_set signals(ex, SIGINT, SIGTERM);
    asio::steady_timer lifetime(ex, std::chrono::seconds(cfg.lifetime_secs));
    co_await (control_loop(control) || accept_loop(session, fwd) ||
              signals.async_wait(asio::use_awaitable) || lifetime.async_wait(asio::use_awaitable));
    log_line("stopping after " + std::to_string(fwd.streams.load()) + " streams");
    session.close();
    error_code ignored;
    beast::get_lowest_layer(control.ws).socket().close(ignored);
    ioc.stop();
    for (auto* worker : fwd.workers)
        worker->stop();
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::cerr << "norvik-bench-agent: libsodium failed to initialise\n";
        return 1;
    }
    settings cfg;
    try {
        cfg = parse_args(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "norvik-bench-agent: " << e.what() << "\n";
        return 2;
    }
    // One loop for the control channel and the data connection, and cfg.threads - 1 worker
    // loops, each run by one thread, for the streams beyond the session loop's share.
    asio::io_context ioc(1);
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::io_context*> worker_ptrs;
    for (unsigned i = 1; i < cfg.threads; ++i) {
        workers.push_back(std::make_unique<asio::io_context>(1));
        worker_ptrs.push_back(workers.back().get());
    }
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (auto& w : workers)
        keep.emplace_back(w->get_executor());
    int status = 0;
    asio::co_spawn(ioc, run_agent(cfg, ioc, worker_ptrs), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_line(ex.what());
        }
        status = 1;
        ioc.stop();
        for (auto& w : workers)
            w->stop();
    });
    std::vector<std::thread> pool;
    for (auto& w : workers)
        pool.emplace_back([io = w.get()] { io->run(); });
    ioc.run();
    for (auto& w : workers)
        w->stop();
    for (auto& t : pool)
        t.join();
    return status;
}

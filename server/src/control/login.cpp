// The login of a control session: session resumption, else the key-pair challenge, and the
// new session that a successful login is given.
#include <sodium.h>

#include <fmt/format.h>

#include "connection.hpp"
#include "control_internal.hpp"
#include "norvik/protocol/login.hpp"
#include "norvik/protocol/peer.hpp"
#include "norvik/server/core/log.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

using protocol::Frame;
constexpr std::string_view target = control_target;

std::string short_key(const protocol::Bytes32& key) {
    return fmt::format("{:02x}", fmt::join(key.begin(), key.begin() + 5, ""));
}

asio::awaitable<void> send_auth_error(Connection& c, protocol::AuthError error) {
    Frame frame{std::move(error)};
    co_await send_frame(c, frame);
}

// Sends AuthError with a code that carries no text. (Frames are built outside the co_await
// expression: GCC 12 mishandles class temporaries there.)
template <class Code>
asio::awaitable<void> send_refusal(Connection& c, Code code) {
    protocol::AuthError refusal{code};
    co_await send_auth_error(c, std::move(refusal));
}

// A failure of the account store is answered with a fixed text: a client that has not logged in
// learns nothing of the store. The detail goes to the log.
constexpr std::string_view store_failure_text = "internal error";

asio::awaitable<void> send_auth_error(Connection& c, const Error& error, bool logged = false) {
    if (!logged) log::warn(target, "login failed on the account store: " + error.to_string());
    protocol::AuthError refusal{protocol::AuthError::Error{std::string(store_failure_text)}};
    co_await send_auth_error(c, std::move(refusal));
}

// Stores a new session for the account and answers AuthOk.
asio::awaitable<std::optional<AccountId>> issue_login_session(
    Connection& c, const std::optional<std::string>& display_name, AccountId account) {
    auto issued = co_await issue_session(*global_db(), account, display_name);
    if (!issued) {
        co_await send_auth_error(c, issued.error());
        co_return std::nullopt;
    }
    protocol::AuthOk ok{agent_id_text(account),
                        protocol::Bytes(issued->token.begin(), issued->token.end()),
                        issued->expires_at, issued->display_name};
    Frame frame{std::move(ok)};
    co_await send_frame(c, frame);
    co_return account;
}

// Waits for the agent's AuthResponse, answering pings; nullopt when the login is to end.
// The whole login, pings included, ends at `deadline`.
asio::awaitable<std::optional<protocol::AuthResponse>> await_auth_response(
    Connection& c, const ControlOptions& opts, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) {
            log::debug(target, "login not finished in time, closing");
            co_return std::nullopt;
        }
        auto message = co_await receive(c, std::min(opts.login_message, left));
        if (message.kind == Received::Kind::timeout || message.kind == Received::Kind::end ||
            message.kind == Received::Kind::error)
            co_return std::nullopt;
        auto frame = frame_from_message(message);
        if (!frame) {
            log::debug(target, "bad frame during login: " + frame.error());
            co_return std::nullopt;
        }
        if (std::holds_alternative<protocol::Ping>(*frame)) {
            Frame pong{protocol::Pong{}};
            co_await send_frame(c, pong);
            continue;
        }
        if (auto* response = std::get_if<protocol::AuthResponse>(&*frame))
            co_return std::move(*response);
        log::debug(target, "unexpected frame during login: " + protocol::describe(*frame));
    }
}

}  // namespace

asio::awaitable<std::optional<AccountId>> control_auth(Connection& c,
                                                       const protocol::ClientHello& hello,
                                                       const ControlOptions& opts) {
    const auto deadline = std::chrono::steady_clock::now() + opts.login_total;
    c.deadline = deadline;
    struct ClearDeadline {
        Connection& c;
        ~ClearDeadline() { c.deadline.reset(); }
    } clear_deadline{c};
    auto& db = *global_db();
    if (hello.session) {
        auto found = co_await live_session_account(db, *hello.session);
        if (!found) {
            log::warn(target, "session lookup failed: " + found.error().to_string());
            co_await send_auth_error(c, found.error(), true);
            co_return std::nullopt;
        }
        if (*found) co_return co_await issue_login_session(c, hello.display_name, **found);
        log::debug(target, "session token invalid/expired; falling back to keypair");
    }
    if (!hello.public_key) {
        co_await send_refusal(c, protocol::AuthError::BadSession{});
        co_return std::nullopt;
    }
    const auto& key = *hello.public_key;
    if (!protocol::is_ed25519_point(key)) {
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }

    protocol::AuthChallenge challenge{random_token(), global_server_id(), unix_now()};
    Frame challenge_frame{challenge};
    if (!co_await send_frame(c, challenge_frame)) co_return std::nullopt;
    auto response = co_await await_auth_response(c, opts, deadline);
    if (!response) co_return std::nullopt;

    const auto& signature = response->signature;
    if (signature.size() != crypto_sign_BYTES) {
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }
    auto message =
        protocol::login_signing_bytes(challenge.nonce, challenge.server_id, challenge.ts);
    if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) !=
        0) {
        log::warn(target, "login signature rejected", "endpoint", short_key(key));
        co_await send_refusal(c, protocol::AuthError::BadSignature{});
        co_return std::nullopt;
    }

    auto known = co_await account_for_key(db, key);
    if (!known) {
        co_await send_auth_error(c, known.error());
        co_return std::nullopt;
    }
    AccountId account;
    if (*known) {
        account = **known;
    } else {
        auto registered = co_await register_account_for_key(db, key);
        if (!registered) {
            co_await send_auth_error(c, registered.error());
            co_return std::nullopt;
        }
        account = *registered;
        log::info(target, "new account registered", "account", account, "endpoint", short_key(key));
    }
    co_return co_await issue_login_session(c, hello.display_name, account);
}

}  // namespace norvik::server

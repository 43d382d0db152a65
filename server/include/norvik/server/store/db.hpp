// The account store: one SQLite file holding accounts, their agent keys, login sessions and
// peer-to-peer access tokens. The serve path calls open_database() once at start-up and keeps the
// returned DbPool for the life of the process; the control channel and the data-plane login reach
// the store only through the query functions at the bottom of this header.
//
// SQLite blocks, so nothing here may run on a runtime thread: coroutines use DbPool::run() /
// DbPool::offload() (or the awaitable query functions), which hop to the pool's own small thread
// pool and resume on the caller's executor. The *_sync functions and DbPool::with_connection()
// block the calling thread and are meant for start-up and tests.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvik/server/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace norvik::server {

using AccountId = std::uint32_t;
using Bytes32 = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

// Account numbers are drawn below this bound and written as nine digits with leading zeros.
inline constexpr AccountId account_id_limit = 1'000'000'000;
inline constexpr std::uint64_t session_lifetime_secs = 43'200;
inline constexpr std::uint64_t access_token_lifetime_secs = 300;
inline constexpr int account_id_attempts = 32;
inline constexpr std::string_view session_client_kind = "agent";

// --- Random identifiers and digests ------------------------------------------------------------

// 32 bytes from the system's cryptographically secure generator (libsodium).
Bytes32 random_token();
// Uniform over 0 to 999,999,999, from the same generator.
AccountId random_account_id();

Bytes32 sha256(ByteView data);
std::array<std::uint8_t, 48> sha384(std::string_view data);

// The agent id form of an account: exactly nine decimal digits with leading zeros (42 ->
// "000000042").
std::string agent_id_text(AccountId account);

// An account number in decimal text: an optional single "+", then digits only, at most
// 4,294,967,295. Anything else (spaces, signs, empty text, overflow) is none.
std::optional<AccountId> parse_account_number(std::string_view text);

// --- Connections and statements ----------------------------------------------------------------

// "error returned from database: (code: N) <SQLite's message>"
Error sql_error(sqlite3* db, int code);

class Statement;

// One SQLite connection of the pool, with its cache of prepared statements. Used by one thread
// at a time (whoever holds its lease).
class DbConn {
  public:
    ~DbConn();
    DbConn(const DbConn&) = delete;
    DbConn& operator=(const DbConn&) = delete;

    // Opens a read-write connection (creating the file when missing) with foreign keys on and
    // the busy time-out, and reads the schema once so that a file that is not a database fails
    // here rather than at first use.
    static Result<std::unique_ptr<DbConn>> open(const std::filesystem::path& path,
                                                std::chrono::milliseconds busy_timeout,
                                                std::size_t statement_cache_size);

    sqlite3* handle() const { return db_; }

    // A prepared statement with positional parameters, taken from the connection's cache when
    // it has been prepared before.
    Result<Statement> prepare(std::string_view sql);
    // Prepares, runs to completion and returns the number of rows changed.
    Result<int> execute(std::string_view sql);
    // Runs a text of several statements (migrations only; no parameters).
    Result<void> execute_script(std::string_view sql);

    bool in_transaction() const;
    std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

  private:
    struct Cache;
    friend class Statement;
    friend class PoolCore;

    DbConn(sqlite3* db, std::size_t cache_size);
    void give_back(sqlite3_stmt* stmt, bool cached);

    sqlite3* db_;
    std::unique_ptr<Cache> cache_;
    std::chrono::steady_clock::time_point opened_at_;
    std::chrono::steady_clock::time_point idle_since_;
};

// A prepared statement borrowed from a connection; reset and returned to the cache when dropped.
// A failed bind is remembered and reported by the next step()/execute().
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, ByteView blob);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind_null(int index);

    // true when a row is ready to be read, false when the statement is done.
    Result<bool> step();
    // Runs to completion; the number of rows changed.
    Result<int> execute();

    bool column_is_null(int index) const;
    std::int64_t column_int64(int index) const;
    std::optional<std::string> column_text(int index) const;  // none for NULL
    std::vector<std::uint8_t> column_blob(int index) const;

  private:
    friend class DbConn;
    Statement(DbConn* conn, sqlite3_stmt* stmt, bool cached)
        : conn_(conn), stmt_(stmt), cached_(cached) {}
    void note(int rc);

    DbConn* conn_;
    sqlite3_stmt* stmt_;
    bool cached_;
    int bind_error_ = 0;
};

// A transaction on one connection; rolled back when dropped while still open.
class Transaction {
  public:
    // "BEGIN IMMEDIATE": the write lock is taken at the start, so two writers never deadlock
    // on a lock upgrade.
    static Result<Transaction> begin(DbConn& conn);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

  private:
    explicit Transaction(DbConn* conn) : conn_(conn) {}
    DbConn* conn_;
};

// --- The pool ----------------------------------------------------------------------------------

struct DbOptions {
    std::size_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds slow_acquire_threshold{2'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds busy_timeout{5'000};
    std::size_t statement_cache_size = 100;
    std::size_t threads = 4;  // the blocking-work thread pool
};

class PoolCore;

// A pooled connection; goes back to the pool when dropped.
class DbLease {
  public:
    DbLease(std::shared_ptr<PoolCore> core, std::unique_ptr<DbConn> conn);
    DbLease(DbLease&&) noexcept = default;
    DbLease& operator=(DbLease&&) = delete;
    ~DbLease();

    DbConn& conn() { return *conn_; }
    DbConn* operator->() { return conn_.get(); }

  private:
    std::shared_ptr<PoolCore> core_;
    std::unique_ptr<DbConn> conn_;
};

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};
}  // namespace detail

// At most max_connections connections, opened on demand. Waiting callers are served in arrival
// order and give up after acquire_timeout; idle connections are closed after idle_timeout and
// every connection is retired after max_lifetime; an idle connection is checked before reuse.
class DbPool {
  public:
    // Opens the pool and establishes its first connection (returned to the pool at once), so
    // that a path that cannot be opened fails here.
    static Result<std::shared_ptr<DbPool>> open(std::filesystem::path path, DbOptions options = {});
    ~DbPool();
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const DbOptions& options() const { return options_; }

    // Blocks up to acquire_timeout; "pool timed out while waiting for an open connection".
    Result<DbLease> acquire();

    // Runs f(DbConn&) with a pooled connection on the calling thread. f returns a Result<T>;
    // a failed acquisition is returned in its place.
    template <class F>
    auto with_connection(F&& f) -> std::invoke_result_t<F&, DbConn&> {
        using R = std::invoke_result_t<F&, DbConn&>;
        static_assert(detail::is_result<R>::value, "the function must return a Result<T>");
        auto lease = acquire();
        if (!lease)
            return R(std::unexpect, std::move(lease.error()));
        return f(lease->conn());
    }

    // Runs f() on the database thread pool and resumes on the caller's executor. f returns a
    // Result<T>; an exception thrown by f becomes its error.
    //
    // f must be trivially copyable: capture by reference (`[&]`, the coroutine's locals outlive
    // the call) or plain values. g++ 12 relocates class temporaries made inside a co_await
    // expression bit by bit, which breaks a closure holding e.g. a std::string by value.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> offload(F f) {
        using R = std::invoke_result_t<F&>;
        static_assert(detail::is_result<R>::value, "the function must return a Result<T>");
        static_assert(std::is_trivially_copyable_v<F>,
                      "capture by reference or plain values (see above)");
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
            [&threads = threads_, f](auto handler) mutable {
                auto work = boost::asio::make_work_guard(handler);
                boost::asio::post(
                    threads, [f, handler = std::move(handler), work = std::move(work)]() mutable {
                        R result = call_guarded<R>(f);
                        auto resume_on = work.get_executor();
                        boost::asio::post(resume_on, [handler = std::move(handler),
                                                      result = std::move(result)]() mutable {
                            std::move(handler)(std::move(result));
                        });
                    });
            },
            boost::asio::use_awaitable);
    }

    // Runs f(DbConn&) with a pooled connection on the database thread pool; the same rule for
    // f as for offload().
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&, DbConn&>> run(F f) {
        return offload([this, f]() mutable { return with_connection(f); });
    }

    // For tests and diagnostics.
    std::size_t open_connections() const;
    std::size_t idle_connections() const;

  private:
    DbPool(std::filesystem::path path, DbOptions options);

    template <class R, class F>
    static R call_guarded(F& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            return R(std::unexpect, Error(e.what()));
        } catch (...) {
            return R(std::unexpect, Error("unknown exception in database work"));
        }
    }

    std::filesystem::path path_;
    DbOptions options_;
    std::shared_ptr<PoolCore> core_;
    std::jthread reaper_;
    // Destroyed first, while everything its work uses still lives. It starts no threads of its
    // own: `workers_` run it, so that a thread that cannot be started is an error of open()
    // rather than a pool that waits for it for ever.
    boost::asio::thread_pool threads_{0};
    std::vector<std::thread> workers_;
};

// --- Schema and opening ------------------------------------------------------------------------

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;  // exactly as embedded, CR LF line ends
};

// The embedded migration set, in version order.
std::span<const Migration> embedded_migrations();
// Name of the runner's bookkeeping table.
inline constexpr std::string_view migrations_table = "_norvik_migrations";

// Brings the schema up to date; errors carry the runner's texts ("migration 1 was previously
// applied but has been modified", ...).
Result<void> run_migrations(DbPool& pool,
                            std::span<const Migration> migrations = embedded_migrations());

// Deletes the sessions and tokens whose expiry is not after `now`: such rows are refused by
// every lookup already.
Result<void> purge_expired(DbPool& pool, std::uint64_t now);

// Error contexts of the two opening steps; success passes through untouched.
Result<void> create_dir_context(Result<void> outcome, const std::filesystem::path& dir);
template <class T>
Result<T> open_database_context(Result<T> outcome, const std::filesystem::path& path) {
    if (outcome)
        return outcome;
    return std::unexpected(
        std::move(outcome.error()).context("cannot open database " + path.string()));
}

// Creates the parent directory ("cannot create <dir>"), opens the pool ("cannot open database
// <path>"), migrates ("database migration failed") and purges expired sessions and tokens.
Result<std::shared_ptr<DbPool>> open_database(const std::filesystem::path& path,
                                              DbOptions options = {});

// --- Queries -----------------------------------------------------------------------------------
// Each statement takes a pooled connection of its own; no transaction spans more than one
// statement except the registration attempt. `now` is Unix seconds.

// The account's display name; the empty text when there is no row or the name is NULL.
Result<std::string> display_name_of_sync(DbPool& pool, AccountId account);
// The account bound to a 32-byte endpoint key, or none.
Result<std::optional<AccountId>> account_for_key_sync(DbPool& pool, ByteView key);

// A 300-second access token for the service `name` of the account written in `account_text`;
// none when the text is not an account number or the insert fails (nothing is logged).
std::optional<Bytes32> issue_access_token_sync(DbPool& pool, std::string_view account_text,
                                               std::string_view name, std::uint64_t now);

struct TokenCheck {
    bool ok = false;
    std::uint64_t expires_at = 0;  // 0 unless ok
};
// Whether `token` is a live access token of that account and service name. Bad account text,
// no row, a database error and an expiry not after `now` all answer {false, 0}.
TokenCheck check_access_token_sync(DbPool& pool, std::string_view account_text,
                                   std::string_view name, ByteView token, std::uint64_t now);

// Creates an account for a new key and binds the key, in one transaction per attempt; a taken
// account number is drawn again, up to 32 times ("could not allocate a unique account id"). A
// key bound by a concurrent registration yields that registration's account.
Result<AccountId> register_account_for_key_sync(
    DbPool& pool, ByteView key, std::uint64_t now,
    const std::function<AccountId()>& draw_account_id = random_account_id);

struct IssuedSession {
    AccountId account = 0;
    Bytes32 token{};  // a secret: log it as log::redacted(token.size())
    std::uint64_t expires_at = 0;
    std::string display_name;
};
// Stores a non-blank offered display name (trimmed; a failure is logged at WARN and ignored),
// reads the display name back (empty on failure), and stores a new session of 43,200 seconds
// holding only the SHA-256 of its token. Fails only when the session cannot be stored.
Result<IssuedSession> issue_session_sync(DbPool& pool, AccountId account,
                                         std::optional<std::string_view> display_name,
                                         std::uint64_t now);

// The account of a session token that is stored, not revoked, and expires after `now`; none
// otherwise. Used by the session login and the data-connection login.
Result<std::optional<AccountId>> live_session_account_sync(DbPool& pool, ByteView token,
                                                           std::uint64_t now);

// Awaitable forms: run on the pool's threads, read the clock there, resume on the caller's
// executor.
boost::asio::awaitable<Result<std::string>> display_name_of(DbPool& pool, AccountId account);
boost::asio::awaitable<Result<std::optional<AccountId>>> account_for_key(DbPool& pool, Bytes32 key);
boost::asio::awaitable<std::optional<Bytes32>> issue_access_token(DbPool& pool,
                                                                  std::string account_text,
                                                                  std::string name);
boost::asio::awaitable<TokenCheck> check_access_token(DbPool& pool, std::string account_text,
                                                      std::string name,
                                                      std::vector<std::uint8_t> token);
boost::asio::awaitable<Result<AccountId>> register_account_for_key(DbPool& pool, Bytes32 key);
boost::asio::awaitable<Result<IssuedSession>> issue_session(
    DbPool& pool, AccountId account, std::optional<std::string> display_name);
boost::asio::awaitable<Result<std::optional<AccountId>>> live_session_account(
    DbPool& pool, std::vector<std::uint8_t> token);

}  // namespace norvik::server

// Opening, migrating and querying the account store.
#include "norvik/server/store/db.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "norvik/server/core/log.hpp"
#include "norvik/server/core/state.hpp"

namespace norvik::server {
namespace {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) std::abort();  // no secure random source: nothing can go on
        return true;
    }();
    (void)ready;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
    std::array<std::uint8_t, N> out{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 || length != N) {
        std::abort();  // a built-in digest of OpenSSL does not fail
    }
    return out;
}

std::int64_t as_i64(std::uint64_t value) {
    return static_cast<std::int64_t>(value);
}

// The code points of Unicode's White_Space property.
constexpr char32_t unicode_spaces[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_unicode_space(char32_t c) {
    return std::ranges::find(unicode_spaces, c) != std::end(unicode_spaces);
}

// Decodes the code point of `n` bytes at `p` (no validation beyond the lead byte's length).
char32_t decode(const unsigned char* p, std::size_t n) {
    if (n == 1) return p[0];
    char32_t c = p[0] & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i)
        c = (c << 6) | (p[i] & 0x3F);
    return c;
}

std::size_t lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

// The text without Unicode white space at either end; bytes that are not valid UTF-8 count as
// text.
std::string_view trim_unicode(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        std::size_t n = lead_length(p[begin]);
        if (n == 0 || begin + n > end || !is_unicode_space(decode(p + begin, n))) break;
        begin += n;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (p[start] & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t n = lead_length(p[start]);
        if (n != end - start || !is_unicode_space(decode(p + start, n))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

Error os_error(const std::error_code& ec) {
    return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

template <class T>
std::unexpected<Error> pass(Result<T>& r) {
    return std::unexpected(std::move(r.error()));
}

// --- Migration runner --------------------------------------------------------------------------

Error executing(const Error& cause) {
    return Error("while executing migrations: " + cause.to_string());
}

struct Applied {
    std::int64_t version;
    std::vector<std::uint8_t> checksum;
};

Result<void> apply(DbConn& conn, const Migration& migration) {
    auto start = std::chrono::steady_clock::now();
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(executing(tx.error()));
    if (auto r = conn.execute_script(migration.sql); !r) {
        return fail(fmt::format("while executing migration {}: {}", migration.version,
                                r.error().to_string()));
    }
    auto checksum = sha384(migration.sql);
    {
        auto insert = conn.prepare(
            "INSERT INTO _norvik_migrations (version, description, success, checksum, "
            "execution_time) VALUES (?, ?, TRUE, ?, -1)");
        if (!insert) return std::unexpected(executing(insert.error()));
        insert->bind(1, migration.version).bind(2, migration.description).bind(3, checksum);
        if (auto r = insert->execute(); !r) return std::unexpected(executing(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(executing(r.error()));
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    auto update =
        conn.prepare("UPDATE _norvik_migrations SET execution_time = ? WHERE version = ?");
    if (!update) return std::unexpected(executing(update.error()));
    update->bind(1, static_cast<std::int64_t>(elapsed.count())).bind(2, migration.version);
    if (auto r = update->execute(); !r) return std::unexpected(executing(r.error()));
    return {};
}

Result<void> migrate(DbConn& conn, std::span<const Migration> embedded) {
    if (auto r = conn.execute("CREATE TABLE IF NOT EXISTS _norvik_migrations (\n"
                              "    version BIGINT PRIMARY KEY,\n"
                              "    description TEXT NOT NULL,\n"
                              "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
                              "    success BOOLEAN NOT NULL,\n"
                              "    checksum BLOB NOT NULL,\n"
                              "    execution_time BIGINT NOT NULL\n"
                              ")");
        !r) {
        return std::unexpected(executing(r.error()));
    }
    {
        auto dirty = conn.prepare(
            "SELECT version FROM _norvik_migrations WHERE success = false ORDER BY version "
            "LIMIT 1");
        if (!dirty) return std::unexpected(executing(dirty.error()));
        auto row = dirty->step();
        if (!row) return std::unexpected(executing(row.error()));
        if (*row) {
            return fail(
                fmt::format("migration {} is partially applied; fix and remove row from `{}` table",
                            dirty->column_int64(0), migrations_table));
        }
    }
    std::vector<Applied> applied;
    {
        auto list =
            conn.prepare("SELECT version, checksum FROM _norvik_migrations ORDER BY version");
        if (!list) return std::unexpected(executing(list.error()));
        for (;;) {
            auto row = list->step();
            if (!row) return std::unexpected(executing(row.error()));
            if (!*row) break;
            applied.push_back({list->column_int64(0), list->column_blob(1)});
        }
    }
    std::vector<Migration> ordered(embedded.begin(), embedded.end());
    std::ranges::sort(ordered, {}, &Migration::version);
    for (const auto& done : applied) {
        if (std::ranges::find(ordered, done.version, &Migration::version) == ordered.end()) {
            return fail(fmt::format(
                "migration {} was previously applied but is missing in the resolved migrations",
                done.version));
        }
    }
    for (const auto& migration : ordered) {
        auto done = std::ranges::find(applied, migration.version, &Applied::version);
        if (done != applied.end()) {
            auto checksum = sha384(migration.sql);
            if (!std::ranges::equal(done->checksum, checksum)) {
                return fail(fmt::format("migration {} was previously applied but has been modified",
                                        migration.version));
            }
            continue;
        }
        if (auto r = apply(conn, migration); !r) return r;
    }
    return {};
}

Result<int> run_one(DbPool& pool, std::string_view sql,
                    const std::function<void(Statement&)>& bind) {
    return pool.with_connection([&](DbConn& conn) -> Result<int> {
        auto stmt = conn.prepare(sql);
        if (!stmt) return pass(stmt);
        bind(*stmt);
        return stmt->execute();
    });
}

}  // namespace

// --- Random identifiers and digests ------------------------------------------------------------

Bytes32 random_token() {
    ensure_sodium();
    Bytes32 token;
    randombytes_buf(token.data(), token.size());
    return token;
}

AccountId random_account_id() {
    ensure_sodium();
    return randombytes_uniform(account_id_limit);
}

Bytes32 sha256(ByteView data) {
    return digest<32>(EVP_sha256(), data.data(), data.size());
}

std::array<std::uint8_t, 48> sha384(std::string_view data) {
    return digest<48>(EVP_sha384(), data.data(), data.size());
}

std::string agent_id_text(AccountId account) {
    return fmt::format("{:09}", account);
}

std::optional<AccountId> parse_account_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    AccountId value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// --- Schema and opening ------------------------------------------------------------------------

Result<void> run_migrations(DbPool& pool, std::span<const Migration> migrations) {
    auto lease = pool.acquire();
    if (!lease) return std::unexpected(executing(lease.error()));
    return migrate(lease->conn(), migrations);
}

Result<void> purge_expired(DbPool& pool, std::uint64_t now) {
    auto bind_now = [now](Statement& s) { s.bind(1, as_i64(now)); };
    if (auto r = run_one(pool, "DELETE FROM sessions WHERE expires_at <= ?", bind_now); !r) {
        return pass(r);
    }
    if (auto r = run_one(pool, "DELETE FROM tokens WHERE expires_at <= ?", bind_now); !r) {
        return pass(r);
    }
    return {};
}

Result<void> create_dir_context(Result<void> outcome, const std::filesystem::path& dir) {
    if (outcome) return outcome;
    return std::unexpected(std::move(outcome.error()).context("cannot create " + dir.string()));
}

Result<std::shared_ptr<DbPool>> open_database(const std::filesystem::path& path,
                                              DbOptions options) {
    if (auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        Result<void> created;
        if (ec) created = std::unexpected(os_error(ec));
        if (auto r = create_dir_context(std::move(created), parent); !r) return pass(r);
    }
    auto pool = open_database_context(DbPool::open(path, options), path);
    if (!pool) return pool;
    if (auto r = run_migrations(**pool); !r) {
        return std::unexpected(std::move(r.error()).context("database migration failed"));
    }
    if (auto r = purge_expired(**pool, unix_now()); !r) return pass(r);
    return pool;
}

// --- Queries -----------------------------------------------------------------------------------

Result<std::string> display_name_of_sync(DbPool& pool, AccountId account) {
    return pool.with_connection([&](DbConn& conn) -> Result<std::string> {
        auto stmt = conn.prepare("SELECT display_name FROM accounts WHERE account_id = ?");
        if (!stmt) return pass(stmt);
        stmt->bind(1, std::int64_t{account});
        auto row = stmt->step();
        if (!row) return pass(row);
        if (!*row) return std::string();
        return stmt->column_text(0).value_or(std::string());
    });
}

Result<std::optional<AccountId>> account_for_key_sync(DbPool& pool, ByteView key) {
    return pool.with_connection([&](DbConn& conn) -> Result<std::optional<AccountId>> {
        auto stmt = conn.prepare("SELECT account_id FROM account_keys WHERE endpoint_id = ?");
        if (!stmt) return pass(stmt);
        stmt->bind(1, key);
        auto row = stmt->step();
        if (!row) return pass(row);
        if (!*row) return std::optional<AccountId>();
        return static_cast<AccountId>(stmt->column_int64(0));
    });
}

std::optional<Bytes32> issue_access_token_sync(DbPool& pool, std::string_view account_text,
                                               std::string_view name, std::uint64_t now) {
    auto account = parse_account_number(account_text);
    if (!account) return std::nullopt;
    auto token = random_token();
    auto hash = sha256(token);
    auto inserted = run_one(pool,
                            "INSERT INTO tokens(token_hash, account_id, name, created_at, "
                            "expires_at)\n"
                            "         VALUES(?, ?, ?, ?, ?)",
                            [&](Statement& s) {
                                s.bind(1, hash)
                                    .bind(2, std::int64_t{*account})
                                    .bind(3, name)
                                    .bind(4, as_i64(now))
                                    .bind(5, as_i64(now + access_token_lifetime_secs));
                            });
    if (!inserted) return std::nullopt;
    return token;
}

TokenCheck check_access_token_sync(DbPool& pool, std::string_view account_text,
                                   std::string_view name, ByteView token, std::uint64_t now) {
    auto account = parse_account_number(account_text);
    if (!account) return {};
    auto hash = sha256(token);
    auto expiry = pool.with_connection([&](DbConn& conn) -> Result<std::optional<std::int64_t>> {
        auto stmt = conn.prepare(
            "SELECT expires_at FROM tokens WHERE token_hash = ? AND account_id = ? AND name = ?");
        if (!stmt) return pass(stmt);
        stmt->bind(1, hash).bind(2, std::int64_t{*account}).bind(3, name);
        auto row = stmt->step();
        if (!row) return pass(row);
        if (!*row) return std::optional<std::int64_t>();
        return stmt->column_int64(0);
    });
    if (!expiry || !*expiry || **expiry <= as_i64(now)) return {};
    return {true, static_cast<std::uint64_t>(**expiry)};
}

Result<AccountId> register_account_for_key_sync(DbPool& pool, ByteView key, std::uint64_t now,
                                                const std::function<AccountId()>& draw) {
    auto bound = account_for_key_sync(pool, key);
    if (!bound) return pass(bound);
    if (*bound) {
        auto touched =
            run_one(pool, "UPDATE accounts SET last_login = ? WHERE account_id = ?",
                    [&](Statement& s) { s.bind(1, as_i64(now)).bind(2, std::int64_t{**bound}); });
        if (!touched) return pass(touched);
        return **bound;
    }
    enum class Attempt { number_taken, key_bound, key_taken };
    for (int i = 0; i < account_id_attempts; ++i) {
        const AccountId candidate = draw();
        auto attempt = pool.with_connection([&](DbConn& conn) -> Result<Attempt> {
            auto tx = Transaction::begin(conn);
            if (!tx) return pass(tx);
            {
                auto account = conn.prepare(
                    "INSERT INTO accounts(account_id, status, created_at) VALUES(?, 'active', ?)\n"
                    "             ON CONFLICT(account_id) DO NOTHING");
                if (!account) return pass(account);
                account->bind(1, std::int64_t{candidate}).bind(2, as_i64(now));
                auto rows = account->execute();
                if (!rows) return pass(rows);
                if (*rows == 0) return Attempt::number_taken;  // rolled back as tx drops
            }
            {
                auto binding = conn.prepare(
                    "INSERT INTO account_keys(endpoint_id, account_id, created_at) VALUES(?, ?, "
                    "?)\n"
                    "             ON CONFLICT(endpoint_id) DO NOTHING");
                if (!binding) return pass(binding);
                binding->bind(1, key).bind(2, std::int64_t{candidate}).bind(3, as_i64(now));
                auto rows = binding->execute();
                if (!rows) return pass(rows);
                if (*rows == 1) {
                    if (auto r = tx->commit(); !r) return pass(r);
                    return Attempt::key_bound;
                }
            }
            if (auto r = tx->rollback(); !r) return pass(r);
            return Attempt::key_taken;
        });
        if (!attempt) return pass(attempt);
        switch (*attempt) {
            case Attempt::number_taken:
                continue;
            case Attempt::key_bound:
                return candidate;
            case Attempt::key_taken: {
                auto winner = account_for_key_sync(pool, key);
                if (!winner) return pass(winner);
                if (*winner) return **winner;
                return fail("account key race without a winner");
            }
        }
    }
    return fail("could not allocate a unique account id");
}

Result<IssuedSession> issue_session_sync(DbPool& pool, AccountId account,
                                         std::optional<std::string_view> display_name,
                                         std::uint64_t now) {
    if (display_name) {
        auto name = trim_unicode(*display_name);
        if (!name.empty()) {
            auto stored =
                run_one(pool, "UPDATE accounts SET display_name = ? WHERE account_id = ?",
                        [&](Statement& s) { s.bind(1, name).bind(2, std::int64_t{account}); });
            if (!stored) {
                log::warn("norvik_server::control",
                          "cannot store display name: " + stored.error().to_string());
            }
        }
    }
    IssuedSession session;
    session.account = account;
    session.display_name = display_name_of_sync(pool, account).value_or(std::string());
    session.token = random_token();
    session.expires_at = now + session_lifetime_secs;
    auto hash = sha256(session.token);
    auto inserted = run_one(pool,
                            "INSERT INTO sessions(token_hash, account_id, client_kind, "
                            "created_at, expires_at)\n"
                            "         VALUES(?, ?, ?, ?, ?)",
                            [&](Statement& s) {
                                s.bind(1, hash)
                                    .bind(2, std::int64_t{account})
                                    .bind(3, session_client_kind)
                                    .bind(4, as_i64(now))
                                    .bind(5, as_i64(session.expires_at));
                            });
    if (!inserted) return pass(inserted);
    return session;
}

Result<std::optional<AccountId>> live_session_account_sync(DbPool& pool, ByteView token,
                                                           std::uint64_t now) {
    auto hash = sha256(token);
    return pool.with_connection([&](DbConn& conn) -> Result<std::optional<AccountId>> {
        auto stmt = conn.prepare(
            "SELECT account_id, expires_at FROM sessions WHERE token_hash = ? AND revoked = 0");
        if (!stmt) return pass(stmt);
        stmt->bind(1, hash);
        auto row = stmt->step();
        if (!row) return pass(row);
        if (!*row || static_cast<std::uint64_t>(stmt->column_int64(1)) <= now) {
            return std::optional<AccountId>();
        }
        return static_cast<AccountId>(stmt->column_int64(0));
    });
}

// --- Awaitable forms ---------------------------------------------------------------------------

// The closures capture by reference: the coroutine's parameters outlive the offloaded call.

boost::asio::awaitable<Result<std::string>> display_name_of(DbPool& pool, AccountId account) {
    co_return co_await pool.offload([&] { return display_name_of_sync(pool, account); });
}

boost::asio::awaitable<Result<std::optional<AccountId>>> account_for_key(DbPool& pool,
                                                                         Bytes32 key) {
    co_return co_await pool.offload([&] { return account_for_key_sync(pool, key); });
}

boost::asio::awaitable<std::optional<Bytes32>> issue_access_token(DbPool& pool,
                                                                  std::string account_text,
                                                                  std::string name) {
    auto r = co_await pool.offload([&]() -> Result<std::optional<Bytes32>> {
        return issue_access_token_sync(pool, account_text, name, unix_now());
    });
    co_return r ? *r : std::nullopt;
}

boost::asio::awaitable<TokenCheck> check_access_token(DbPool& pool, std::string account_text,
                                                      std::string name,
                                                      std::vector<std::uint8_t> token) {
    auto r = co_await pool.offload([&]() -> Result<TokenCheck> {
        return check_access_token_sync(pool, account_text, name, token, unix_now());
    });
    co_return r ? *r : TokenCheck{};
}

boost::asio::awaitable<Result<AccountId>> register_account_for_key(DbPool& pool, Bytes32 key) {
    co_return co_await pool.offload(
        [&] { return register_account_for_key_sync(pool, key, unix_now()); });
}

boost::asio::awaitable<Result<IssuedSession>> issue_session(
    DbPool& pool, AccountId account, std::optional<std::string> display_name) {
    co_return co_await pool.offload([&] {
        std::optional<std::string_view> name;
        if (display_name) name = *display_name;
        return issue_session_sync(pool, account, name, unix_now());
    });
}

boost::asio::awaitable<Result<std::optional<AccountId>>> live_session_account(
    DbPool& pool, std::vector<std::uint8_t> token) {
    co_return co_await pool.offload(
        [&] { return live_session_account_sync(pool, token, unix_now()); });
}

}  // namespace norvik::server

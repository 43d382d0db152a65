// SQLite connections, prepared statements, transactions and the connection pool of the account
// store.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <system_error>

#include <sqlite3.h>

#include "norvik/server/core/log.hpp"
#include "norvik/server/store/db.hpp"

namespace norvik::server {

namespace {
constexpr std::string_view log_target = "norvik_server::db";
using steady = std::chrono::steady_clock;
}  // namespace

Error sql_error(sqlite3* db, int code) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error(fmt::format("error returned from database: (code: {}) {}", code, text));
}

// --- DbConn ------------------------------------------------------------------------------------

struct DbConn::Cache {
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool in_use;
    };
    std::size_t capacity;
    std::list<Entry> lru;  // most recently used first
    std::map<std::string, std::list<Entry>::iterator, std::less<>> by_sql;
};

DbConn::DbConn(sqlite3* db, std::size_t cache_size)
    : db_(db),
      cache_(std::make_unique<Cache>(Cache{cache_size, {}, {}})),
      opened_at_(steady::now()),
      idle_since_(opened_at_) {}

DbConn::~DbConn() {
    for (auto& entry : cache_->lru)
        sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
}

Result<std::unique_ptr<DbConn>> DbConn::open(const std::filesystem::path& path,
                                             std::chrono::milliseconds busy_timeout,
                                             std::size_t statement_cache_size) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error error = sql_error(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
    std::unique_ptr<DbConn> conn(new DbConn(db, statement_cache_size));
    if (auto r = conn->execute_script("PRAGMA foreign_keys = ON"); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // Reads the file header: a file that is not a database is refused now.
    if (auto r = conn->execute_script("PRAGMA schema_version"); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return conn;
}

Result<Statement> DbConn::prepare(std::string_view sql) {
    auto& cache = *cache_;
    if (auto found = cache.by_sql.find(sql); found != cache.by_sql.end()) {
        auto entry = found->second;
        if (!entry->in_use) {
            entry->in_use = true;
            cache.lru.splice(cache.lru.begin(), cache.lru, entry);
            return Statement(this, entry->stmt, true);
        }
    }
    bool cacheable = !cache.by_sql.contains(sql) && cache.capacity > 0;
    if (cacheable && cache.lru.size() >= cache.capacity) {
        auto victim = std::find_if(cache.lru.rbegin(), cache.lru.rend(),
                                   [](const Cache::Entry& e) { return !e.in_use; });
        if (victim == cache.lru.rend()) {
            cacheable = false;
        } else {
            sqlite3_finalize(victim->stmt);
            cache.by_sql.erase(victim->sql);
            cache.lru.erase(std::next(victim).base());
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(sql_error(db_, rc));
    if (stmt == nullptr)
        return fail("empty SQL statement");
    if (cacheable) {
        cache.lru.push_front(Cache::Entry{std::string(sql), stmt, true});
        cache.by_sql.emplace(cache.lru.front().sql, cache.lru.begin());
    }
    return Statement(this, stmt, cacheable);
}

void DbConn::give_back(sqlite3_stmt* stmt, bool cached) {
    if (!cached) {
        sqlite3_finalize(stmt);
        return;
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    for (auto& entry : cache_->lru) {
        if (entry.stmt == stmt) {
            entry.in_use = false;
            break;
        }
    }
}

Result<int> DbConn::execute(std::string_view sql) {
    auto stmt = prepare(sql);
    if (!stmt)
        return std::unexpected(std::move(stmt.error()));
    return stmt->execute();
}

Result<void> DbConn::execute_script(std::string_view sql) {
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(sql_error(db_, rc));
    return {};
}

bool DbConn::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

// --- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_),
      bind_error_(other.bind_error_) {}

Statement::~Statement() {
    if (stmt_ != nullptr)
        conn_->give_back(stmt_, cached_);
}

void Statement::note(int rc) {
    if (rc != SQLITE_OK && bind_error_ == 0)
        bind_error_ = rc;
}

Statement& Statement::bind(int index, std::int64_t value) {
    note(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* data = blob.empty() ? &empty : blob.data();
    note(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    note(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_null(int index) {
    note(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_ != 0)
        return std::unexpected(sql_error(conn_->handle(), bind_error_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(sql_error(conn_->handle(), rc));
}

Result<int> Statement::execute() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            break;
    }
    return sqlite3_changes(conn_->handle());
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

std::optional<std::string> Statement::column_text(int index) const {
    if (column_is_null(index))
        return std::nullopt;
    const auto* text = sqlite3_column_text(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::vector<std::uint8_t> Statement::column_blob(int index) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr)
        return {};
    return std::vector<std::uint8_t>(data, data + size);
}

// --- Transaction -------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(DbConn& conn) {
    if (auto r = conn.execute("BEGIN IMMEDIATE"); !r)
        return std::unexpected(std::move(r.error()));
    return Transaction(&conn);
}

Transaction::~Transaction() {
    if (conn_ != nullptr && conn_->in_transaction())
        (void)conn_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
    if (conn_ == nullptr)
        return fail("transaction already finished");
    if (auto r = conn_->execute("COMMIT"); !r)
        return std::unexpected(std::move(r.error()));
    conn_ = nullptr;
    return {};
}

Result<void> Transaction::rollback() {
    if (conn_ == nullptr)
        return fail("transaction already finished");
    auto r = std::exchange(conn_, nullptr)->execute("ROLLBACK");
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// --- PoolCore ----------------------------------------------------------------------------------

class PoolCore {
  public:
    PoolCore(std::filesystem::path path, DbOptions options)
        : path_(std::move(path)), options_(options) {}

    Result<std::unique_ptr<DbConn>> acquire();
    void release(std::unique_ptr<DbConn> conn);
    void run_reaper(const std::stop_token& stop);

    std::size_t open_count() const {
        std::lock_guard lock(mutex_);
        return open_;
    }
    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

  private:
    bool expired(const DbConn& conn, steady::time_point now) const {
        return now - conn.idle_since_ >= options_.idle_timeout ||
               now - conn.opened_at_ >= options_.max_lifetime;
    }
    static bool healthy(DbConn& conn) {
        return !conn.in_transaction() &&
               sqlite3_exec(conn.handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Takes a connection for the waiter at the front; the lock is held. Connections found stale
    // are moved to `retired` so they are closed outside the lock.
    std::unique_ptr<DbConn> take_idle(std::vector<std::unique_ptr<DbConn>>& retired) {
        auto now = steady::now();
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (!expired(*conn, now) && healthy(*conn))
                return conn;
            retired.push_back(std::move(conn));
            --open_;
        }
        return nullptr;
    }

    std::filesystem::path path_;
    DbOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable_any reaper_wake_;
    std::vector<std::unique_ptr<DbConn>> idle_;  // most recently released last
    std::size_t open_ = 0;                       // idle + leased + being opened
    std::deque<std::uint64_t> waiters_;          // tickets, in arrival order
    std::uint64_t next_ticket_ = 0;
};

Result<std::unique_ptr<DbConn>> PoolCore::acquire() {
    const auto start = steady::now();
    const auto deadline = start + options_.acquire_timeout;
    std::vector<std::unique_ptr<DbConn>> retired;
    std::unique_ptr<DbConn> conn;
    bool open_new = false;
    {
        std::unique_lock lock(mutex_);
        const auto ticket = next_ticket_++;
        waiters_.push_back(ticket);
        for (;;) {
            if (waiters_.front() == ticket) {
                conn = take_idle(retired);
                if (!conn && open_ < options_.max_connections) {
                    ++open_;
                    open_new = true;
                }
                if (conn || open_new) {
                    waiters_.pop_front();
                    break;
                }
            }
            if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) {
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
                ready_.notify_all();
                return fail("pool timed out while waiting for an open connection");
            }
        }
        // The next waiter may be able to go too.
        ready_.notify_all();
    }
    retired.clear();
    if (open_new) {
        auto opened = DbConn::open(path_, options_.busy_timeout, options_.statement_cache_size);
        if (!opened) {
            std::lock_guard lock(mutex_);
            --open_;
            ready_.notify_all();
            return std::unexpected(std::move(opened.error()));
        }
        conn = std::move(*opened);
    }
    auto waited = steady::now() - start;
    if (waited > options_.slow_acquire_threshold) {
        log::warn(log_target, "acquired connection, but time to acquire exceeded slow threshold",
                  "acquired_after_secs", std::chrono::duration<double>(waited).count(),
                  "slow_acquire_threshold_secs",
                  std::chrono::duration<double>(options_.slow_acquire_threshold).count());
    }
    return conn;
}

void PoolCore::release(std::unique_ptr<DbConn> conn) {
    // A connection left inside a transaction is rolled back, or closed if that fails.
    if (conn->in_transaction()) {
        sqlite3_exec(conn->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    auto now = steady::now();
    bool keep = !conn->in_transaction() && now - conn->opened_at_ < options_.max_lifetime;
    std::unique_ptr<DbConn> retired;
    {
        std::lock_guard lock(mutex_);
        if (keep) {
            conn->idle_since_ = now;
            idle_.push_back(std::move(conn));
        } else {
            retired = std::move(conn);
            --open_;
        }
        ready_.notify_all();
    }
}

void PoolCore::run_reaper(const std::stop_token& stop) {
    using namespace std::chrono;
    auto period = std::clamp<steady::duration>(
        std::min(options_.idle_timeout, options_.max_lifetime) / 4, seconds(1), seconds(60));
    std::unique_lock lock(mutex_);
    while (!reaper_wake_.wait_for(lock, stop, period, [] { return false; })) {
        if (stop.stop_requested())
            break;
        std::vector<std::unique_ptr<DbConn>> retired;
        auto now = steady::now();
        std::erase_if(idle_, [&](std::unique_ptr<DbConn>& conn) {
            if (!expired(*conn, now))
                return false;
            retired.push_back(std::move(conn));
            return true;
        });
        open_ -= retired.size();
        if (!retired.empty())
            ready_.notify_all();
        lock.unlock();
        retired.clear();
        lock.lock();
    }
}

// --- DbLease and DbPool ------------------------------------------------------------------------

DbLease::DbLease(std::shared_ptr<PoolCore> core, std::unique_ptr<DbConn> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

DbLease::~DbLease() {
    if (conn_)
        core_->release(std::move(conn_));
}

DbPool::DbPool(std::filesystem::path path, DbOptions options)
    : path_(std::move(path)),
      options_(options),
      core_(std::make_shared<PoolCore>(path_, options_)),
      reaper_([core = core_](const std::stop_token& stop) { core->run_reaper(stop); }) {
    const std::size_t n = std::max<std::size_t>(options_.threads, 1);
    try {
        for (std::size_t i = 0; i < n; ++i)
            workers_.emplace_back([this] { threads_.attach(); });
    } catch (...) {
        threads_.stop();
        for (auto& worker : workers_)
            worker.join();
        throw;
    }
}

DbPool::~DbPool() {
    // Work already handed to the pool finishes before the connections go away.
    threads_.wait();
    for (auto& worker : workers_)
        worker.join();
}

Result<std::shared_ptr<DbPool>> DbPool::open(std::filesystem::path path, DbOptions options) {
    // SQLite would take an empty name for a private temporary database of each connection.
    if (path.empty())
        return fail("the database path is empty");
    std::shared_ptr<DbPool> pool;
    try {
        pool.reset(new DbPool(std::move(path), options));
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the account store's threads: ") + e.what());
    }
    if (auto first = pool->acquire(); !first)
        return std::unexpected(std::move(first.error()));
    return pool;
}

Result<DbLease> DbPool::acquire() {
    auto conn = core_->acquire();
    if (!conn)
        return std::unexpected(std::move(conn.error()));
    return DbLease(core_, std::move(*conn));
}

std::size_t DbPool::open_connections() const {
    return core_->open_count();
}
std::size_t DbPool::idle_connections() const {
    return core_->idle_count();
}

}  // namespace norvik::server

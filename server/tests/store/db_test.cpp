/*
 * Tests the server's SQLite store from opening and migrating the file up to registration,
 * sessions, access tokens and the connection pool. DbTest gives each of its tests a directory of
 * its own; open() brings a database there up to the current schema, and small helpers run SQL
 * through the pool or, for damaged or older databases, straight on the file. Store calls mostly
 * use their _sync forms with the time passed in, so expiry can be checked to the second without
 * waiting. A pool must be dropped before a test reopens the file to see what was really kept.
 */
#include "norvik/server/store/db.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace norvik::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t now = 1'767'139'200;  // a fixed second for the tests' time stamps

// Two lower-case digits per byte, which also fits SQLite's x'..' blob literals; several queries
// below are built that way.
std::string hex(ByteView bytes) {
    std::string out;
    for (auto b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

// Fills a key with one repeated byte, so different arguments give different keys.
Bytes32 key_of(std::uint8_t fill) {
    Bytes32 key;
    key.fill(fill);
    return key;
}

// A temporary directory per test, removed afterwards.
class DbTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               fmt::format("norvik-db-{}-{}-{}", getpid(), info->test_suite_name(), info->name());
        // Process ids are reused, so a run that crashed may have left a directory of the same
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code forms keep the cleanup from throwing. The owner's rights are added back
        // first, since entries of a directory without write permission could not be removed.
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    fs::path db_file() const { return dir_ / "server.sqlite"; }

    // Returns null after recording a failure, and the test itself goes on, so callers check the
    // pointer before using it.
    std::shared_ptr<DbPool> open(DbOptions options = {}) {
        auto pool = open_database(db_file(), options);
        EXPECT_TRUE(pool) << pool.error().to_string();
        return pool ? *pool : nullptr;
    }

    // Runs SQL straight on the file, outside the pool.
    void raw_exec(const std::string& sql) {
        sqlite3* db = nullptr;
        // sqlite3_open creates a missing file, so this helper can also prepare a database that
        // open_database has not seen yet.
        ASSERT_EQ(sqlite3_open(db_file().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        // The text is copied out and the connection closed before the result is asserted, because
        // a failing ASSERT returns at once and would skip the cleanup.
        std::string text = message ? message : "";
        sqlite3_free(message);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << text;
    }

    // Gives the first column of the first row, or -1 if there is no row or the query fails; only a
    // failed query is recorded as a test failure.
    static std::int64_t scalar(DbPool& pool, const std::string& sql) {
        auto r = pool.with_connection([&](DbConn& conn) -> Result<std::int64_t> {
            auto stmt = conn.prepare(sql);
            if (!stmt)
                return std::unexpected(stmt.error());
            auto row = stmt->step();
            if (!row)
                return std::unexpected(row.error());
            return *row ? stmt->column_int64(0) : -1;
        });
        EXPECT_TRUE(r) << sql << ": " << r.error().to_string();
        return r ? *r : -1;
    }

    static std::set<std::string> names(DbPool& pool, const std::string& type) {
        std::set<std::string> out;
        auto r = pool.with_connection([&](DbConn& conn) -> Result<void> {
            auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?");
            if (!stmt)
                return std::unexpected(stmt.error());
            // Parameters are counted from 1, result columns from 0.
            stmt->bind(1, type);
            // step() returns a result around a bool: the loop condition looks at the result, the
            // check inside at whether there was another row.
            while (auto row = stmt->step()) {
                if (!*row)
                    break;
                out.insert(*stmt->column_text(0));
            }
            return {};
        });
        EXPECT_TRUE(r);
        return out;
    }

    static void exec(DbPool& pool, const std::string& sql) {
        auto r = pool.with_connection([&](DbConn& conn) { return conn.execute(sql); });
        ASSERT_TRUE(r) << sql << ": " << r.error().to_string();
    }

    fs::path dir_;
};

// --- Schema and opening ------------------------------------------------------------------------

TEST_F(DbTest, FreshDatabaseGetsSchemaAndOneBookkeepingRowReopeningChangesNothing) {
    // The recorded checksum is the SHA-384 of exactly these bytes, line ends included. Converting
    // the script to bare line feeds would change the checksum, and databases migrated earlier
    // would be refused as modified.
    const auto& init = embedded_migrations()[0];
    EXPECT_TRUE(
        init.sql.starts_with("-- Accounts, keys, sessions and data-plane access tokens.\r\n"
                             "--\r\n"));
    EXPECT_TRUE(init.sql.ends_with(";\r\n"));
    for (std::size_t i = init.sql.find('\n'); i != std::string_view::npos;
         i = init.sql.find('\n', i + 1)) {
        ASSERT_EQ(init.sql[i - 1], '\r') << "bare line feed at " << i;
    }

    // Parent directories that do not exist are created whole.
    auto path = dir_ / "a" / "b" / "server.sqlite";
    auto pool = open_database(path);
    ASSERT_TRUE(pool) << pool.error().to_string();
    EXPECT_TRUE(fs::exists(path));
    auto tables = names(**pool, "table");
    for (auto t : {"accounts", "account_keys", "sessions", "tokens", "_norvik_migrations"}) {
        EXPECT_TRUE(tables.contains(t)) << t;
    }
    auto indexes = names(**pool, "index");
    EXPECT_TRUE(indexes.contains("sessions_account"));
    EXPECT_TRUE(indexes.contains("tokens_expiry"));

    // Packs the row into one text so that two openings can be compared with a single equality. The
    // install time and duration are part of it, so a row written anew would most likely differ.
    const std::string bookkeeping =
        "SELECT count(*), min(version) || ' ' || min(description) || ' ' || min(success) || ' ' "
        "|| length(min(checksum)) || ' ' || min(execution_time) || ' ' || min(installed_on) "
        "FROM _norvik_migrations";
    auto read_bookkeeping = [&](DbPool& p) {
        auto r = p.with_connection([&](DbConn& conn) -> Result<std::string> {
            auto stmt = conn.prepare(bookkeeping);
            if (!stmt)
                return std::unexpected(stmt.error());
            if (auto row = stmt->step(); !row)
                return std::unexpected(row.error());
            // In SQL, joining with NULL gives NULL, as would happen with an empty table, hence the
            // fallback.
            return fmt::format("{} {}", stmt->column_int64(0), stmt->column_text(1).value_or(""));
        });
        EXPECT_TRUE(r);
        return r.value_or("");
    };
    auto first = read_bookkeeping(**pool);
    // Reads as one row, version 1, description "init", success 1 and a checksum of 48 bytes, the
    // size of SHA-384. What follows varies between runs and is left out.
    EXPECT_TRUE(first.starts_with("1 1 init 1 48 ")) << first;
    EXPECT_EQ(scalar(**pool, "SELECT count(*) FROM _norvik_migrations WHERE checksum = x'" +
                                 hex(sha384(init.sql)) + "' AND execution_time >= 0"),
              1);
    // The arrow reaches the shared_ptr inside the result, so this gives up the test's hold on the
    // pool rather than calling something on the pool.
    pool->reset();

    auto again = open_database(path);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(read_bookkeeping(**again), first);  // the same single row, untouched
}

TEST_F(DbTest, PreMigrationDatabaseKeepsItsRowsAndIsRecordedAsMigrated) {
    // The four tables exist but the bookkeeping table does not, so migration 1 runs over tables
    // that are already there. It must neither fail on them nor replace them: account 7 has to keep
    // its name.
    raw_exec(
        "CREATE TABLE accounts (account_id INTEGER PRIMARY KEY, display_name TEXT, status TEXT "
        "NOT NULL DEFAULT 'active', created_at INTEGER NOT NULL, last_login INTEGER);"
        "CREATE TABLE account_keys (endpoint_id BLOB PRIMARY KEY, account_id INTEGER NOT NULL "
        "REFERENCES accounts(account_id), label TEXT, created_at INTEGER NOT NULL);"
        "CREATE TABLE sessions (token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL, "
        "client_kind TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, "
        "revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE tokens (token_hash BLOB PRIMARY KEY, account_id INTEGER NOT NULL, name "
        "TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
        "INSERT INTO accounts(account_id, display_name, created_at) VALUES(7, 'old', 1);");
    auto pool = open();
    ASSERT_TRUE(pool);
    EXPECT_EQ(display_name_of_sync(*pool, 7).value_or("?"), "old");
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM _norvik_migrations WHERE version = 1"), 1);
}

TEST_F(DbTest, MigrationRunnerFailuresNameTheirCause) {
    struct Case {
        const char* name;
        const char* setup;  // run on a migrated database; empty: on a new file instead
        const char* before_migrations;
        const char* cause;
    };
    // The first three cases falsify the bookkeeping of a migrated database. In the last, a
    // sessions table with the wrong columns is already present; the script leaves it in place and
    // then fails on a statement that needs account_id.
    const Case cases[] = {
        {"modified", "UPDATE _norvik_migrations SET checksum = x'00'", "",
         "migration 1 was previously applied but has been modified"},
        {"missing",
         "INSERT INTO _norvik_migrations(version, description, success, checksum, "
         "execution_time) VALUES(2, 'later', TRUE, x'00', 0)",
         "", "migration 2 was previously applied but is missing in the resolved migrations"},
        {"partial", "UPDATE _norvik_migrations SET success = FALSE", "",
         "migration 1 is partially applied; fix and remove row from `_norvik_migrations` table"},
        {"failing statement", "", "CREATE TABLE sessions (token_hash BLOB)",
         "while executing migration 1: error returned from database: (code: 1) no such column: "
         "account_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(db_file());
        if (*c.setup) {
            // The returned pool is a temporary and is gone at the end of this statement, before
            // raw_exec changes the file behind it.
            ASSERT_TRUE(open());
            raw_exec(c.setup);
        } else {
            raw_exec(c.before_migrations);
        }
        auto pool = open_database(db_file());
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().message(), "database migration failed");
        ASSERT_EQ(pool.error().causes().size(), 1u);
        // The message is the same for each case, so only the cause tells a maintainer or operator
        // which rule was broken.
        EXPECT_EQ(pool.error().causes()[0], c.cause);
    }
    // The failed migration was rolled back whole: no tables of it, no bookkeeping row.
    auto pool = DbPool::open(db_file());
    // DbPool::open leaves the migrations alone, whereas open_database would run into the same
    // failure again. The file is the one left by the last case. Its bookkeeping table exists but
    // is empty, so creating that table is not undone with the migration.
    ASSERT_TRUE(pool);
    EXPECT_EQ(scalar(**pool, "SELECT count(*) FROM _norvik_migrations"), 0);
    EXPECT_FALSE(names(**pool, "table").contains("accounts"));
}

TEST_F(DbTest, PurgeRemovesRowsExpiringAtOrBeforeNowAndKeepsLaterOnes) {
    auto pool = open();
    ASSERT_TRUE(pool);
    // The sessions below refer to this account, and their foreign key would refuse them without
    // it.
    exec(*pool, "INSERT INTO accounts(account_id, created_at) VALUES(1, 0)");
    // Gives rows expiring at now - 1, now and now + 1, with the hashes 00, 01 and 02 to keep the
    // primary keys distinct. A row expiring exactly at now counts as expired, so only the last
    // survives.
    for (std::int64_t offset : {-1, 0, 1}) {
        auto at = static_cast<std::int64_t>(now) + offset;
        exec(*pool, fmt::format("INSERT INTO sessions VALUES(x'{:02x}', 1, 'agent', 0, {}, 0)",
                                offset + 1, at));
        exec(*pool,
             fmt::format("INSERT INTO tokens VALUES(x'{:02x}', 1, 'svc', 0, {})", offset + 1, at));
    }
    ASSERT_TRUE(purge_expired(*pool, now));
    for (auto table : {"sessions", "tokens"}) {
        EXPECT_EQ(scalar(*pool, fmt::format("SELECT count(*) FROM {}", table)), 1) << table;
        // With one row left, its expiry time shows which one it is.
        EXPECT_EQ(scalar(*pool, fmt::format("SELECT expires_at FROM {}", table)),
                  static_cast<std::int64_t>(now) + 1)
            << table;
    }

    // Opening purges with the real clock: the rows of the fixed past second go, a far one stays.
    exec(*pool, "INSERT INTO sessions VALUES(x'aa', 1, 'agent', 0, 9000000000, 0)");
    pool.reset();
    pool = open();
    ASSERT_TRUE(pool);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM sessions"), 1);
    // The token expiring at now + 1 outlived the explicit purge and goes only with this second
    // opening.
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM tokens"), 0);
}

TEST_F(DbTest, ForeignKeysGuardKeysAndSessionsButNotTokens) {
    auto pool = open();
    ASSERT_TRUE(pool);
    // The flag says whether the insert should succeed; account 99 does not exist. SQLite normally
    // leaves foreign keys unenforced until a connection asks for them, so the two refusals also
    // show that pool connections do so.
    const std::pair<const char*, bool> cases[] = {
        {"INSERT INTO account_keys VALUES(x'01', 99, NULL, 0)", false},
        {"INSERT INTO sessions VALUES(x'01', 99, 'agent', 0, 0, 0)", false},
        {"INSERT INTO tokens VALUES(x'01', 99, 'svc', 0, 0)", true},
    };
    for (auto [sql, ok] : cases) {
        auto r = pool->with_connection([&](DbConn& conn) { return conn.execute(sql); });
        EXPECT_EQ(r.has_value(), ok) << sql;
    }
}

TEST_F(DbTest, OpeningErrorsNameThePathAsGiven) {
    // A regular file stands where the database's parent directory would have to be, so creating
    // the directory is what fails.
    auto root_file = dir_ / "root";
    std::ofstream(root_file) << "a regular file";
    // Here the database path itself is a directory.
    auto directory_at_path = dir_ / "dir" / "server.sqlite";
    fs::create_directories(directory_at_path);
    auto garbage = dir_ / "garbage" / "server.sqlite";
    fs::create_directories(garbage.parent_path());
    // SQLite does not look at a file's header until it first reads it, so opening alone would not
    // notice this content; open_database has to report it all the same.
    std::ofstream(garbage) << std::string(4096, 'x');

    struct Case {
        fs::path path;
        std::string message;
        std::string cause_part;
    };
    // SQLite itself takes an empty name as a request for a private temporary database, so without
    // a check of its own open_database would succeed and lose the data on closing.
    const Case cases[] = {
        {root_file / "server.sqlite", "cannot create " + root_file.string(), "os error"},
        {directory_at_path, "cannot open database " + directory_at_path.string(),
         "unable to open database file"},
        {garbage, "cannot open database " + garbage.string(), "file is not a database"},
        {fs::path(), "cannot open database ", "the database path is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto pool = open_database(c.path);
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().message(), c.message);
        ASSERT_EQ(pool.error().causes().size(), 1u);
        // The cause is searched for a part only, as the text around it may carry details of the
        // system or of SQLite.
        EXPECT_NE(pool.error().causes()[0].find(c.cause_part), std::string::npos)
            << pool.error().causes()[0];
    }

    // Relative paths: a bare file name creates no directory, and messages keep the path relative.
    auto cwd = fs::current_path();
    // The working directory belongs to the whole process.
    fs::current_path(dir_);
    fs::create_directories("rel/server.sqlite");
    auto bare = open_database("bare.sqlite");
    auto relative = open_database("rel/server.sqlite");
    // Put back before anything is asserted, so a failing check cannot leave later tests in a
    // directory that is about to be deleted.
    fs::current_path(cwd);
    EXPECT_TRUE(bare) << bare.error().to_string();
    EXPECT_TRUE(fs::exists(dir_ / "bare.sqlite"));
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message(), "cannot open database rel/server.sqlite");

    // An unwritable directory only refuses users other than root.
    if (geteuid() != 0) {
        auto locked = dir_ / "locked";
        fs::create_directories(locked);
        // The directory can be entered but not written to. As it exists already, creating the
        // parent succeeds and the failure comes from opening the database.
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
        auto pool = open_database(locked / "server.sqlite");
        ASSERT_FALSE(pool);
        EXPECT_EQ(pool.error().message(),
                  "cannot open database " + (locked / "server.sqlite").string());
    }
}

// --- Random identifiers ------------------------------------------------------------------------

TEST(DbPrimitives, DigestsMatchTheirStandardVectors) {
    const std::string_view abc = "abc";
    // sha256 is given bytes here, so the characters are viewed as such; sha384 takes the text
    // directly.
    EXPECT_EQ(hex(sha256(ByteView(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(sha384(abc)),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358ba"
              "eca134c825a7");
}

TEST(DbPrimitives, TokensDifferAndAccountNumbersStayBelowTheLimit) {
    EXPECT_NE(random_token(), random_token());
    // Looks for at least one number with fewer than nine digits. Drawn evenly below 1,000,000,000,
    // one in ten would be that short, so 2000 draws without any would be practically impossible
    // unless small numbers were left out.
    bool short_number = false;
    for (int i = 0; i < 2000; ++i) {
        auto id = random_account_id();
        ASSERT_LT(id, account_id_limit);
        short_number |= id < 100'000'000;
    }
    EXPECT_TRUE(short_number);
    // The text form is padded with zeros to nine digits, so 42 becomes "000000042".
    EXPECT_EQ(agent_id_text(0), "000000000");
    EXPECT_EQ(agent_id_text(42), "000000042");
    EXPECT_EQ(agent_id_text(999'999'999), "999999999");
}

// --- Registration ------------------------------------------------------------------------------

TEST_F(DbTest, NewKeyGetsAnActiveAccountAndAKnownKeyKeepsIt) {
    auto pool = open();
    ASSERT_TRUE(pool);
    const auto key = key_of(1);
    // The last argument replaces the random draw, which makes the account number predictable.
    auto id = register_account_for_key_sync(*pool, key, now, [] { return AccountId{42}; });
    ASSERT_TRUE(id) << id.error().to_string();
    EXPECT_EQ(*id, 42u);
    // The expected columns are all in the WHERE clause, so a count of 1 confirms them together.
    EXPECT_EQ(scalar(*pool,
                     "SELECT count(*) FROM accounts WHERE account_id = 42 AND status = "
                     "'active' AND display_name IS NULL AND last_login IS NULL AND "
                     "created_at = " +
                         std::to_string(now)),
              1);
    EXPECT_EQ(scalar(*pool,
                     "SELECT account_id FROM account_keys WHERE label IS NULL AND "
                     "created_at = " +
                         std::to_string(now)),
              42);
    EXPECT_EQ(account_for_key_sync(*pool, key).value(), std::optional<AccountId>(42));
    // An unknown key is a success without an account, not an error: value() would throw if the
    // lookup had failed.
    EXPECT_EQ(account_for_key_sync(*pool, key_of(2)).value(), std::nullopt);

    // Registering a key that is bound already only touches last_login.
    auto again = register_account_for_key_sync(*pool, key, now + 5, [] { return AccountId{7}; });
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 42u);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(scalar(*pool, "SELECT last_login FROM accounts"), static_cast<std::int64_t>(now + 5));

    // Account number 0 is as good as any.
    auto zero = register_account_for_key_sync(*pool, key_of(3), now, [] { return AccountId{0}; });
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
}

TEST_F(DbTest, TakenAccountNumbersAreDrawnAgainAtMost32Times) {
    auto pool = open();
    ASSERT_TRUE(pool);
    // Takes the numbers 1 to 32, exactly as many as there may be draws.
    for (int i = 1; i <= 32; ++i) {
        exec(*pool, fmt::format("INSERT INTO accounts(account_id, created_at) VALUES({}, 0)", i));
    }
    struct Case {
        AccountId free_after;  // the draws give 1, 2, ... then this free number
        bool registers;
    };
    // With 31, draws 1 to 31 hit taken numbers and the 32nd gives the free 1000. With 32, all
    // permitted draws are taken, and the free number would come only on a 33rd.
    for (auto c : {Case{31, true}, Case{32, false}}) {
        SCOPED_TRACE(c.free_after);
        int draws = 0;
        auto draw = [&] {
            ++draws;
            return draws <= static_cast<int>(c.free_after) ? AccountId(draws) : AccountId{1000};
        };
        // The two cases need different keys, or the second would find the account bound by the
        // first and draw nothing.
        auto key = key_of(static_cast<std::uint8_t>(c.free_after));
        auto id = register_account_for_key_sync(*pool, key, now, draw);
        if (c.registers) {
            ASSERT_TRUE(id) << id.error().to_string();
            EXPECT_EQ(*id, 1000u);
            EXPECT_EQ(draws, 32);
        } else {
            ASSERT_FALSE(id);
            EXPECT_EQ(id.error().message(), "could not allocate a unique account id");
            EXPECT_EQ(draws, 32);  // no 33rd draw
            // Giving up must leave the key unbound, so that a later attempt can still register it.
            EXPECT_EQ(account_for_key_sync(*pool, key).value(), std::nullopt);
        }
    }
    // The 32 prepared accounts and number 1000.
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM accounts"), 33);
}

TEST_F(DbTest, KeyBoundMeanwhileYieldsTheWinnersAccountAndLeavesNoLoserRow) {
    auto pool = open();
    ASSERT_TRUE(pool);
    const auto key = key_of(9);
    // The draw happens after the routine's own lookup: bind the key there, as a rival would.
    auto draw = [&] {
        // These inserts go through the pool as separate calls, not through the routine under test.
        // SQLite admits one writer at a time, so this works only while the routine holds no write
        // transaction during the draw.
        exec(*pool, "INSERT INTO accounts(account_id, created_at) VALUES(5, 0)");
        exec(*pool, "INSERT INTO account_keys(endpoint_id, account_id, created_at) VALUES(x'" +
                        hex(key) + "', 5, 0)");
        return AccountId{6};
    };
    auto id = register_account_for_key_sync(*pool, key, now, draw);
    ASSERT_TRUE(id) << id.error().to_string();
    // The caller gets the rival's account 5 and not the number 6 it drew itself; the next check
    // makes sure no account row 6 stays behind without a key.
    EXPECT_EQ(*id, 5u);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM accounts WHERE account_id = 6"), 0);
}

TEST_F(DbTest, ConcurrentRegistrationsOfOneKeyEndWithOneAccount) {
    auto pool = open();
    ASSERT_TRUE(pool);
    constexpr int threads = 8;
    const auto key = key_of(7);
    // Holds the workers until all eight have arrived, so that their registrations overlap as far
    // as possible.
    std::latch start(threads);
    // Filled with failures first, so a slot no worker wrote would be noticed. Each worker writes
    // only its own slot, which needs no lock.
    std::vector<Result<AccountId>> results(threads, fail("not run"));
    {
        // The jthreads join when the vector goes out of scope, so the results are read only after
        // the last one has finished.
        std::vector<std::jthread> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back([&, i] {
                start.arrive_and_wait();
                results[i] = register_account_for_key_sync(*pool, key, now);
            });
        }
    }
    ASSERT_TRUE(results[0]) << results[0].error().to_string();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*r, *results[0]);
    }
    // Equal return values alone would not reveal accounts left over from the losing threads; the
    // row counts do.
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM accounts"), 1);
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM account_keys"), 1);
}

// --- Sessions ----------------------------------------------------------------------------------

TEST_F(DbTest, IssuedSessionIsFoundByItsHashAndTheTokenIsNotStored) {
    auto pool = open();
    ASSERT_TRUE(pool);
    auto account =
        register_account_for_key_sync(*pool, key_of(1), now, [] { return AccountId{42}; });
    ASSERT_TRUE(account);

    // Without an offered or a stored name the session reports an empty one.
    auto first = issue_session_sync(*pool, 42, std::nullopt, now);
    auto second = issue_session_sync(*pool, 42, std::nullopt, now);
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second);
    EXPECT_NE(first->token, second->token);
    // A session lasts 43,200 seconds, which is twelve hours.
    EXPECT_EQ(first->expires_at, now + 43'200);
    EXPECT_EQ(first->display_name, "");

    auto hash = sha256(first->token);
    auto row = pool->with_connection([&](DbConn& conn) -> Result<std::string> {
        auto stmt = conn.prepare(
            "SELECT account_id, client_kind, created_at, expires_at, revoked FROM sessions "
            "WHERE token_hash = ?");
        if (!stmt)
            return std::unexpected(stmt.error());
        stmt->bind(1, hash);
        auto found = stmt->step();
        if (!found || !*found)
            return fail("no row");
        return fmt::format("{} {} {} {} {}", stmt->column_int64(0), *stmt->column_text(1),
                           stmt->column_int64(2), stmt->column_int64(3), stmt->column_int64(4));
    });
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(*row, fmt::format("42 agent {} {} 0", now, now + 43'200));
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM sessions"), 2);

    // Expiry is exclusive: the session is live at now + 43,199 and no longer at now + 43,200. A
    // token that was not issued gives no account, and neither is an error.
    struct Lookup {
        Bytes32 token;
        std::uint64_t at;
        std::optional<AccountId> account;
    };
    for (const auto& l :
         {Lookup{first->token, now, 42}, Lookup{first->token, now + 43'199, 42},
          Lookup{first->token, now + 43'200, std::nullopt}, Lookup{key_of(0), now, std::nullopt}}) {
        auto found = live_session_account_sync(*pool, l.token, l.at);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, l.account) << l.at - now;
    }
    // Revoking works before the expiry time, so the lookup has to test both.
    exec(*pool, "UPDATE sessions SET revoked = 1");
    EXPECT_EQ(live_session_account_sync(*pool, first->token, now).value(), std::nullopt);
    // The file is read raw next. In WAL mode SQLite may keep recent rows in a separate file until
    // a checkpoint, and closing the last connection triggers one, so the pool is let go first.
    pool.reset();

    std::ifstream file(db_file(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    auto contains = [&](ByteView needle) {
        return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
    };
    EXPECT_TRUE(contains(hash));  // the search itself works
    EXPECT_FALSE(contains(first->token));
    EXPECT_FALSE(contains(second->token));
}

TEST_F(DbTest, OfferedDisplayNamesAreTrimmedAndBlankOffersKeepTheStoredName) {
    auto pool = open();
    ASSERT_TRUE(pool);
    struct Case {
        std::optional<std::string> stored;
        std::optional<std::string> offered;
        std::string expected;
    };
    // An offer that is blank after trimming counts as none and leaves "Bob" in place. The last
    // case has Unicode spaces around the name, which must go too, while the space inside "Al ice"
    // stays.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""}, {std::nullopt, "   ", ""},
        {"Bob", "  \t ", "Bob"},          {"Bob", std::nullopt, "Bob"},
        {"Bob", "  Al ice \n", "Al ice"}, {std::nullopt, "\u3000Zo\u00eb\u00a0\u2009", "Zo\u00eb"},
    };
    AccountId account = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered.value_or("(none)"));
        // The stored name is pasted into the SQL, so names in the table above must not contain a
        // single quote.
        exec(*pool, fmt::format("INSERT INTO accounts(account_id, display_name, created_at) "
                                "VALUES({}, {}, 0)",
                                account, c.stored ? "'" + *c.stored + "'" : "NULL"));
        // Only views the text inside the case, which outlives the call.
        std::optional<std::string_view> offered;
        if (c.offered)
            offered = *c.offered;
        auto session = issue_session_sync(*pool, account, offered, now);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->display_name, c.expected);
        // Reads the name back, because the returned session could show the new name without it
        // having been saved.
        EXPECT_EQ(display_name_of_sync(*pool, account).value(), c.expected);
        ++account;
    }
    EXPECT_EQ(display_name_of_sync(*pool, 999).value(), "");  // no such account
}

TEST_F(DbTest, SessionOfUnknownAccountIsNotStored) {
    auto pool = open();
    ASSERT_TRUE(pool);
    auto session = issue_session_sync(*pool, 404, "name", now);
    ASSERT_FALSE(session);
    // The refusal comes from the foreign key on the session's account, so SQLite's own wording is
    // expected in the message.
    EXPECT_NE(session.error().message().find("FOREIGN KEY"), std::string::npos)
        << session.error().message();
}

// --- Access tokens -----------------------------------------------------------------------------

TEST_F(DbTest, AccessTokensParseTheAccountTextAndExpireAfter300Seconds) {
    auto pool = open();
    ASSERT_TRUE(pool);
    struct Case {
        const char* text;
        std::optional<AccountId> account;
    };
    // One plus sign and leading zeros are accepted; spaces, a minus sign and any other character
    // are not. 4294967295 is the largest 32-bit number, and one more has to be refused rather than
    // wrap round to 0.
    const Case cases[] = {
        {"42", 42},  {"+42", 42}, {"0001", 1}, {"4294967295", 4294967295u},
        {" 42", {}}, {"42 ", {}}, {"-1", {}},  {"4294967296", {}},
        {"", {}},    {"+", {}},   {"-", {}},   {"++1", {}},
        {"4x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_account_number(c.text), c.account);
        auto rows = scalar(*pool, "SELECT count(*) FROM tokens");
        auto token = issue_access_token_sync(*pool, c.text, "svc", now);
        ASSERT_EQ(token.has_value(), c.account.has_value());
        // A refused text must leave the table as it was. Accepted numbers need no account row,
        // since tokens has no foreign key.
        EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM tokens"), rows + (token ? 1 : 0));
        if (!token)
            continue;
        EXPECT_EQ(scalar(*pool, fmt::format("SELECT count(*) FROM tokens WHERE token_hash = "
                                            "x'{}' AND account_id = {} AND name = 'svc' AND "
                                            "created_at = {} AND expires_at = {}",
                                            hex(sha256(*token)), *c.account, now, now + 300)),
                  1);
    }

    auto token = issue_access_token_sync(*pool, "7", "svc", now);
    auto other = issue_access_token_sync(*pool, "7", "svc", now);
    ASSERT_TRUE(token && other);
    EXPECT_NE(*token, *other);
    struct Check {
        const char* account;
        const char* name;
        std::uint64_t at;
        TokenCheck expected;
    };
    // "+0007" matches a token issued for "7" because the number is compared and not the text. The
    // last valid second is now + 299, and a failed check reports an expiry of 0, whatever the
    // reason.
    const Check checks[] = {
        {"7", "svc", now, {true, now + 300}}, {"+0007", "svc", now + 299, {true, now + 300}},
        {"7", "svc", now + 300, {false, 0}},  {"7", "other", now, {false, 0}},
        {"8", "svc", now, {false, 0}},        {"x", "svc", now, {false, 0}},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.account, c.name, c.at - now));
        auto got = check_access_token_sync(*pool, c.account, c.name, *token, c.at);
        EXPECT_EQ(got.ok, c.expected.ok);
        EXPECT_EQ(got.expires_at, c.expected.expires_at);
    }
    // A second token for the same account and name does not replace the first; both stay valid
    // side by side.
    EXPECT_TRUE(check_access_token_sync(*pool, "7", "svc", *other, now).ok);
    EXPECT_FALSE(check_access_token_sync(*pool, "7", "svc", ByteView(), now).ok);
}

// --- The pool ----------------------------------------------------------------------------------

TEST_F(DbTest, PoolCapsConnectionsAndTimesOutWaiters) {
    DbOptions options;
    options.max_connections = 2;
    // Kept short because the test really waits this long for the refusal.
    options.acquire_timeout = std::chrono::milliseconds(20);
    auto pool = open(options);
    ASSERT_TRUE(pool);
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_TRUE(a && b);
        // Both permitted connections are on lease, so this call waits and then fails instead of
        // opening a third.
        auto c = pool->acquire();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "pool timed out while waiting for an open connection");
        EXPECT_EQ(pool->open_connections(), 2u);
    }
    // The leases ended with the block above; their connections went back to the pool and stayed
    // open.
    EXPECT_EQ(pool->idle_connections(), 2u);
    EXPECT_TRUE(pool->acquire());
}

TEST_F(DbTest, ReleasedConnectionsAreRolledBackOrRetired) {
    DbOptions options;
    options.max_connections = 1;
    auto pool = open(options);
    ASSERT_TRUE(pool);
    {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        // The transaction is left open on purpose: the lease ends without COMMIT or ROLLBACK.
        ASSERT_TRUE(lease->conn().execute("BEGIN"));
        ASSERT_TRUE(
            lease->conn().execute("INSERT INTO accounts(account_id, created_at) VALUES(1, 0)"));
    }
    {
        // With a limit of one, the next user would inherit the open transaction if the pool handed
        // the connection on as it was. Its writes would then land in someone else's transaction.
        auto lease = pool->acquire();
        ASSERT_TRUE(lease);
        EXPECT_FALSE(lease->conn().in_transaction());
    }
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM accounts"), 0);

    // With a lifetime of zero, a connection is too old as soon as it is given back, so none is
    // kept after opening.
    options.max_lifetime = std::chrono::milliseconds(0);
    auto short_lived = DbPool::open(db_file(), options);
    ASSERT_TRUE(short_lived);
    EXPECT_EQ((*short_lived)->open_connections(), 0u);
}

TEST_F(DbTest, StatementCacheHandlesEvictionAndTheSameStatementTwice) {
    DbOptions options;
    // Room for two statements while each round uses three different texts, so the cache has to
    // evict again and again.
    options.statement_cache_size = 2;
    auto pool = open(options);
    ASSERT_TRUE(pool);
    auto r = pool->with_connection([](DbConn& conn) -> Result<std::int64_t> {
        std::int64_t sum = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 1; i <= 3; ++i) {
                auto outer = conn.prepare(fmt::format("SELECT {}", i));
                // The second request must get a statement of its own. If both shared one, stepping
                // inner would move outer past its single row.
                auto inner = conn.prepare(fmt::format("SELECT {}", i));  // same text, still held
                if (!outer || !inner)
                    return fail("prepare failed");
                if (!outer->step() || !inner->step())
                    return fail("step failed");
                sum += outer->column_int64(0) + inner->column_int64(0);
            }
        }
        return sum;
    });
    ASSERT_TRUE(r) << r.error().to_string();
    // Each round adds 2 * (1 + 2 + 3) = 12, and there are three rounds.
    EXPECT_EQ(*r, 36);
}

TEST_F(DbTest, AwaitableWorkRunsOnTheDbThreadsAndResumesOnTheCaller) {
    DbOptions options;
    // A single connection lets the test starve the pool later simply by holding it.
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::milliseconds(20);
    auto pool = open(options);
    ASSERT_TRUE(pool);
    ASSERT_TRUE(register_account_for_key_sync(*pool, key_of(1), now, [] { return AccountId{3}; }));

    boost::asio::io_context io;
    const auto caller = std::this_thread::get_id();
    std::thread::id worker, resumed;
    // The outer optional shows that the lookup ran, the Result that it did not fail, and the inner
    // optional whether the token belongs to a live session.
    std::optional<Result<std::optional<AccountId>>> looked_up;
    std::optional<Result<int>> starved;
    bool done = false;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto n = co_await pool->run([&](DbConn& conn) -> Result<int> {
                worker = std::this_thread::get_id();
                return conn.execute("UPDATE accounts SET last_login = 1");
            });
            resumed = std::this_thread::get_id();
            // EXPECT is used throughout the coroutine because a failing ASSERT expands to a plain
            // return, which a coroutine may not contain.
            EXPECT_TRUE(n && *n == 1);

            // Unlike the _sync forms, no time is passed here.
            auto session = co_await issue_session(*pool, 3, std::string("  Ann "));
            EXPECT_TRUE(session);
            if (session) {
                EXPECT_EQ(session->display_name, "Ann");
                looked_up = co_await live_session_account(
                    *pool, std::vector<std::uint8_t>(session->token.begin(), session->token.end()));
            }
            {
                auto held = pool->acquire();  // the only connection: run() must time out
                // The time limit also applies to run(): the error arrives as the awaited result,
                // and the work itself is not called.
                starved = co_await pool->run([](DbConn&) -> Result<int> { return 0; });
            }
            done = true;
        },
        boost::asio::detached);
    // Runs the coroutine on the test's own thread and returns once it has ended, which is why
    // resumed has to equal caller while worker must not.
    io.run();
    ASSERT_TRUE(done);
    EXPECT_NE(worker, caller);
    EXPECT_EQ(resumed, caller);
    ASSERT_TRUE(looked_up && *looked_up);
    EXPECT_EQ(**looked_up, std::optional<AccountId>(3));
    ASSERT_TRUE(starved);
    ASSERT_FALSE(*starved);
    EXPECT_EQ(starved->error().message(), "pool timed out while waiting for an open connection");
}

}  // namespace
}  // namespace norvik::server

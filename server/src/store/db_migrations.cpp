// The embedded schema migrations of the account store. The text of a migration is part of its
// checksum, byte for byte (CR LF line ends included): never edit an applied migration, add a new
// version instead.
#include <array>

#include "norvik/server/store/db.hpp"

namespace norvik::server {
namespace {

constexpr std::string_view init_sql =
    "-- Accounts, keys, sessions and data-plane access tokens.\r\n"
    "--\r\n"
    "-- These tables are managed by the migration runner; code must not create them.\r\n"
    "-- `IF NOT EXISTS` keeps a pre-migration database (created by the old inline\r\n"
    "-- schema) working on upgrade.\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS accounts (\r\n"
    "    account_id   INTEGER PRIMARY KEY,\r\n"
    "    display_name TEXT,\r\n"
    "    status       TEXT NOT NULL DEFAULT 'active',\r\n"
    "    created_at   INTEGER NOT NULL,\r\n"
    "    last_login   INTEGER\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS account_keys (\r\n"
    "    endpoint_id BLOB PRIMARY KEY,\r\n"
    "    account_id  INTEGER NOT NULL REFERENCES accounts(account_id),\r\n"
    "    label       TEXT,\r\n"
    "    created_at  INTEGER NOT NULL\r\n"
    ");\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS sessions (\r\n"
    "    token_hash  BLOB PRIMARY KEY,\r\n"
    "    account_id  INTEGER NOT NULL REFERENCES accounts(account_id),\r\n"
    "    client_kind TEXT NOT NULL,\r\n"
    "    created_at  INTEGER NOT NULL,\r\n"
    "    expires_at  INTEGER NOT NULL,\r\n"
    "    revoked     INTEGER NOT NULL DEFAULT 0\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS sessions_account ON sessions(account_id);\r\n"
    "\r\n"
    "CREATE TABLE IF NOT EXISTS tokens (\r\n"
    "    token_hash BLOB PRIMARY KEY,\r\n"
    "    account_id INTEGER NOT NULL,\r\n"
    "    name       TEXT NOT NULL,\r\n"
    "    created_at INTEGER NOT NULL,\r\n"
    "    expires_at INTEGER NOT NULL\r\n"
    ");\r\n"
    "\r\n"
    "CREATE INDEX IF NOT EXISTS tokens_expiry ON tokens(expires_at);\r\n";

constexpr std::array<Migration, 1> migrations{{
    {1, "init", init_sql},
}};

}  // namespace

std::span<const Migration> embedded_migrations() {
    return migrations;
}

}  // namespace norvik::server

/*
 * Reaches a rule store's SQLite file directly, with plain SQL, to build and read stores for tests.
 * A RawDb holds one connection for its lifetime, and its statements run on that handle.
 * MakeUnversionedStore puts the pieces in order: journal mode, table, rows, then a check that the
 * schema version is still 0.
 */
#include "raw_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

// Comparing the two lengths of the name also stops an embedded NUL, where length() ends: "a", NUL,
// "b" counts 1 character but 3 bytes.
const char kVersion1Schema[] =
    "CREATE TABLE IF NOT EXISTS rule("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE COLLATE BINARY"
    "  CHECK(typeof(name) = 'text'"
    "    AND length(CAST(name AS BLOB)) BETWEEN 1 AND 64"
    "    AND length(name) = length(CAST(name AS BLOB))"
    "    AND name NOT GLOB '*[^-A-Za-z0-9_]*'),"
    " format TEXT NOT NULL"
    "  CHECK(typeof(format) = 'text' AND length(CAST(format AS BLOB)) <= 1024),"
    " protocol TEXT NOT NULL CHECK(protocol IN ('tcp', 'udp')),"
    " port INTEGER NOT NULL"
    "  CHECK(typeof(port) = 'integer' AND port BETWEEN 1 AND 65535),"
    " ssl INTEGER NOT NULL CHECK(ssl IN (0, 1)),"
    " enable INTEGER NOT NULL CHECK(enable IN (0, 1)),"
    " UNIQUE(protocol, port))";

RawDb::RawDb(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errstr(rc);
    // A lock held by another connection is waited for up to five seconds before SQLITE_BUSY comes
    // back.
    sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() {
    sqlite3_close_v2(db_);
}

int RawDb::exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

// Gives the first column of the first row; no row, a NULL and a failed prepare all give "".
std::string RawDb::answer(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string text;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    if (s && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return text;
}

void RawDb::insert(const _CUSTOMIZED_RULE_tag& rule) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT INTO rule(name, format, protocol, port, ssl, enable)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1,
                                 &s,
                                 nullptr),
              SQLITE_OK);
    // SQLITE_STATIC makes no copy, so the rule must outlive the statement, which is finalized
    // before returning.
    sqlite3_bind_text64(s, 1, rule.name.data(), rule.name.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 2, rule.format.data(), rule.format.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(
        s, 3, rule.protocol.data(), rule.protocol.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int(s, 4, rule.port);
    sqlite3_bind_int(s, 5, rule.ssl ? 1 : 0);
    sqlite3_bind_int(s, 6, rule.enable ? 1 : 0);
    // EXPECT, not ASSERT, so that a row breaking a constraint still reaches the finalize.
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << rule.name << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
}

void MakeUnversionedStore(const std::string& path, const std::vector<_CUSTOMIZED_RULE_tag>& rules) {
    RawDb db(path);
    ASSERT_EQ(db.answer("PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(db.exec(kVersion1Schema), SQLITE_OK);
    for (const _CUSTOMIZED_RULE_tag& rule : rules) db.insert(rule);
    ASSERT_EQ(db.userVersion(), 0);
}

// A file that cannot be opened gives "", just as an empty one does.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

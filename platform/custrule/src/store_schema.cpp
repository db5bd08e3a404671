/*
** The store's schema, its versions and its statements: what the database
** holds and every SQL text the store runs.
**
** The schema itself refuses every record that must never be stored (a bad
** name, protocol, port or flag, a second rule of the same name, a second
** rule on the same protocol and port), so that no writer - this library in
** another process included - can break those rules.
**
** Schema versions. The database's PRAGMA user_version says which of the
** migrations below it has; Open applies the ones above it, in order, in one
** BEGIN IMMEDIATE transaction that also sets the new version, so a store is
** at one version or the next and never in between, and of several
** processes opening an old store at once one migrates it while the others
** wait for its lock, then find the new version and have nothing to do. A
** store at the current version is opened without taking the write lock. A
** store of a newer version than this code knows is refused before anything
** is written to it.
**
**   1  the rule table; a store of the library before versions (user_version
**      0) has exactly this table and takes this step as a no-op
*/
#include "store_internal.h"

namespace qarn_store::impl {
namespace {

/*
** Version 1, the rule table. The integer id is the rowid: rules are
** enumerated in the order they were added, and a rename, being an UPDATE of
** the same row, keeps a rule in its place. Names compare byte for byte
** (BINARY).
**
** The name CHECK compares the length in characters with the length in bytes
** so that a name with an embedded NUL (which SQLite's text functions stop
** at) or with any non-ASCII byte is refused as well.
*/
const char kRuleTable[] =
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

/* Run after the migrations: the version they brought the store to. */
const char kSetVersion[] = "PRAGMA user_version = ";

struct Migration {
    int version;
    std::string sql;
};

/* Every migration, in order of version. */
std::vector<Migration> makeMigrations() {
    return {{1, kRuleTable}};
}

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = makeMigrations();
    return steps;
}

/* One text per Stmt, in the same order. */
std::vector<std::string> makeStmtSql() {
    return {
        "SELECT name, format, protocol, port, ssl, enable FROM rule WHERE name = ?1",
        "INSERT INTO rule(name, format, protocol, port, ssl, enable)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
        "UPDATE rule SET name = ?1, format = ?2, protocol = ?3, port = ?4,"
        " ssl = ?5, enable = ?6 WHERE name = ?7",
        "DELETE FROM rule WHERE name = ?1",
        "UPDATE rule SET enable = ?1 WHERE name = ?2",
        /* Every field, so that a scope can answer the reads by name that
        ** follow from this one scan; without a scope only the name is read. */
        "SELECT name, format, protocol, port, ssl, enable FROM rule ORDER BY id",
        "SELECT 1 FROM rule WHERE name = ?1",
        /* The UNIQUE(protocol, port) index answers this with one probe. */
        "SELECT 1 FROM rule WHERE protocol = ?1 AND port = ?2 AND name <> ?3",
        /* A scope's transactions; see store_scopes.cpp. */
        "BEGIN",
        "BEGIN IMMEDIATE",
        "COMMIT",
        "ROLLBACK",
    };
}

int execSql(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

int readVersion(sqlite3* db, int& version) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int(s, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

int knownVersion(int version, std::string& why) {
    int mine = SchemaVersion();
    if (version >= 0 && version <= mine) return SQLITE_OK;
    why = "its schema version is " + std::to_string(version) + ", " +
          (version < 0 ? "not one" : "newer than the " + std::to_string(mine)) +
          " this program knows; the file is left as it is";
    return SQLITE_ERROR;
}

/* Runs the migrations above `version`; the transaction is the caller's. */
int applyMigrations(sqlite3* db, int version) {
    int rc = SQLITE_OK;
    for (const Migration& m : migrations())
        if (m.version > version && rc == SQLITE_OK) rc = execSql(db, m.sql.c_str());
    if (rc == SQLITE_OK) rc = execSql(db, (kSetVersion + std::to_string(SchemaVersion())).c_str());
    return rc;
}

}  // namespace

const char* StmtSql(Stmt which) {
    static const std::vector<std::string> texts = makeStmtSql();
    return texts[which].c_str();
}

int SchemaVersion() {
    return migrations().back().version;
}

int CheckSchemaVersion(sqlite3* db, std::string& why) {
    int version = 0;
    int rc = readVersion(db, version);
    return rc == SQLITE_OK ? knownVersion(version, why) : rc;
}

int Migrate(sqlite3* db, std::string& why) {
    int version = 0;
    int rc = readVersion(db, version);
    if (rc != SQLITE_OK || version == SchemaVersion()) return rc;
    rc = execSql(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    /* Read again under the write lock: another opener may have migrated. */
    rc = readVersion(db, version);
    if (rc == SQLITE_OK) rc = knownVersion(version, why);
    if (rc == SQLITE_OK && version < SchemaVersion()) rc = applyMigrations(db, version);
    if (rc == SQLITE_OK) rc = execSql(db, "COMMIT");
    if (rc != SQLITE_OK) {
        if (why.empty())
            why = "cannot bring its schema to version " + std::to_string(SchemaVersion()) + ": " +
                  sqlite3_errmsg(db);
        if (!sqlite3_get_autocommit(db)) execSql(db, "ROLLBACK");
    }
    return rc;
}

}  // namespace qarn_store::impl

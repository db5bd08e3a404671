/*
** The store's schema and its statements: what the database holds and every
** SQL text the store runs.
**
** The schema itself refuses every record that must never be stored (a bad
** name, protocol, port or flag, a second rule of the same name, a second
** rule on the same protocol and port), so that no writer - this library in
** another process included - can break those rules.
*/
#include "store_internal.h"

namespace qarn_store::impl {
namespace {

/*
** The rule table. The integer id is the rowid: rules are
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

}  // namespace

const char* StmtSql(Stmt which) {
    static const std::vector<std::string> texts = makeStmtSql();
    return texts[which].c_str();
}

const char* SchemaSql() {
    return kRuleTable;
}

}  // namespace qarn_store::impl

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
**   2  the settings table, keyed by the rule, with no settings yet
**   3+ a column of settings each, from the field table (store_fields.cpp):
**      a field's `since` names the version that adds its column
*/
#include "store_internal.h"

#include <algorithm>

#include "rule_limits.h"

namespace qarn_store::impl {
namespace {

/* The GLOB bracket of any byte that is not a name character, "-" first
** (as version 1 has always written it). */
std::string notNameCharacter() {
    std::string inside;
    for (const char* set : qarn_rules::kNameCharacters)
        inside = std::string(set) == "-" ? "-" + inside : inside + set;
    return "[^" + inside + "]";
}

/* The protocols as an SQL list: 'tcp', 'udp'. */
std::string protocolList() {
    std::string list;
    for (const char* p : qarn_rules::kProtocols)
        list += (list.empty() ? "'" : ", '") + std::string(p) + "'";
    return list;
}

/*
** Version 1, the rule table, its CHECKs made from the limits of
** rule_limits.h. The integer id is the rowid: rules are enumerated in the
** order they were added, and a rename, being an UPDATE of the same row,
** keeps a rule in its place. Names compare byte for byte (BINARY).
**
** The name CHECK compares the length in characters with the length in bytes
** so that a name with an embedded NUL (which SQLite's text functions stop
** at) or with any non-ASCII byte is refused as well.
**
** A store keeps the text it was made with: this must give, byte for byte,
** the text the stores made so far hold (the migration tests compare them).
** A limit that changes needs a migration of its own.
*/
std::string ruleTable() {
    using namespace qarn_rules;
    auto n = [](auto v) { return std::to_string(v); };
    return "CREATE TABLE IF NOT EXISTS rule("
           " id INTEGER PRIMARY KEY,"
           " name TEXT NOT NULL UNIQUE COLLATE BINARY"
           "  CHECK(typeof(name) = 'text'"
           "    AND length(CAST(name AS BLOB)) BETWEEN " +
           n(kNameMinLength) + " AND " + n(kNameMaxLength) +
           "    AND length(name) = length(CAST(name AS BLOB))"
           "    AND name NOT GLOB '*" +
           notNameCharacter() +
           "*'),"
           " format TEXT NOT NULL"
           "  CHECK(typeof(format) = 'text' AND length(CAST(format AS BLOB)) <= " +
           n(kFormatMaxBytes) +
           "),"
           " protocol TEXT NOT NULL CHECK(protocol IN (" +
           protocolList() +
           ")),"
           " port INTEGER NOT NULL"
           "  CHECK(typeof(port) = 'integer' AND port BETWEEN " +
           n(kPortMin) + " AND " + n(kPortMax) +
           "),"
           " ssl INTEGER NOT NULL CHECK(ssl IN (0, 1)),"
           " enable INTEGER NOT NULL CHECK(enable IN (0, 1)),"
           " UNIQUE(protocol, port))";
}

/*
** Version 2, the settings table: at most one row per rule, keyed by its id,
** which a rename keeps; the row goes with the rule. The foreign key says
** so to the connections that enforce foreign keys (this library's all do);
** the trigger does the same for those that do not (SQLite leaves them off
** unless asked, as a build of this library from before settings did), so
** that no row outlives its rule to be taken over by a later rule given the
** same id.
*/
const char kSettingsTable[] =
    "CREATE TABLE rule_setting("
    " rule_id INTEGER PRIMARY KEY"
    "  REFERENCES rule(id) ON DELETE CASCADE ON UPDATE CASCADE);"
    "CREATE TRIGGER rule_setting_goes_with_rule AFTER DELETE ON rule BEGIN"
    " DELETE FROM rule_setting WHERE rule_id = OLD.id;"
    " END";

/* Run after the migrations: the version they brought the store to. */
const char kSetVersion[] = "PRAGMA user_version = ";

struct Migration {
    int version;
    std::string sql;
};

/* `text` as an SQL string literal. */
std::string quoted(const char* text) {
    std::string out = "'";
    for (const char* p = text; *p; ++p) {
        if (*p == '\'') out += '\'';
        out += *p;
    }
    return out + "'";
}

/* A field's default as an SQL literal. */
std::string defaultLiteral(const SettingField& f) {
    switch (f.kind) {
        case SettingKind::kInt:
            return std::to_string(f.byDefault.number);
        case SettingKind::kBool:
            return f.byDefault.number ? "1" : "0";
        case SettingKind::kString:
        case SettingKind::kStringList:
            break;
    }
    return quoted(f.byDefault.text);
}

/*
** What a field's column may hold: its kind and limits, the same that
** SettingFits checks, and the row's own condition. A list's JSON is looked
** into only once it is known to be JSON, since the JSON functions fail on
** anything else rather than answer false.
*/
std::string columnCheck(const SettingField& f) {
    const std::string c = f.column;
    const std::string range =
        " BETWEEN " + std::to_string(f.limits.min) + " AND " + std::to_string(f.limits.max);
    std::string check;
    switch (f.kind) {
        case SettingKind::kInt:
            check = "typeof(" + c + ") = 'integer' AND " + c + range;
            break;
        case SettingKind::kBool:
            check = "typeof(" + c + ") = 'integer' AND " + c + " IN (0, 1)";
            break;
        case SettingKind::kString:
            check = "typeof(" + c + ") = 'text' AND length(CAST(" + c + " AS BLOB))" + range;
            break;
        case SettingKind::kStringList:
            check = "typeof(" + c + ") = 'text' AND CASE WHEN json_valid(" + c +
                    ") THEN json_type(" + c + ") = 'array' AND json_array_length(" + c + ")" +
                    range + " ELSE 0 END";
            break;
    }
    if (*f.check) check += std::string(" AND (") + f.check + ")";
    return check;
}

/* A field's column, as the migration that adds it writes it. */
std::string columnDefinition(const SettingField& f) {
    bool number = f.kind == SettingKind::kInt || f.kind == SettingKind::kBool;
    return std::string(f.column) + (number ? " INTEGER" : " TEXT") + " NOT NULL DEFAULT " +
           defaultLiteral(f) + " CHECK(" + columnCheck(f) + ")";
}

/*
** Every migration, in order of version: the fixed ones and, for each
** field, the step of its `since` version adding its column.
*/
std::vector<Migration> makeMigrations() {
    std::vector<Migration> steps = {{1, ruleTable()}, {kSettingsTableVersion, kSettingsTable}};
    for (const SettingField& f : SettingFields()) {
        auto step = std::find_if(
            steps.begin(), steps.end(), [&](const Migration& m) { return m.version == f.since; });
        if (step == steps.end()) step = steps.insert(steps.end(), Migration{f.since, ""});
        step->sql += "ALTER TABLE rule_setting ADD COLUMN " + columnDefinition(f) + ";";
    }
    std::sort(steps.begin(), steps.end(), [](const Migration& a, const Migration& b) {
        return a.version < b.version;
    });
    return steps;
}

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = makeMigrations();
    return steps;
}

/*
** The settings read: the rule's id (so that a rule without a row is still
** found) and each field's column, NULL where the rule has no row.
*/
std::string settingsSelect() {
    std::string sql = "SELECT rule.id";
    for (const SettingField& f : SettingFields()) sql += std::string(", s.") + f.column;
    return sql +
           " FROM rule LEFT JOIN rule_setting AS s ON s.rule_id = rule.id WHERE rule.name = ?1";
}

/*
** The settings write, one statement for any subset of the fields: ?1 is
** the rule's name, then one parameter per field, NULL for one not given. A
** new row takes the defaults of the fields not given, an existing one
** keeps their values; a rule that does not exist makes no row.
*/
std::string settingsUpsert() {
    std::string columns, values, updates;
    int param = 2;
    for (const SettingField& f : SettingFields()) {
        const std::string c = f.column, p = "?" + std::to_string(param++);
        columns += ", " + c;
        values += ", coalesce(" + p + ", " + defaultLiteral(f) + ")";
        updates += ", " + c + " = coalesce(" + p + ", " + c + ")";
    }
    return "INSERT INTO rule_setting(rule_id" + columns + ") SELECT id" + values +
           " FROM rule WHERE name = ?1"
           " ON CONFLICT(rule_id) DO UPDATE SET rule_id = excluded.rule_id" +
           updates;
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
        "SELECT COUNT(*) FROM rule",
        settingsSelect(),
        settingsUpsert(),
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

/*
** The store's calls (store.h): each one statement, run through the scope
** machinery (store_scopes.cpp) on this thread's connection
** (store_connections.cpp). The rules layer (rules.cpp) orders them with
** the engine changes they need.
**
** Every write is a single statement that SQLite runs as its own
** transaction (or, in a request scope, as the end of the scope's one write
** transaction): it either happens completely or not at all.
*/
#include "store_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rule_limits.h"

namespace qarn_store {

using namespace impl;

namespace {

/* Binds the six fields of a rule to parameters ?1 to ?6. */
bool bindRule(sqlite3_stmt* s, const _CUSTOMIZED_RULE_tag& rule) {
    return BindText(s, 1, rule.name) && BindText(s, 2, rule.format) &&
           BindText(s, 3, rule.protocol) && sqlite3_bind_int(s, 4, rule.port) == SQLITE_OK &&
           sqlite3_bind_int(s, 5, rule.ssl ? 1 : 0) == SQLITE_OK &&
           sqlite3_bind_int(s, 6, rule.enable ? 1 : 0) == SQLITE_OK;
}

/* Reads the six fields of a rule from columns 0 to 5 of the current row. */
void columnRule(sqlite3_stmt* s, _CUSTOMIZED_RULE_tag& rule) {
    ColumnText(s, 0, rule.name);
    ColumnText(s, 1, rule.format);
    ColumnText(s, 2, rule.protocol);
    rule.port = sqlite3_column_int(s, 3);
    rule.ssl = sqlite3_column_int(s, 4) != 0;
    rule.enable = sqlite3_column_int(s, 5) != 0;
}

/*
** Steps a write statement that must change exactly one row: 0 if it did,
** -1 if it failed (a constraint, a lock held past the timeout, a full disk,
** a read-only file) or matched no rule. A failed statement has been rolled
** back by SQLite before step returns.
**
** Outside a request scope each write is one statement in its own implicit
** transaction, which takes the write lock as it starts (waiting out the
** busy timeout); a scope takes it with BEGIN IMMEDIATE instead. A writer thus
** never holds a read snapshot that it must later upgrade, the deadlock that
** longer read-modify-write transactions avoid with BEGIN IMMEDIATE; and the
** constraints, not a read beforehand, decide whether a change may be made.
*/
int changeOne(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) return -1;
    return sqlite3_changes(sqlite3_db_handle(s)) == 1 ? 0 : -1;
}

/*
** Steps an existence query: 1 if a row came back, 0 if none, -1 on error.
*/
int exists(sqlite3_stmt* s) {
    switch (sqlite3_step(s)) {
        case SQLITE_ROW:
            return 1;
        case SQLITE_DONE:
            return 0;
        default:
            return -1;
    }
}

/*
** Reads the rule stored under `name`: as a read of the scope's snapshot, or,
** for `Access::kCheck`, inside the write transaction that a write of the
** same call will commit.
*/
int readRule(Access access, const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return WithScopeStmt(access, kStmtGet, [&](sqlite3_stmt* s) {
        if (TakeKeptRow(name, rule)) return 0;
        if (!BindText(s, 1, name) || sqlite3_step(s) != SQLITE_ROW) return -1;
        columnRule(s, rule);
        return 0;
    });
}

}  // namespace

bool Paths(qarn_engine::StorePaths& paths) {
    try {
        Store& st = TheStore();
        StoreHold hold(st);
        if (!st.open) return false;
        paths.store = st.path;
        paths.share = st.share;
        return true;
    } catch (...) {
        return false;
    }
}

bool FileInPlace() {
    try {
        Store& st = TheStore();
        StoreHold hold(st);
        return st.open && PathNamesOpenedFile(st);
    } catch (...) {
        return false;
    }
}

unsigned long ScopeId() {
    return impl::CurrentScopeId();
}

bool BeginWrite() {
    try {
        return BeginScopeWrite();
    } catch (...) {
        return false;
    }
}

int Enum(std::list<std::string>& names) {
    return WithScopeStmt(
        Access::kRead, kStmtEnum, [&](sqlite3_stmt* s) { return ScanRules(s, names); });
}

int Get(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return readRule(Access::kRead, name, rule);
}

int GetForWrite(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return readRule(Access::kCheck, name, rule);
}

int All(std::vector<_CUSTOMIZED_RULE_tag>& rules) {
    try {
        std::list<std::string> names;
        if (Enum(names) < 0) return -1;
        for (const std::string& n : names) {
            _CUSTOMIZED_RULE_tag r{};
            if (Get(n, r) < 0) return -1;
            rules.push_back(r);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int Add(const _CUSTOMIZED_RULE_tag& rule) {
    return WithScopeStmt(Access::kWrite, kStmtAdd, [&](sqlite3_stmt* s) {
        return bindRule(s, rule) ? changeOne(s) : -1;
    });
}

int Set(const std::string& origin, const _CUSTOMIZED_RULE_tag& rule) {
    return WithScopeStmt(Access::kWrite, kStmtSet, [&](sqlite3_stmt* s) {
        return bindRule(s, rule) && BindText(s, 7, origin) ? changeOne(s) : -1;
    });
}

int Delete(const std::string& name) {
    return WithScopeStmt(Access::kWrite, kStmtDel, [&](sqlite3_stmt* s) {
        return BindText(s, 1, name) ? changeOne(s) : -1;
    });
}

int SetEnabled(const std::string& name, bool enable) {
    return WithScopeStmt(Access::kWrite, kStmtControl, [&](sqlite3_stmt* s) {
        return sqlite3_bind_int(s, 1, enable ? 1 : 0) == SQLITE_OK && BindText(s, 2, name)
                   ? changeOne(s)
                   : -1;
    });
}

long long Count() {
    long long count = -1;
    const int rc = WithScopeStmt(Access::kCheck, kStmtCountRules, [&](sqlite3_stmt* s) {
        if (sqlite3_step(s) != SQLITE_ROW) return -1;
        count = sqlite3_column_int64(s, 0);
        return 0;
    });
    return rc < 0 ? -1 : count;
}

int NameFree(const std::string& name) {
    if (!qarn_rules::ValidName(name)) return -1;
    return WithScopeStmt(Access::kCheck, kStmtNameTaken, [&](sqlite3_stmt* s) {
        return BindText(s, 1, name) && exists(s) == 0 ? 0 : -1;
    });
}

int PortFree(const std::string& name, int port, const std::string& protocol) {
    if (!qarn_rules::PortInRange(port) || !qarn_rules::KnownProtocol(protocol)) return -1;
    return WithScopeStmt(Access::kCheck, kStmtPortTaken, [&](sqlite3_stmt* s) {
        return BindText(s, 1, protocol) && sqlite3_bind_int(s, 2, port) == SQLITE_OK &&
                       BindText(s, 3, name) && exists(s) == 0
                   ? 0
                   : -1;
    });
}

namespace {

int readSettings(Access access, const std::string& name, RuleSettings& settings) {
    return WithScopeStmt(access, kStmtGetSettings, [&](sqlite3_stmt* s) {
        if (!BindText(s, 1, name) || sqlite3_step(s) != SQLITE_ROW) return -1;
        settings.ruleId = sqlite3_column_int64(s, 0);
        return ColumnSettings(s, settings) ? 0 : -1;
    });
}

}  // namespace

int GetSettings(const std::string& name, RuleSettings& settings) {
    return readSettings(Access::kRead, name, settings);
}

int GetSettingsForWrite(const std::string& name, RuleSettings& settings) {
    return readSettings(Access::kCheck, name, settings);
}

int SetSettings(const std::string& name, const RuleSettings& settings) {
    if (!SettingsFit(settings)) return -1;  // before the write lock is taken
    return WithScopeStmt(Access::kWrite, kStmtSetSettings, [&](sqlite3_stmt* s) {
        return BindText(s, 1, name) && BindSettings(s, settings) ? changeOne(s) : -1;
    });
}

}  // namespace qarn_store

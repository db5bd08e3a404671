/*
** The rule library: keeps the log service's customized rules in one SQLite
** database and vets the names, ports and share folder that new rules use.
**
** One table holds one row per rule. The schema itself refuses every record
** that must never be stored (a bad name, protocol, port or flag, a second
** rule of the same name, a second rule on the same protocol and port), so
** that no writer - this library in another process included - can break
** those rules, and every write is a single statement that SQLite runs as its
** own transaction: it either happens completely or not at all.
**
** Every thread that calls the library gets a connection of its own, with
** its own prepared statements, so that calls from different threads run in
** parallel; SQLite's file locks order the writers among these connections
** just as they do among processes. Many processes may share the file too.
**
** A readers-writer gate ties the connections to the open store: every call
** holds it shared for its whole length, and Open and Close hold it
** exclusively while they switch or close the store. So Open and Close wait
** for the calls in flight, which finish against the store they began on;
** a call that starts once Close has returned fails; and no call ever sees
** half of a switch. Open bumps the store's generation, so a thread finds
** its old connection stale and opens a new one on its next call. Only
** Open's own connection creates the file and checks its pages; the others
** just open the checked file and prepare their statements.
**
** The writes that change what runs (add, set, delete, control) and the port
** and share checks also go through the runtime part (engine.cpp): it starts
** or stops the rule's log engine around the write and undoes that if the
** write fails, so that a failure leaves both the rules and the listeners as
** they were.
**
** Every function returns a negative value on failure and never throws: an
** SQLite error, a store that is not open and an exhausted heap all come
** back as -1 with the stored rules left as they were.
*/
#include <qarn/custrule.h>
#include <qarn/custrule_store.h>

#include "engine.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <atomic>
#include <shared_mutex>
#include <system_error>
#include <vector>

namespace {

/*
** The rule table. The integer id is the rowid: rules are enumerated in the
** order they were added, and a rename, being an UPDATE of the same row,
** keeps a rule in its place. Names compare byte for byte (BINARY).
**
** The name CHECK compares the length in characters with the length in bytes
** so that a name with an embedded NUL (which SQLite's text functions stop
** at) or with any non-ASCII byte is refused as well.
*/
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS rule("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE COLLATE BINARY"
    "  CHECK(typeof(name) = 'text'"
    "    AND length(CAST(name AS BLOB)) BETWEEN 1 AND 64"
    "    AND length(name) = length(CAST(name AS BLOB))"
    "    AND name NOT GLOB '*[^-A-Za-z0-9_]*'),"
    " format TEXT NOT NULL CHECK(typeof(format) = 'text'),"
    " protocol TEXT NOT NULL CHECK(protocol IN ('tcp', 'udp')),"
    " port INTEGER NOT NULL"
    "  CHECK(typeof(port) = 'integer' AND port BETWEEN 1 AND 65535),"
    " ssl INTEGER NOT NULL CHECK(ssl IN (0, 1)),"
    " enable INTEGER NOT NULL CHECK(enable IN (0, 1)),"
    " UNIQUE(protocol, port))";

/* Indices into the per-connection statement cache. */
enum Stmt {
    kStmtGet,
    kStmtAdd,
    kStmtSet,
    kStmtDel,
    kStmtControl,
    kStmtEnum,
    kStmtNameTaken,
    kStmtPortTaken,
    kStmtCount
};

/* One row per Stmt, in the same order. */
const char* const kStmtSql[kStmtCount] = {
    "SELECT name, format, protocol, port, ssl, enable FROM rule WHERE name = ?1",
    "INSERT INTO rule(name, format, protocol, port, ssl, enable)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    "UPDATE rule SET name = ?1, format = ?2, protocol = ?3, port = ?4,"
    " ssl = ?5, enable = ?6 WHERE name = ?7",
    "DELETE FROM rule WHERE name = ?1",
    "UPDATE rule SET enable = ?1 WHERE name = ?2",
    "SELECT name FROM rule ORDER BY id",
    "SELECT 1 FROM rule WHERE name = ?1",
    /* The UNIQUE(protocol, port) index answers this with one probe. */
    "SELECT 1 FROM rule WHERE protocol = ?1 AND port = ?2 AND name <> ?3",
};

/*
** How long a statement waits for another process's write transaction
** before it gives up with a failure. Writes are single short statements, so
** a wait this long means the other side is stuck, not busy.
*/
const int kBusyTimeoutMs = 5000;

/*
** An open database with its prepared statements. Statements are prepared
** once, when the connection is opened, so that no call parses SQL or reads
** the schema; SQLITE_PREPARE_PERSISTENT tells SQLite they will be reused.
** A connection is used by one thread at a time and is therefore opened
** without SQLite's own per-call mutex.
*/
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (sqlite3_stmt* s : stmt)
            sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }

    sqlite3* db = nullptr;
    sqlite3_stmt* stmt[kStmtCount] = {};
};

using Connections = std::vector<std::unique_ptr<Connection>>;

/*
** A readers-writer lock that lets a waiting writer in ahead of new readers:
** with dozens of threads calling without pause, a reader-first lock would
** keep Open and Close waiting for as long as the calls go on. No thread
** ever takes it twice, so the non-recursive kind is safe.
*/
class Gate {
public:
    Gate() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr,
                                      PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void lock() { check(pthread_rwlock_wrlock(&lock_)); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }

private:
    static void check(int rc) {
        if (rc != 0)
            throw std::system_error(rc, std::generic_category());
    }

    pthread_rwlock_t lock_;
};

/*
** The open store. `gate` guards everything but `conns`: the fields change
** only under it held exclusively. `conns` owns every connection opened on
** the current store, whichever thread uses it, so that Open and Close can
** close them all; its mutex lets threads add and remove their own while
** others hold the gate shared.
*/
struct Store {
    Gate gate;
    bool open = false;
    uint64_t generation = 0; // bumped by every Open and Close
    std::string path;
    std::string share;
    std::mutex connsMutex;
    Connections conns;
};

/*
** The store lives for the whole process, never destroyed, so that a thread
** still calling, or ending, while the process exits finds it intact;
** gCloseAtExit closes its connections then, which folds the log into the
** database file.
*/
std::atomic<bool> gStoreMade{false};

Store& store() {
    static Store* const s = [] {
        Store* made = new Store;
        gStoreMade.store(true, std::memory_order_release);
        return made;
    }();
    return *s;
}

void closeStore();

/*
** Only a store that was ever made has anything to close; making one here,
** while the library is being unloaded, would only leak it.
*/
struct CloseAtExit {
    ~CloseAtExit() {
        if (gStoreMade.load(std::memory_order_acquire))
            closeStore();
    }
} gCloseAtExit;

/*
** This thread's connection and the store generation it was opened on. A
** pointer whose generation is not the store's is stale: Open or Close has
** closed it, and it is never followed. The destructor closes a connection
** that is still current when the thread ends.
*/
struct ThreadConnection {
    Connection* conn = nullptr;
    uint64_t generation = 0;

    ~ThreadConnection() {
        if (!conn)
            return;
        try {
            Store& st = store();
            std::shared_lock<Gate> hold(st.gate);
            if (generation != st.generation)
                return;
            std::unique_ptr<Connection> mine;
            std::lock_guard<std::mutex> lock(st.connsMutex);
            for (auto it = st.conns.begin(); it != st.conns.end(); ++it)
                if (it->get() == conn) {
                    mine = std::move(*it);
                    st.conns.erase(it);
                    break;
                }
        } catch (...) {
        }
    }
};

thread_local ThreadConnection tConnection;

/*
** Resets a statement when the call that used it ends, on every path. A
** statement left unreset would hold its read snapshot open, which keeps a
** WAL reader pinned and stops checkpoints.
*/
class StmtUse {
public:
    explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
    StmtUse(const StmtUse&) = delete;
    StmtUse& operator=(const StmtUse&) = delete;
    ~StmtUse() { sqlite3_reset(s_); }
    sqlite3_stmt* get() const { return s_; }

private:
    sqlite3_stmt* s_;
};

/*
** Binds a string without copying it: SQLITE_STATIC is safe because every
** statement is reset before the call that bound it returns.
*/
bool bindText(sqlite3_stmt* s, int index, const std::string& text) {
    return sqlite3_bind_text64(s, index, text.data(), text.size(),
                               SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

/* Binds the six fields of a rule to parameters ?1 to ?6. */
bool bindRule(sqlite3_stmt* s, const _CUSTOMIZED_RULE_tag& rule) {
    return bindText(s, 1, rule.name) && bindText(s, 2, rule.format) &&
           bindText(s, 3, rule.protocol) &&
           sqlite3_bind_int(s, 4, rule.port) == SQLITE_OK &&
           sqlite3_bind_int(s, 5, rule.ssl ? 1 : 0) == SQLITE_OK &&
           sqlite3_bind_int(s, 6, rule.enable ? 1 : 0) == SQLITE_OK;
}

/* Copies a text column into `out`, reusing its buffer. */
void columnText(sqlite3_stmt* s, int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(s, column);
    int bytes = sqlite3_column_bytes(s, column);
    out.assign(text ? reinterpret_cast<const char*>(text) : "",
               static_cast<size_t>(bytes));
}

/*
** Steps a write statement that must change exactly one row: 0 if it did,
** -1 if it failed (a constraint, a lock held past the timeout, a full disk,
** a read-only file) or matched no rule. A failed statement has been rolled
** back by SQLite before step returns.
**
** Each write is one statement in its own implicit transaction, which takes
** the write lock as it starts (waiting out the busy timeout). A writer thus
** never holds a read snapshot that it must later upgrade, the deadlock that
** longer read-modify-write transactions avoid with BEGIN IMMEDIATE; and the
** constraints, not a read beforehand, decide whether a change may be made.
*/
int changeOne(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE)
        return -1;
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

/* A rule name: 1 to 64 characters of A-Z a-z 0-9 _ -. */
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

/*
** Whether the process may create files in the folder `st` describes. The
** permission bits that apply to it (owner, group or other) must grant
** write: root passes access(W_OK) on any folder whatever its mode, yet a
** folder an administrator set to 0555 is meant to be read-only, and the
** share check must say so for root as well.
*/
bool modeGrantsWrite(const struct stat& st) {
    uid_t uid = geteuid();
    if (st.st_uid == uid)
        return (st.st_mode & S_IWUSR) != 0;
    bool inGroup = st.st_gid == getegid();
    if (!inGroup) {
        int n = getgroups(0, nullptr);
        if (n > 0) {
            std::vector<gid_t> groups(static_cast<size_t>(n));
            n = getgroups(n, groups.data());
            for (int i = 0; i < n && !inGroup; ++i)
                inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
        }
    }
    return (st.st_mode & (inGroup ? S_IWGRP : S_IWOTH)) != 0;
}

/* Runs one statement of set-up SQL that returns nothing of interest. */
int execSql(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

/*
** Runs a pragma that answers one text row and compares the answer with
** `expected`: SQLITE_OK if they match, `mismatch` if they do not, or the
** error that stopped the pragma.
*/
int pragmaAnswers(sqlite3* db, const char* sql, const char* expected,
                  int mismatch) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const unsigned char* answer = sqlite3_column_text(s, 0);
            rc = answer && std::strcmp(reinterpret_cast<const char*>(answer),
                                       expected) == 0
                     ? SQLITE_OK
                     : mismatch;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

/*
** Switches the database to write-ahead logging and checks that it took
** (SQLITE_MISUSE if the file system keeps it in another mode).
** WAL lets readers go on while one writer commits, and a commit that was
** cut short by a crash is simply not found in the log on the next open,
** so the stored rules survive a kill at any moment. The mode is kept in the
** file, so later opens find it already set.
*/
int setWal(sqlite3* db) {
    return pragmaAnswers(db, "PRAGMA journal_mode=WAL", "wal", SQLITE_MISUSE);
}

/*
** Reads every page of the database once (without the slower index
** cross-checks) so that a damaged file is refused when the store is opened
** rather than part-way through some later call.
*/
int quickCheck(sqlite3* db) {
    return pragmaAnswers(db, "PRAGMA quick_check(1)", "ok", SQLITE_CORRUPT);
}

/*
** Opens the database at `path` into `conn` with the settings every
** connection needs, then prepares the statements; returns SQLITE_OK or the
** error that stopped it, with `why` set for the refusals SQLite does not
** word itself. `flags` are added to the open flags; `setUp` runs between the
** settings and the statements.
**
** synchronous=FULL syncs the log on every commit, so a rule that was
** reported stored is still there after a power cut, not only after a
** crash. The busy timeout makes a call wait for another connection's write
** instead of failing at once. A file the process cannot write is refused
** here, since SQLite would otherwise open it read-only without a word.
*/
template <typename SetUp>
int connect(const std::string& path, int flags, Connection& conn,
            std::string& why, SetUp setUp) {
    int rc = sqlite3_open_v2(path.c_str(), &conn.db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | flags,
                             nullptr);
    if (rc == SQLITE_OK && sqlite3_db_readonly(conn.db, "main") == 1) {
        why = "the file is read-only";
        return SQLITE_READONLY;
    }
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(conn.db, 1);
        rc = sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
    }
    if (rc == SQLITE_OK)
        rc = execSql(conn.db, "PRAGMA synchronous=FULL");
    if (rc == SQLITE_OK)
        rc = setUp(conn.db);
    for (int i = 0; i < kStmtCount && rc == SQLITE_OK; ++i)
        rc = sqlite3_prepare_v3(conn.db, kStmtSql[i], -1,
                                SQLITE_PREPARE_PERSISTENT, &conn.stmt[i],
                                nullptr);
    if (rc != SQLITE_OK && why.empty())
        why = conn.db && sqlite3_errcode(conn.db) != SQLITE_OK
                  ? sqlite3_errmsg(conn.db)
                  : sqlite3_errstr(rc);
    return rc;
}

/*
** Opens the store's first connection: creates the file and the table if
** missing, switches the file to write-ahead logging and checks every page,
** or returns false with the reason the file cannot be used. Parent folders
** are not created: a missing folder means a wrong path.
*/
bool openStoreConnection(const std::string& path, Connection& conn,
                         std::string& why) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        why = "not a usable file name";
        return false;
    }
    return connect(path, SQLITE_OPEN_CREATE, conn, why, [&](sqlite3* db) {
               int rc = setWal(db);
               if (rc == SQLITE_MISUSE)
                   why = "cannot switch the file to write-ahead logging";
               if (rc == SQLITE_OK)
                   rc = execSql(db, kSchema);
               return rc == SQLITE_OK ? quickCheck(db) : rc;
           }) == SQLITE_OK;
}

/*
** Opens a further connection to the store the first one has set up and
** checked. The log mode is kept in the file and the table exists, so this
** is cheap: no schema statement, no page check. The file is not created: if
** it has gone since the store was opened, the call fails.
*/
std::unique_ptr<Connection> openExtraConnection(const std::string& path) {
    auto conn = std::make_unique<Connection>();
    std::string why;
    if (connect(path, 0, *conn, why, [](sqlite3*) { return SQLITE_OK; }) !=
        SQLITE_OK)
        return nullptr;
    return conn;
}

/*
** The calling thread's connection to the open store, opened on its first
** call after each Open; null if it cannot be opened. The caller holds the
** gate shared, so the store cannot change meanwhile.
*/
Connection* threadConnection(Store& st) {
    if (tConnection.conn && tConnection.generation == st.generation)
        return tConnection.conn;
    std::unique_ptr<Connection> fresh = openExtraConnection(st.path);
    if (!fresh)
        return nullptr;
    Connection* conn = fresh.get();
    {
        std::lock_guard<std::mutex> lock(st.connsMutex);
        st.conns.push_back(std::move(fresh)); // on a throw, `fresh` keeps it
    }
    tConnection.conn = conn;
    tConnection.generation = st.generation;
    return tConnection.conn;
}

/*
** Runs `body` with the cached statement `which` of this thread's connection
** to the open store, holding the gate shared. Returns -1 if no store is
** open. This is the boundary where nothing may escape: a failed lock or
** allocation becomes -1.
*/
template <typename Body>
int withStmt(Stmt which, Body body) {
    try {
        Store& st = store();
        std::shared_lock<Gate> hold(st.gate);
        if (!st.open)
            return -1;
        Connection* conn = threadConnection(st);
        if (!conn)
            return -1;
        StmtUse use(conn->stmt[which]);
        return body(use.get());
    } catch (...) {
        return -1;
    }
}

/*
** Makes `conns`, `path` and `share` the store (an empty `conns` closes it;
** a closed store leaves every thread's connection stale, so that exit can
** close it after this thread's own has ended)
** and moves the connections of the previous store into `conns`, to be
** closed by the caller once the gate is released: no thread can reach them
** any more. Waits for the calls in flight. Returns false, changing nothing,
** if the gate cannot be taken.
*/
bool switchStore(Connections& conns, std::string& path, std::string& share) {
    Store& st = store();
    std::unique_lock<Gate> hold(st.gate, std::defer_lock);
    try {
        hold.lock();
    } catch (...) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(st.connsMutex);
        st.conns.swap(conns);
    }
    st.path.swap(path);
    st.share.swap(share);
    st.open = !st.conns.empty();
    ++st.generation;
    if (st.open) { // the opening thread keeps the first connection
        tConnection.conn = st.conns.front().get();
        tConnection.generation = st.generation;
    }
    return true;
}

/*
** Turns off SQLite's heap statistics, which count every allocation under
** one process-wide mutex: with a connection per thread that mutex, not the
** database, is what parallel reads would queue on. SQLite takes the setting
** only before it first initialises; if another part of the process has
** already used it, the call is refused and the statistics stay on, which
** costs speed and nothing else. Like any sqlite3_config, it must not race
** other threads' use of SQLite, so it runs once, on the first Open, which
** comes before this library's own first use of SQLite.
*/
void tuneSqliteOnce() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

void closeStore() {
    try {
        Connections none;
        std::string path, share;
        switchStore(none, path, share);
    } catch (...) {
    }
}

/*
** Runs `body` with the open store's paths, for the calls that also start,
** stop or ask about a rule's engine; -1 if no store is open.
*/
template <typename Body>
int withEngine(Body body) {
    try {
        qarn_engine::StorePaths paths;
        if (!qarn_engine::CurrentStorePaths(paths))
            return -1;
        return body(paths);
    } catch (...) {
        return -1;
    }
}

} // namespace

/* The open store's paths, read under the gate; false if none is open. */
bool qarn_engine::CurrentStorePaths(StorePaths& paths) {
    try {
        Store& st = store();
        std::shared_lock<Gate> hold(st.gate);
        if (!st.open)
            return false;
        paths.store = st.path;
        paths.share = st.share;
        return true;
    } catch (...) {
        return false;
    }
}

int QARNCustomizedRuleStoreOpen(const std::string& dbPath,
                                const std::string& shareDir,
                                std::string* error) {
    try {
        tuneSqliteOnce();
        Connections conns;
        conns.push_back(std::make_unique<Connection>());
        std::string why;
        if (!openStoreConnection(dbPath, *conns.front(), why)) {
            if (error)
                *error = "cannot open rule database " + dbPath + ": " + why;
            return -1;
        }
        /* Further connections open the file SQLite resolved, so that a
        ** relative path still names it after the process changes folder. */
        const char* full = sqlite3_db_filename(conns.front()->db, "main");
        std::string path = full && *full ? full : dbPath;
        std::string share = shareDir;
        if (!switchStore(conns, path, share)) {
            if (error)
                *error = "cannot open rule database " + dbPath +
                         ": the store is locked";
            return -1;
        }
        return 0; // `conns` now holds the previous store's and closes them
    } catch (...) {
        if (error) {
            try {
                *error = "cannot open rule database: out of memory";
            } catch (...) {
            }
        }
        return -1;
    }
}

void QARNCustomizedRuleStoreClose() {
    closeStore();
}

int QARNCustomizedRuleEnum(std::list<std::string>& names) {
    return withStmt(kStmtEnum, [&](sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            if (!text)
                return -1; // out of memory: names are NOT NULL
            int bytes = sqlite3_column_bytes(s, 0);
            names.emplace_back(reinterpret_cast<const char*>(text),
                               static_cast<size_t>(bytes));
        }
        return rc == SQLITE_DONE ? 0 : -1;
    });
}

int QARNCustomizedRuleGet(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return withStmt(kStmtGet, [&](sqlite3_stmt* s) {
        if (!bindText(s, 1, name) || sqlite3_step(s) != SQLITE_ROW)
            return -1;
        columnText(s, 0, rule.name);
        columnText(s, 1, rule.format);
        columnText(s, 2, rule.protocol);
        rule.port = sqlite3_column_int(s, 3);
        rule.ssl = sqlite3_column_int(s, 4) != 0;
        rule.enable = sqlite3_column_int(s, 5) != 0;
        return 0;
    });
}

int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag& rule) {
    return withEngine([&](const qarn_engine::StorePaths& paths) {
        return qarn_engine::Added(paths, rule, [&] {
            return withStmt(kStmtAdd, [&](sqlite3_stmt* s) {
                return bindRule(s, rule) ? changeOne(s) : -1;
            });
        });
    });
}

int QARNCustomizedRuleSet(const std::string& name,
                          const _CUSTOMIZED_RULE_tag& rule) {
    return withEngine([&](const qarn_engine::StorePaths& paths) {
        return qarn_engine::Changed(paths, name, rule, [&] {
            return withStmt(kStmtSet, [&](sqlite3_stmt* s) {
                return bindRule(s, rule) && bindText(s, 7, name) ? changeOne(s) : -1;
            });
        });
    });
}

int QARNCustomizedRuleDel(const std::string& name) {
    return withEngine([&](const qarn_engine::StorePaths& paths) {
        return qarn_engine::Deleted(paths, name, [&] {
            return withStmt(kStmtDel, [&](sqlite3_stmt* s) {
                return bindText(s, 1, name) ? changeOne(s) : -1;
            });
        });
    });
}

int QARNCustomziedRuleControl(const std::string& name,
                              _CUSTOMIZED_RULE_CMD_tag cmd) {
    int enable;
    switch (cmd) {
    case CUSTOMIZED_RULE_CMD_START:
        enable = 1;
        break;
    case CUSTOMIZED_RULE_CMD_STOP:
        enable = 0;
        break;
    default:
        return -1;
    }
    _CUSTOMIZED_RULE_tag rule{};
    if (QARNCustomizedRuleGet(name, rule) < 0)
        return -1;
    return withEngine([&](const qarn_engine::StorePaths& paths) {
        return qarn_engine::Controlled(paths, rule, enable == 1, [&] {
            return withStmt(kStmtControl, [&](sqlite3_stmt* s) {
                return sqlite3_bind_int(s, 1, enable) == SQLITE_OK && bindText(s, 2, name)
                           ? changeOne(s)
                           : -1;
            });
        });
    });
}

int QARNCustomizedRuleNameCheck(const std::string& name) {
    if (!validName(name))
        return -1;
    return withStmt(kStmtNameTaken, [&](sqlite3_stmt* s) {
        return bindText(s, 1, name) && exists(s) == 0 ? 0 : -1;
    });
}

int QARNCustomizedRulePortCheck(const std::string& name, int port,
                                const std::string& protocol) {
    if (port < 1 || port > 65535 || (protocol != "tcp" && protocol != "udp"))
        return -1;
    if (withStmt(kStmtPortTaken, [&](sqlite3_stmt* s) {
            return bindText(s, 1, protocol) &&
                           sqlite3_bind_int(s, 2, port) == SQLITE_OK &&
                           bindText(s, 3, name) && exists(s) == 0
                       ? 0
                       : -1;
        }) < 0)
        return -1;
    return withEngine([&](const qarn_engine::StorePaths& paths) {
        return qarn_engine::PortUsable(paths, name, port, protocol);
    });
}

int QARNCustomizedRuleShareCheck() {
    try {
        std::string share;
        {
            Store& st = store();
            std::shared_lock<Gate> hold(st.gate);
            if (!st.open)
                return -1;
            share = st.share;
        }
        struct stat st;
        if (share.empty() || share.find('\0') != std::string::npos ||
            stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return -1;
        /* Engines that drop to a user of their own write as that user. */
        int engine = qarn_engine::ShareUsableByEngine(share);
        if (engine <= 0)
            return engine;
        /* access() also catches a read-only mount and, for other users, a
        ** folder they may not write; AT_EACCESS asks for the effective ids. */
        if (!modeGrantsWrite(st) ||
            faccessat(AT_FDCWD, share.c_str(), W_OK, AT_EACCESS) != 0)
            return -1;
        return 0;
    } catch (...) {
        return -1;
    }
}

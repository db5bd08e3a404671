/*
** The rule library: keeps the log service's customized rules in one SQLite
** database and vets the names, ports and share folder that new rules use.
**
** One table holds one row per rule. The schema itself refuses every record
** that must never be stored (a bad name, protocol, port or flag, a second
** rule of the same name, a second rule on the same protocol and port), so
** that no writer - this library in another process included - can break
** those rules, and every write is a single statement that SQLite runs as its
** own transaction (or, in a request scope, as the end of the scope's one
** write transaction): it either happens completely or not at all.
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
** A request scope (QARNCustomizedRuleScopeBegin/End, see the section
** below) makes the calls of one request one snapshot for its reads and one
** transaction for its checks and the write they guard.
**
** This is the store layer (store.h): SQL only. The rule functions that
** modules call are the rules layer's (rules.cpp), which orders these calls
** with the engine changes they need.
**
** Every function returns a negative value on failure and never throws: an
** SQLite error, a store that is not open and an exhausted heap all come
** back as -1 with the stored rules left as they were.
*/
#include <qarn/custrule.h>
#include <qarn/custrule_store.h>

#include "store.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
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
    " format TEXT NOT NULL"
    "  CHECK(typeof(format) = 'text' AND length(CAST(format AS BLOB)) <= 1024),"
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
    kStmtBeginRead,
    kStmtBeginWrite,
    kStmtCommit,
    kStmtRollback,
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
    /* Every field, so that a scope can answer the reads by name that
    ** follow from this one scan; without a scope only the name is read. */
    "SELECT name, format, protocol, port, ssl, enable FROM rule ORDER BY id",
    "SELECT 1 FROM rule WHERE name = ?1",
    /* The UNIQUE(protocol, port) index answers this with one probe. */
    "SELECT 1 FROM rule WHERE protocol = ?1 AND port = ?2 AND name <> ?3",
    /* A scope's transactions; see the section on request scopes. */
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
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
        for (sqlite3_stmt* s : stmt) sqlite3_finalize(s);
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
** ever takes it twice (a thread whose request scope holds it does not take
** it again), so the non-recursive kind is safe.
*/
class Gate {
public:
    Gate() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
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
        if (rc != 0) throw std::system_error(rc, std::generic_category());
    }

    pthread_rwlock_t lock_;
};

/* Which file a path named: its device and inode. */
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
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
    uint64_t generation = 0;  // bumped by every Open and Close
    std::string path;
    FileId file;  // the file `path` named when the store was opened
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
        if (gStoreMade.load(std::memory_order_acquire)) closeStore();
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
        if (!conn) return;
        try {
            Store& st = store();
            std::shared_lock<Gate> hold(st.gate);
            if (generation != st.generation) return;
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
    return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
}

/* Binds the six fields of a rule to parameters ?1 to ?6. */
bool bindRule(sqlite3_stmt* s, const _CUSTOMIZED_RULE_tag& rule) {
    return bindText(s, 1, rule.name) && bindText(s, 2, rule.format) &&
           bindText(s, 3, rule.protocol) && sqlite3_bind_int(s, 4, rule.port) == SQLITE_OK &&
           sqlite3_bind_int(s, 5, rule.ssl ? 1 : 0) == SQLITE_OK &&
           sqlite3_bind_int(s, 6, rule.enable ? 1 : 0) == SQLITE_OK;
}

/* Copies a text column into `out`, reusing its buffer. */
void columnText(sqlite3_stmt* s, int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(s, column);
    int bytes = sqlite3_column_bytes(s, column);
    out.assign(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(bytes));
}

/* Reads the six fields of a rule from columns 0 to 5 of the current row. */
void columnRule(sqlite3_stmt* s, _CUSTOMIZED_RULE_tag& rule) {
    columnText(s, 0, rule.name);
    columnText(s, 1, rule.format);
    columnText(s, 2, rule.protocol);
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

/* A rule name: 1 to 64 characters of A-Z a-z 0-9 _ -. */
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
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
    if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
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
int pragmaAnswers(sqlite3* db, const char* sql, const char* expected, int mismatch) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            const unsigned char* answer = sqlite3_column_text(s, 0);
            rc = answer && std::strcmp(reinterpret_cast<const char*>(answer), expected) == 0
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
int connect(const std::string& path, int flags, Connection& conn, std::string& why, SetUp setUp) {
    int rc = sqlite3_open_v2(
        path.c_str(), &conn.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | flags, nullptr);
    if (rc == SQLITE_OK && sqlite3_db_readonly(conn.db, "main") == 1) {
        why = "the file is read-only";
        return SQLITE_READONLY;
    }
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(conn.db, 1);
        rc = sqlite3_busy_timeout(conn.db, kBusyTimeoutMs);
    }
    if (rc == SQLITE_OK) rc = execSql(conn.db, "PRAGMA synchronous=FULL");
    if (rc == SQLITE_OK) rc = setUp(conn.db);
    for (int i = 0; i < kStmtCount && rc == SQLITE_OK; ++i)
        rc = sqlite3_prepare_v3(
            conn.db, kStmtSql[i], -1, SQLITE_PREPARE_PERSISTENT, &conn.stmt[i], nullptr);
    if (rc != SQLITE_OK && why.empty())
        why = conn.db && sqlite3_errcode(conn.db) != SQLITE_OK ? sqlite3_errmsg(conn.db)
                                                               : sqlite3_errstr(rc);
    return rc;
}

/*
** Opens the store's first connection: creates the file and the table if
** missing, switches the file to write-ahead logging and checks every page,
** or returns false with the reason the file cannot be used. Parent folders
** are not created: a missing folder means a wrong path.
*/
bool openStoreConnection(const std::string& path, Connection& conn, std::string& why) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        why = "not a usable file name";
        return false;
    }
    return connect(path, SQLITE_OPEN_CREATE, conn, why, [&](sqlite3* db) {
               int rc = setWal(db);
               if (rc == SQLITE_MISUSE) why = "cannot switch the file to write-ahead logging";
               if (rc == SQLITE_OK) rc = execSql(db, kSchema);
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
    if (connect(path, 0, *conn, why, [](sqlite3*) { return SQLITE_OK; }) != SQLITE_OK)
        return nullptr;
    return conn;
}

/*
** Whether the store's path still names the file that was opened; the
** caller holds the gate. Someone who removes the file, or puts another in
** its place, while the store is open would otherwise have every later write
** succeed into a file that no one will open again: the writes fail instead,
** and reads go on from the connections open on that file. A thread without
** one does not open the path anew: what it would find there is not the
** store, and the log file beside it belongs to the file that went.
*/
bool fileInPlace(const Store& st) {
    struct stat now;
    return stat(st.path.c_str(), &now) == 0 && now.st_dev == st.file.dev &&
           now.st_ino == st.file.ino;
}

/*
** The calling thread's connection to the open store, opened on its first
** call after each Open; null if it cannot be opened. The caller holds the
** gate shared, so the store cannot change meanwhile.
*/
Connection* threadConnection(Store& st) {
    if (tConnection.conn && tConnection.generation == st.generation) return tConnection.conn;
    if (!fileInPlace(st)) return nullptr;
    std::unique_ptr<Connection> fresh = openExtraConnection(st.path);
    if (!fresh) return nullptr;
    Connection* conn = fresh.get();
    {
        std::lock_guard<std::mutex> lock(st.connsMutex);
        st.conns.push_back(std::move(fresh));  // on a throw, `fresh` keeps it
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
        if (!st.open) return -1;
        Connection* conn = threadConnection(st);
        if (!conn) return -1;
        StmtUse use(conn->stmt[which]);
        return body(use.get());
    } catch (...) {
        return -1;
    }
}

/*
** Request scopes.
**
** A scope is per thread: the calls a thread makes between Begin and End
** are one request. Its reads share one read transaction, begun by the
** first of them (BEGIN, whose snapshot SQLite takes at the first step). The
** name and port checks and the writes share one write transaction, begun
** by the first of them with BEGIN IMMEDIATE, which takes the write lock at
** once (waiting out the busy timeout): the checks then see the state the
** write will change, and no other writer, in this process or another, can
** come between them. The write commits it; End rolls back one that no write
** followed, and ends a read transaction.
**
** A read transaction is never turned into a write one: a check or write
** ends it first. Two connections that each hold a snapshot and each want
** the write lock would otherwise wait for each other until one failed with
** SQLITE_BUSY. Reads inside a write transaction see its state, and a read
** after the write begins a new snapshot, which holds the write.
**
** The enumeration in a read transaction reads every field in its one scan
** and keeps the rows; the reads by name that follow it, in its order, are
** answered from them, each row once. Every other read asks
** SQLite inside the same snapshot, so whatever a read returns is what the
** store held at the snapshot.
**
** What a scope holds between calls: while it has a transaction open, the
** thread holds the gate shared (taken by the call that begins the
** transaction, released when it ends), so Open and Close wait for the
** transaction rather than close a connection under it, and its calls do not
** take the gate again. A thread holding the gate shared never waits for it:
** a call of another thread that waits for this scope's write lock holds the
** gate shared too, and Open or Close, waiting to take it exclusively, holds
** no lock that either of them needs. Without an open transaction a scope
** holds nothing.
**
** The scopes of one process take turns for the write lock, first come
** first served, before they ask SQLite for it. SQLite's busy handler polls
** with growing sleeps, so a thread that waits there loses to threads that
** take the lock again at once, and under a steady stream of writes it could
** wait out the whole busy timeout. Writers in other processes, and calls
** outside a scope, still meet only SQLite's locks.
*/

/* A first-come, first-served turn for this process's write transactions. */
class WriterTurns {
public:
    void take() {
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t mine = next_++;
        turn_.wait(lock, [&] { return serving_ == mine; });
    }
    void give() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};

/* Never destroyed, like the store: threads may still end after exit. */
WriterTurns& writerTurns() {
    static WriterTurns* const turns = new WriterTurns;
    return *turns;
}

enum class Txn { kNone, kRead, kWrite };

/*
** The enumeration's rows, kept for the reads by name that follow it: the
** text of every row in one buffer and a fixed-size entry per row, so that
** keeping a row allocates nothing of its own and growing moves plain bytes.
*/
struct KeptRows {
    struct Row {
        size_t at;  // name, format and protocol, one after another
        uint32_t nameBytes;
        uint32_t formatBytes;
        uint32_t protocolBytes;
        int port;
        bool ssl;
        bool enable;
    };

    std::string text;
    std::vector<Row> rows;
    size_t next = 0;  // the first row not yet handed over

    /* Keeps the current row; false if SQLite ran out of memory for it. */
    bool keep(sqlite3_stmt* s) {
        Row row{text.size(),
                0,
                0,
                0,
                sqlite3_column_int(s, 3),
                sqlite3_column_int(s, 4) != 0,
                sqlite3_column_int(s, 5) != 0};
        if (!append(s, 0, row.nameBytes) || !append(s, 1, row.formatBytes) ||
            !append(s, 2, row.protocolBytes))
            return false;
        rows.push_back(row);
        return true;
    }
    /* Fills `rule` from the next row if that row is `name`'s. */
    bool takeNext(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
        if (next >= rows.size()) return false;
        const Row& row = rows[next];
        const char* at = text.data() + row.at;
        if (name.size() != row.nameBytes || std::memcmp(at, name.data(), name.size()) != 0)
            return false;
        rule.name.assign(at, row.nameBytes);
        rule.format.assign(at + row.nameBytes, row.formatBytes);
        rule.protocol.assign(at + row.nameBytes + row.formatBytes, row.protocolBytes);
        rule.port = row.port;
        rule.ssl = row.ssl;
        rule.enable = row.enable;
        ++next;
        return true;
    }
    /* Forgets the rows; a large buffer is given back. */
    void clear() {
        if (rows.capacity() > 4096) {
            std::vector<Row>().swap(rows);
            std::string().swap(text);
        } else {
            rows.clear();
            text.clear();
        }
        next = 0;
    }

private:
    /* The columns are NOT NULL: no text means no memory. */
    bool append(sqlite3_stmt* s, int column, uint32_t& bytes) {
        const unsigned char* t = sqlite3_column_text(s, column);
        if (!t) return false;
        bytes = static_cast<uint32_t>(sqlite3_column_bytes(s, column));
        text.append(reinterpret_cast<const char*>(t), bytes);
        return true;
    }
};

struct Scope {
    int depth = 0;
    Txn txn = Txn::kNone;
    bool hasTurn = false;        // holds this process's writer turn
    Connection* conn = nullptr;  // the open transaction's connection
    bool broken = false;         // SQLite ended a transaction of the scope
    KeptRows kept;               // the enumeration's rows, in its order
    unsigned long id = 0;        // new for each outermost scope

    ~Scope();
};

/* The source of scope ids. */
std::atomic<unsigned long> gScopeIds{0};

/*
** The calling thread's scope. tConnection is touched first so that it is
** made before the scope and therefore outlives it: the scope, ended at
** thread exit, releases the gate that the connection's own clean-up takes.
*/
thread_local Scope tScope;

Scope& threadScope() {
    (void)tConnection.conn;
    return tScope;
}

void giveTurn(Scope& sc) {
    if (sc.hasTurn) {
        sc.hasTurn = false;
        writerTurns().give();
    }
}

/*
** Ends the scope's transaction, rolling it back if SQLite has not already
** ended it: a read loses nothing, and a write transaction still open here
** had no write. `release` gives the gate back.
*/
void endTransaction(Scope& sc, bool release) {
    if (sc.txn == Txn::kNone) return;
    if (!sqlite3_get_autocommit(sc.conn->db)) {
        StmtUse rollback(sc.conn->stmt[kStmtRollback]);
        sqlite3_step(rollback.get());
    }
    sc.txn = Txn::kNone;
    sc.conn = nullptr;
    sc.kept.clear();
    giveTurn(sc);
    if (release) store().gate.unlock_shared();
}

Scope::~Scope() {
    endTransaction(*this, true);
}

/*
** Makes sure the scope has a transaction of the kind `want` open (a write
** transaction serves reads as well), beginning it on this thread's
** connection, or returns false with none open and the gate released.
*/
bool enterTransaction(Scope& sc, Txn want) {
    if (sc.txn == want || sc.txn == Txn::kWrite) return true;
    Store& st = store();
    if (sc.txn == Txn::kRead)
        endTransaction(sc, false);  // keeps the gate
    else
        st.gate.lock_shared();
    try {
        Connection* conn = st.open ? threadConnection(st) : nullptr;
        if (conn && want == Txn::kWrite) {
            writerTurns().take();
            sc.hasTurn = true;
        }
        if (conn) {
            StmtUse begin(conn->stmt[want == Txn::kRead ? kStmtBeginRead : kStmtBeginWrite]);
            if (sqlite3_step(begin.get()) == SQLITE_DONE) {
                sc.txn = want;
                sc.conn = conn;
                return true;
            }
        }
    } catch (...) {
    }
    giveTurn(sc);
    st.gate.unlock_shared();
    return false;
}

/*
** Ends a scope's write transaction after its write: commits it if the
** write succeeded, rolls it back otherwise. Returns the write's result, or
** -1 if the commit failed.
*/
int finishWrite(Scope& sc, int rc) {
    if (rc == 0) {
        StmtUse commit(sc.conn->stmt[kStmtCommit]);
        if (sqlite3_step(commit.get()) != SQLITE_DONE) rc = -1;
    }
    endTransaction(sc, true);
    return rc;
}

enum class Access { kRead, kCheck, kWrite };

/*
** withStmt for the nine functions: without a scope it is withStmt itself;
** inside one, `body` runs in the scope's transaction of the kind `access`
** needs, and a write commits it. A transaction that SQLite ended on its own
** (it rolls back on a full disk or an I/O error) breaks the scope: its
** later calls fail, since their checks or snapshot are gone.
*/
template <typename Body>
int withScopeStmt(Access access, Stmt which, Body body) {
    Scope& sc = threadScope();
    if (sc.depth == 0) return withStmt(which, body);
    try {
        if (sc.broken || !enterTransaction(sc, access == Access::kRead ? Txn::kRead : Txn::kWrite))
            return -1;
        int rc;
        {
            StmtUse use(sc.conn->stmt[which]);
            rc = body(use.get());
        }
        if (sqlite3_get_autocommit(sc.conn->db)) {
            sc.broken = true;
            endTransaction(sc, true);
            return -1;
        }
        return access == Access::kWrite ? finishWrite(sc, rc) : rc;
    } catch (...) {
        return -1;  // the transaction stays open for End to close
    }
}

template <typename Body>
int withReadStmt(Stmt which, Body body) {
    return withScopeStmt(Access::kRead, which, body);
}

template <typename Body>
int withCheckStmt(Stmt which, Body body) {
    return withScopeStmt(Access::kCheck, which, body);
}

template <typename Body>
int withWriteStmt(Stmt which, Body body) {
    return withScopeStmt(Access::kWrite, which, body);
}

/*
** Holds the gate shared for a call that does not go through a statement,
** unless this thread's scope already holds it.
*/
class StoreHold {
public:
    explicit StoreHold(Store& st) : st_(st), mine_(threadScope().txn == Txn::kNone) {
        if (mine_) st_.gate.lock_shared();
    }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
    ~StoreHold() {
        if (mine_) st_.gate.unlock_shared();
    }

private:
    Store& st_;
    bool mine_;
};

/*
** Steps the enumeration, appending each name to `names`. In a scope's
** read transaction the rows are kept for the reads by name that follow.
*/
int scanRules(sqlite3_stmt* s, std::list<std::string>& names) {
    Scope& sc = threadScope();
    bool keep = sc.txn == Txn::kRead;
    if (keep) sc.kept.clear();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        if (!text) break;  // out of memory: names are NOT NULL
        int bytes = sqlite3_column_bytes(s, 0);
        names.emplace_back(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
        if (keep && !sc.kept.keep(s)) break;
    }
    if (rc != SQLITE_DONE) {
        if (keep) sc.kept.clear();
        return -1;
    }
    return 0;
}

/*
** Answers a read by name from the rows the scope's enumeration kept, if it
** asks for the next of them: hands that row over and returns true.
*/
bool takeKeptRow(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return threadScope().kept.takeNext(name, rule);
}

/*
** Open and Close called inside a scope end its transaction first: the
** gate it holds would keep them waiting for this very thread.
*/
void endThisThreadsTransaction() {
    endTransaction(threadScope(), true);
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
bool switchStore(Connections& conns, std::string& path, std::string& share, FileId file = {}) {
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
    st.file = file;
    st.open = !st.conns.empty();
    ++st.generation;
    if (st.open) {  // the opening thread keeps the first connection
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
** Reads the rule stored under `name`: as a read of the scope's snapshot, or,
** for `Access::kCheck`, inside the write transaction that a write of the
** same call will commit.
*/
int readRule(Access access, const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return withScopeStmt(access, kStmtGet, [&](sqlite3_stmt* s) {
        if (takeKeptRow(name, rule)) return 0;
        if (!bindText(s, 1, name) || sqlite3_step(s) != SQLITE_ROW) return -1;
        columnRule(s, rule);
        return 0;
    });
}

/*
** Whether the store's writes may go on: its path must still name the file
** that was opened (see fileInPlace).
*/
bool storeFileInPlace() {
    Store& st = store();
    StoreHold hold(st);
    return st.open && fileInPlace(st);
}

}  // namespace

int QARNCustomizedRuleStoreOpen(const std::string& dbPath, const std::string& shareDir,
                                std::string* error) {
    try {
        tuneSqliteOnce();
        endThisThreadsTransaction();
        Connections conns;
        conns.push_back(std::make_unique<Connection>());
        std::string why;
        if (!openStoreConnection(dbPath, *conns.front(), why)) {
            if (error) *error = "cannot open rule database " + dbPath + ": " + why;
            return -1;
        }
        /* Further connections open the file SQLite resolved, so that a
        ** relative path still names it after the process changes folder. */
        const char* full = sqlite3_db_filename(conns.front()->db, "main");
        std::string path = full && *full ? full : dbPath;
        /* The share is kept as a full path for the same reason, and because
        ** the engines, which run from /, are given it in their configs. */
        std::string share = shareDir;
        if (!share.empty() && share[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) share = std::string(cwd) + "/" + share;
        }
        struct stat opened;
        if (stat(path.c_str(), &opened) != 0) {
            if (error) *error = "cannot open rule database " + dbPath + ": " + std::strerror(errno);
            return -1;
        }
        if (!switchStore(conns, path, share, FileId{opened.st_dev, opened.st_ino})) {
            if (error) *error = "cannot open rule database " + dbPath + ": the store is locked";
            return -1;
        }
        return 0;  // `conns` now holds the previous store's and closes them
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
    endThisThreadsTransaction();
    closeStore();
}

void QARNCustomizedRuleScopeBegin() {
    Scope& sc = threadScope();
    if (sc.depth++ == 0) sc.id = ++gScopeIds;
}

void QARNCustomizedRuleScopeEnd() {
    Scope& sc = threadScope();
    if (sc.depth == 0 || --sc.depth > 0) return;
    endTransaction(sc, true);
    sc.broken = false;
}

// ---------------------------------------------------------------------------
// The store's calls (store.h).

namespace qarn_store {

bool Paths(qarn_engine::StorePaths& paths) {
    try {
        Store& st = store();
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
        return storeFileInPlace();
    } catch (...) {
        return false;
    }
}

unsigned long ScopeId() {
    Scope& sc = threadScope();
    return sc.depth > 0 ? sc.id : 0;
}

bool BeginWrite() {
    try {
        Scope& sc = threadScope();
        return sc.depth == 0 || (!sc.broken && enterTransaction(sc, Txn::kWrite));
    } catch (...) {
        return false;
    }
}

int Enum(std::list<std::string>& names) {
    return withReadStmt(kStmtEnum, [&](sqlite3_stmt* s) { return scanRules(s, names); });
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
    return withWriteStmt(kStmtAdd,
                         [&](sqlite3_stmt* s) { return bindRule(s, rule) ? changeOne(s) : -1; });
}

int Set(const std::string& origin, const _CUSTOMIZED_RULE_tag& rule) {
    return withWriteStmt(kStmtSet, [&](sqlite3_stmt* s) {
        return bindRule(s, rule) && bindText(s, 7, origin) ? changeOne(s) : -1;
    });
}

int Delete(const std::string& name) {
    return withWriteStmt(kStmtDel,
                         [&](sqlite3_stmt* s) { return bindText(s, 1, name) ? changeOne(s) : -1; });
}

int SetEnabled(const std::string& name, bool enable) {
    return withWriteStmt(kStmtControl, [&](sqlite3_stmt* s) {
        return sqlite3_bind_int(s, 1, enable ? 1 : 0) == SQLITE_OK && bindText(s, 2, name)
                   ? changeOne(s)
                   : -1;
    });
}

int NameFree(const std::string& name) {
    if (!validName(name)) return -1;
    return withCheckStmt(kStmtNameTaken, [&](sqlite3_stmt* s) {
        return bindText(s, 1, name) && exists(s) == 0 ? 0 : -1;
    });
}

int PortFree(const std::string& name, int port, const std::string& protocol) {
    if (port < 1 || port > 65535 || (protocol != "tcp" && protocol != "udp")) return -1;
    return withCheckStmt(kStmtPortTaken, [&](sqlite3_stmt* s) {
        return bindText(s, 1, protocol) && sqlite3_bind_int(s, 2, port) == SQLITE_OK &&
                       bindText(s, 3, name) && exists(s) == 0
                   ? 0
                   : -1;
    });
}

int ShareWritable(std::string& share) {
    try {
        {
            Store& st = store();
            StoreHold hold(st);
            if (!st.open) return -1;
            share = st.share;
        }
        struct stat st;
        if (share.empty() || share.find('\0') != std::string::npos ||
            stat(share.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return 0;
        /* access() also catches a read-only mount and, for other users, a
        ** folder they may not write; AT_EACCESS asks for the effective ids. */
        return modeGrantsWrite(st) && faccessat(AT_FDCWD, share.c_str(), W_OK, AT_EACCESS) == 0 ? 1
                                                                                                : 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace qarn_store

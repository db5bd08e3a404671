/*
** The store's connections and the gate that ties them to the open store:
** opening and closing the store (QARNCustomizedRuleStoreOpen and Close),
** each thread's connection, and the calls' way in to a statement.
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
** Open's own connection creates the file, checks its schema version and its
** pages and migrates it (store_schema.cpp); the others just open the
** checked file and prepare their statements.
**
** Every function returns a negative value on failure and never throws: an
** SQLite error, a store that is not open and an exhausted heap all come
** back as -1 with the stored rules left as they were.
*/
#include <qarn/custrule_store.h>

#include "store_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <thread>

namespace qarn_store::impl {
namespace {

/*
** How long a statement waits for another process's write transaction
** before it gives up with a failure. Writes are single short statements, so
** a wait this long means the other side is stuck, not busy.
*/
const std::chrono::milliseconds kBusyTimeout{5000};

/*
** The store lives for the whole process, never destroyed, so that a thread
** still calling, or ending, while the process exits finds it intact;
** gCloseAtExit closes its connections then, which folds the log into the
** database file.
*/
std::atomic<bool> gStoreMade{false};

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
struct ConnectionSlot {
    Connection* conn = nullptr;
    uint64_t generation = 0;

    ~ConnectionSlot() {
        if (!conn) return;
        try {
            Store& st = TheStore();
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

ConnectionSlot& threadSlot() {
    static thread_local ConnectionSlot slot;
    return slot;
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
**
** Switching a file that is in another mode (a new one) needs it alone, and
** of two openers switching at once one is told SQLITE_BUSY straight away,
** without its busy handler, since each holds what the other waits for: it
** tries again, for as long as the busy timeout, and then finds the switch
** made.
*/
int setWal(sqlite3* db) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
    for (;;) {
        int rc = pragmaAnswers(db, "PRAGMA journal_mode=WAL", "wal", SQLITE_MISUSE);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
** crash. Foreign keys are enforced, so that a rule's settings go with it.
** The busy timeout makes a call wait for another connection's write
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
        rc = sqlite3_busy_timeout(conn.db, static_cast<int>(kBusyTimeout.count()));
    }
    if (rc == SQLITE_OK) rc = execSql(conn.db, "PRAGMA synchronous=FULL");
    if (rc == SQLITE_OK) rc = execSql(conn.db, "PRAGMA foreign_keys=ON");
    if (rc == SQLITE_OK) rc = setUp(conn.db);
    for (int i = 0; i < kStmtCount && rc == SQLITE_OK; ++i)
        rc = sqlite3_prepare_v3(conn.db,
                                StmtSql(static_cast<Stmt>(i)),
                                -1,
                                SQLITE_PREPARE_PERSISTENT,
                                &conn.stmt[i],
                                nullptr);
    if (rc != SQLITE_OK && why.empty())
        why = conn.db && sqlite3_errcode(conn.db) != SQLITE_OK ? sqlite3_errmsg(conn.db)
                                                               : sqlite3_errstr(rc);
    return rc;
}

/*
** The first connection's set-up: refuses a schema version this code does
** not know before anything is written (and leaves the log of such a file
** unfolded when it closes), then switches the file to write-ahead logging,
** checks every page and brings the schema to this code's version.
*/
int setUpStore(sqlite3* db, std::string& why) {
    int rc = CheckSchemaVersion(db, why);
    if (rc != SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return rc;
    }
    rc = setWal(db);
    if (rc == SQLITE_MISUSE) why = "cannot switch the file to write-ahead logging";
    if (rc == SQLITE_OK) rc = quickCheck(db);
    return rc == SQLITE_OK ? Migrate(db, why) : rc;
}

/*
** Opens the store's first connection: creates the file if missing and sets
** it up (setUpStore), or returns false with the reason the file cannot be
** used. Parent folders are not created: a missing folder means a wrong
** path.
*/
bool openStoreConnection(const std::string& path, Connection& conn, std::string& why) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        why = "not a usable file name";
        return false;
    }
    return connect(path, SQLITE_OPEN_CREATE, conn, why, [&](sqlite3* db) {
               return setUpStore(db, why);
           }) == SQLITE_OK;
}

/*
** Opens a further connection to the store the first one has set up and
** checked. The log mode is kept in the file and the tables exist, so this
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
** Makes `conns`, `path` and `share` the store (an empty `conns` closes it;
** a closed store leaves every thread's connection stale, so that exit can
** close it after this thread's own has ended)
** and moves the connections of the previous store into `conns`, to be
** closed by the caller once the gate is released: no thread can reach them
** any more. Waits for the calls in flight. Returns false, changing nothing,
** if the gate cannot be taken.
*/
bool switchStore(Connections& conns, std::string& path, std::string& share, FileId file = {}) {
    Store& st = TheStore();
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
        threadSlot().conn = st.conns.front().get();
        threadSlot().generation = st.generation;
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
** The absolute share folder: the engines, which run from /, are given it in
** their configs, and a relative one must still name it after the process
** changes folder.
*/
std::string absoluteShare(const std::string& shareDir) {
    std::string share = shareDir;
    if (!share.empty() && share[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) share = std::string(cwd) + "/" + share;
    }
    return share;
}

}  // namespace

Store& TheStore() {
    static Store* const s = [] {
        Store* made = new Store;
        gStoreMade.store(true, std::memory_order_release);
        return made;
    }();
    return *s;
}

void TouchThreadConnection() {
    (void)threadSlot();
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
bool PathNamesOpenedFile(const Store& st) {
    struct stat now;
    return stat(st.path.c_str(), &now) == 0 && now.st_dev == st.file.dev &&
           now.st_ino == st.file.ino;
}

Connection* ThreadConnection(Store& st) {
    ConnectionSlot& slot = threadSlot();
    if (slot.conn && slot.generation == st.generation) return slot.conn;
    if (!PathNamesOpenedFile(st)) return nullptr;
    std::unique_ptr<Connection> fresh = openExtraConnection(st.path);
    if (!fresh) return nullptr;
    Connection* conn = fresh.get();
    {
        std::lock_guard<std::mutex> lock(st.connsMutex);
        st.conns.push_back(std::move(fresh));  // on a throw, `fresh` keeps it
    }
    slot.conn = conn;
    slot.generation = st.generation;
    return conn;
}

/* This is the boundary where nothing may escape: a failed lock or
** allocation becomes -1. */
int WithStmt(Stmt which, StmtBody body) {
    try {
        Store& st = TheStore();
        std::shared_lock<Gate> hold(st.gate);
        if (!st.open) return -1;
        Connection* conn = ThreadConnection(st);
        if (!conn) return -1;
        StmtUse use(conn->stmt[which]);
        return body(use.get());
    } catch (...) {
        return -1;
    }
}

}  // namespace qarn_store::impl

using namespace qarn_store::impl;

int QARNCustomizedRuleStoreOpen(const std::string& dbPath, const std::string& shareDir,
                                std::string* error) {
    try {
        tuneSqliteOnce();
        EndThisThreadsTransaction();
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
        std::string share = absoluteShare(shareDir);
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
    EndThisThreadsTransaction();
    closeStore();
}

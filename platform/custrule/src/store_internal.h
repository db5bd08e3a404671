// The store layer's private header: the types and helpers that its files
// share. The schema and the statements (store_schema.cpp), connections and
// the open/close gate (store_connections.cpp), request scopes and their
// transactions (store_scopes.cpp), the settings' values
// (store_settings.cpp) and the calls of store.h (store_calls.cpp). Nothing
// outside the store includes it.
#ifndef QARN_CUSTRULE_STORE_INTERNAL_H
#define QARN_CUSTRULE_STORE_INTERNAL_H

#include <pthread.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "store.h"

namespace qarn_store::impl {

// ---------------------------------------------------------------------------
// The schema and the statements (store_schema.cpp).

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
    kStmtCountRules,
    kStmtGetSettings,
    kStmtSetSettings,
    kStmtBeginRead,
    kStmtBeginWrite,
    kStmtCommit,
    kStmtRollback,
    kStmtCount
};

/* The SQL of statement `which`. */
const char* StmtSql(Stmt which);

/* The schema version this code writes: that of its last migration. */
int SchemaVersion();

/*
** SQLITE_OK if the database's schema version is one this code can use (it
** reads it and writes nothing); otherwise an error with `why` naming both
** versions.
*/
int CheckSchemaVersion(sqlite3* db, std::string& why);

/*
** Brings the database to SchemaVersion(): every migration above its
** version, in order, in one write transaction. SQLITE_OK, or the error
** that stopped it with nothing changed.
*/
int Migrate(sqlite3* db, std::string& why);

// ---------------------------------------------------------------------------
// Connections and the gate (store_connections.cpp).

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

/* The process's one store, never destroyed. */
Store& TheStore();

/*
** Makes this thread's connection record, so that whatever is made after it
** on this thread (its request scope) ends before it.
*/
void TouchThreadConnection();

/*
** The calling thread's connection to the open store, opened on its first
** call after each Open; null if it cannot be opened. The caller holds the
** gate shared, so the store cannot change meanwhile.
*/
Connection* ThreadConnection(Store& st);

/* Whether the store's path still names the file that was opened. */
bool PathNamesOpenedFile(const Store& st);

/*
** A call's use of one statement, `body(stmt)`, passed without a template:
** a reference to the caller's callable, which outlives the call.
*/
class StmtBody {
public:
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, StmtBody>::value>>
    StmtBody(F&& f)  // NOLINT: made from the lambda of each call
        : obj_(&f), call_([](const void* o, sqlite3_stmt* s) {
              return (*static_cast<const std::remove_reference_t<F>*>(o))(s);
          }) {}
    int operator()(sqlite3_stmt* s) const { return call_(obj_, s); }

private:
    const void* obj_;
    int (*call_)(const void*, sqlite3_stmt*);
};

/*
** Runs `body` with the cached statement `which` of this thread's connection
** to the open store, holding the gate shared. Returns -1 if no store is
** open, and for anything thrown.
*/
int WithStmt(Stmt which, StmtBody body);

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
inline bool BindText(sqlite3_stmt* s, int index, const std::string& text) {
    return sqlite3_bind_text64(s, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
           SQLITE_OK;
}

/* Copies a text column into `out`, reusing its buffer. */
inline void ColumnText(sqlite3_stmt* s, int column, std::string& out) {
    const unsigned char* text = sqlite3_column_text(s, column);
    int bytes = sqlite3_column_bytes(s, column);
    out.assign(text ? reinterpret_cast<const char*>(text) : "", static_cast<size_t>(bytes));
}

// ---------------------------------------------------------------------------
// Request scopes (store_scopes.cpp).

enum class Access { kRead, kCheck, kWrite };

/*
** WithStmt for the store's calls: without a scope it is WithStmt itself;
** inside one, `body` runs in the scope's transaction of the kind `access`
** needs, and a write commits it.
*/
int WithScopeStmt(Access access, Stmt which, StmtBody body);

/* Whether this thread's scope holds the gate (it has a transaction open). */
bool ScopeHoldsGate();

/*
** Holds the gate shared for a call that does not go through a statement,
** unless this thread's scope already holds it.
*/
class StoreHold {
public:
    explicit StoreHold(Store& st) : st_(st), mine_(!ScopeHoldsGate()) {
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
int ScanRules(sqlite3_stmt* s, std::list<std::string>& names);

/*
** Answers a read by name from the rows the scope's enumeration kept, if it
** asks for the next of them: hands that row over and returns true.
*/
bool TakeKeptRow(const std::string& name, _CUSTOMIZED_RULE_tag& rule);

/* Ends this thread's scope's transaction, if it has one, and its hold. */
void EndThisThreadsTransaction();

/* In a scope, begins its write transaction now; true outside a scope. */
bool BeginScopeWrite();
// The calling thread's outermost scope's number; 0 outside a scope.
unsigned long CurrentScopeId();

// ---------------------------------------------------------------------------
// The settings' values (store_settings.cpp).

/* Whether every setting given is in the field table and fits its field. */
bool SettingsFit(const RuleSettings& settings);

/*
** Binds settings that fit to the settings upsert: from ?2 on, one
** parameter per field, NULL for a field not given.
*/
bool BindSettings(sqlite3_stmt* s, const RuleSettings& settings);

/*
** Reads every field from the settings select's current row (column 0 is
** the rule's id, then one column per field, NULL where the rule has no
** row); false if a stored value is not one of its field.
*/
bool ColumnSettings(sqlite3_stmt* s, RuleSettings& settings);

}  // namespace qarn_store::impl

#endif

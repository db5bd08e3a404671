/*
** Request scopes and their transactions (QARNCustomizedRuleScopeBegin and
** End): the calls of one request made one snapshot for its reads and one
** transaction for its checks and the write they guard.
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
#include <qarn/custrule_store.h>
#include <atomic>

#include "store_internal.h"

#include <condition_variable>
#include <cstring>

namespace qarn_store::impl {
namespace {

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
** The calling thread's scope. Its connection record is touched first so
** that it is made before the scope and therefore outlives it: the scope, ended at
** thread exit, releases the gate that the connection's own clean-up takes.
*/
Scope& threadScope() {
    TouchThreadConnection();
    static thread_local Scope scope;
    return scope;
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
    if (release) TheStore().gate.unlock_shared();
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
    Store& st = TheStore();
    if (sc.txn == Txn::kRead)
        endTransaction(sc, false);  // keeps the gate
    else
        st.gate.lock_shared();
    try {
        Connection* conn = st.open ? ThreadConnection(st) : nullptr;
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

}  // namespace

/*
** A transaction that SQLite ended on its own (it rolls back on a full disk
** or an I/O error) breaks the scope: its later calls fail, since their
** checks or snapshot are gone.
*/
int WithScopeStmt(Access access, Stmt which, StmtBody body) {
    Scope& sc = threadScope();
    if (sc.depth == 0) return WithStmt(which, body);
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

bool ScopeHoldsGate() {
    return threadScope().txn != Txn::kNone;
}

int ScanRules(sqlite3_stmt* s, std::list<std::string>& names) {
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

bool TakeKeptRow(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    return threadScope().kept.takeNext(name, rule);
}

/*
** Open and Close called inside a scope end its transaction first: the
** gate it holds would keep them waiting for this very thread.
*/
void EndThisThreadsTransaction() {
    endTransaction(threadScope(), true);
}

unsigned long CurrentScopeId() {
    Scope& sc = threadScope();
    return sc.depth > 0 ? sc.id : 0;
}

bool BeginScopeWrite() {
    Scope& sc = threadScope();
    return sc.depth == 0 || (!sc.broken && enterTransaction(sc, Txn::kWrite));
}

}  // namespace qarn_store::impl

using namespace qarn_store::impl;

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

// Platform-only set-up of the rule library: which database file holds the
// rules and which folder is the share. Hosts and tests call these; modules
// never do.
#ifndef QARN_CUSTRULE_STORE_H
#define QARN_CUSTRULE_STORE_H

#include <string>

// Opens (creating it if missing) the rule database at `dbPath` and records
// `shareDir` for the share check. Returns 0, or a negative value with a
// message naming the file in *error. May be called again to switch stores.
int QARNCustomizedRuleStoreOpen(const std::string& dbPath, const std::string& shareDir,
                                std::string* error);
// Closes the store; the rule functions then fail until the next open.
// Open and Close wait for every scope (below) that holds a transaction on
// another thread; called inside a scope of the calling thread, they first
// end that scope's transaction, and the scope goes on against the store
// that is open afterwards.
void QARNCustomizedRuleStoreClose();

// A request scope: the calls a thread makes between Begin and End are one
// request. Inside it
// - every read sees one snapshot of the store: one read transaction, begun
//   at the first read, and the enumeration's one scan also answers the
//   reads by name that follow it;
// - the name and port checks and the add, set, delete or control that
//   follows them are one write transaction: the first of them begins it
//   (waiting out the busy timeout for other writers), the write commits it,
//   and End rolls back one that no write followed. A read snapshot is ended
//   before the write transaction begins, never turned into one;
// - a read after the scope's own write sees that write.
// While a transaction is open the scope holds the store as a call does, so
// Open and Close on other threads wait for it; End releases it. A failed
// read or check leaves the scope usable; once SQLite has ended a
// transaction on its own (a full disk, an I/O error), the calls of the
// scope fail until End. Scopes nest: only the outermost End ends the
// transaction. Without a scope every call is its own transaction, as
// always. A thread that ends inside a scope has it ended for it.
void QARNCustomizedRuleScopeBegin();
void QARNCustomizedRuleScopeEnd();

// Begin and End around the lifetime of an object.
class QARNCustomizedRuleScope {
public:
    QARNCustomizedRuleScope() { QARNCustomizedRuleScopeBegin(); }
    ~QARNCustomizedRuleScope() { QARNCustomizedRuleScopeEnd(); }
    QARNCustomizedRuleScope(const QARNCustomizedRuleScope&) = delete;
    QARNCustomizedRuleScope& operator=(const QARNCustomizedRuleScope&) = delete;
};

#endif

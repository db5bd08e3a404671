// Platform-only set-up of the rule library: which database file holds the
// rules and which folder is the share. Hosts and tests call these; modules
// never do.
#ifndef QARN_CUSTRULE_STORE_H
#define QARN_CUSTRULE_STORE_H

#include <string>

// Opens (creating it if missing) the rule database at `dbPath` and records
// `shareDir` for the share check. Returns 0, or a negative value with a
// message naming the file in *error. May be called again to switch stores.
int QARNCustomizedRuleStoreOpen(const std::string& dbPath,
                                const std::string& shareDir,
                                std::string* error);
// Closes the store; the rule functions then fail until the next open.
void QARNCustomizedRuleStoreClose();

#endif

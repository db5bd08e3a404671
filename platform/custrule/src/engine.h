// The rule library's engine side as the store sees it: each running rule is
// one private rsyslogd (supervisor.h). The store (custrule_store.cpp)
// calls the hooks below around its writes, so that a change to a rule and
// its listener happen together or not at all.
//
// Internal to libqarn_custrule; nothing here is exported.
#ifndef QARN_CUSTRULE_ENGINE_INTERNAL_H
#define QARN_CUSTRULE_ENGINE_INTERNAL_H

#include <qarn/custrule.h>

#include <functional>
#include <string>
#include <vector>

namespace qarn_engine {

// Where the open store keeps its rules and their messages.
struct StorePaths {
    std::string store;  // the database file, as SQLite resolved it
    std::string share;  // the share folder
};

// The open store's paths (custrule_store.cpp); false when none is open.
bool CurrentStorePaths(StorePaths& paths);

// The store's write for a hook to wrap: 0 on success, negative on failure.
using Write = std::function<int()>;

// Each hook takes the runtime lock (shared by every process of this store),
// starts or stops what the change needs, runs `write`, and undoes the
// engine side if the write fails, so that a failure changes nothing: the
// stored record, the flag and any listener stay as they were.

// A new rule: started first when `rule.enable`.
int Added(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, const Write& write);
// The rule stored as `origin` (`old`, null when it could not be read)
// becomes `rule`: a running listener is stopped and, when `rule.enable`,
// started again with the new settings; if that start fails the old
// listener runs again, from a config written anew from `old`.
int Changed(const StorePaths& paths, const std::string& origin, const _CUSTOMIZED_RULE_tag* old,
            const _CUSTOMIZED_RULE_tag& rule, const Write& write);
// A deleted rule (`old` as stored): its listener is stopped and its runtime
// folder removed.
int Deleted(const StorePaths& paths, const std::string& name, const _CUSTOMIZED_RULE_tag* old,
            const Write& write);
// START (with the stored `rule`) or STOP of the rule.
int Controlled(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, bool start,
               const Write& write);

// Whether (protocol, port) can be bound by a new listener: 0 if the test
// bind succeeds or the port is the one the rule stored as `name` is
// running on, negative if another program holds it.
int PortUsable(const StorePaths& paths, const std::string& name, int port,
               const std::string& protocol);
// Whether the engines' user (when they drop to one) can reach and write
// `share`: 0 yes, negative no; 1 when engines keep the caller's identity
// (the caller's own check then decides).
int ShareUsableByEngine(const std::string& share);

}  // namespace qarn_engine

#endif

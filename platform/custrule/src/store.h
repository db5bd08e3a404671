// The store: the rules in one SQLite database, SQL only (schema,
// statements, connections, snapshots and request scopes). It knows nothing
// of engines; the rules layer (rules.cpp) orders its checks and writes with
// the engine changes they need.
//
// In a request scope, reads share the scope's snapshot, and checks, the
// reads "for a write" and the write itself run in the scope's one write
// transaction (begun by the first of them, or by BeginWrite), which the
// write commits. Every function returns a negative value (or false) on
// failure and never throws.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_STORE_LAYER_H
#define QARN_CUSTRULE_STORE_LAYER_H

#include <qarn/custrule.h>

#include <list>
#include <string>
#include <vector>

#include "store_paths.h"

namespace qarn_store {

// The open store's paths; false if none is open.
bool Paths(qarn_engine::StorePaths& paths);
// Whether the store's writes may go on: its path still names the file that
// was opened (not removed or replaced since).
bool FileInPlace();
// In a scope: begins the scope's write transaction now (before the caller
// takes the engines' runtime lock, so that the two locks are always taken
// in one order). True outside a scope.
bool BeginWrite();
// A number for the calling thread's outermost request scope, new for each
// scope; 0 outside one.
unsigned long ScopeId();

int Enum(std::list<std::string>& names);
int Get(const std::string& name, _CUSTOMIZED_RULE_tag& rule);
// A read inside the write transaction that the call's write will commit.
int GetForWrite(const std::string& name, _CUSTOMIZED_RULE_tag& rule);
// Every stored rule, in the store's order.
int All(std::vector<_CUSTOMIZED_RULE_tag>& rules);

int Add(const _CUSTOMIZED_RULE_tag& rule);
int Set(const std::string& origin, const _CUSTOMIZED_RULE_tag& rule);
int Delete(const std::string& name);
int SetEnabled(const std::string& name, bool enable);

// 0 when `name` is a valid rule name no rule has; negative otherwise.
int NameFree(const std::string& name);
// 0 when no rule but the one stored as `name` is on (protocol, port).
int PortFree(const std::string& name, int port, const std::string& protocol);
// Whether the share folder exists as a folder the caller may write; 1
// when it does, 0 when not, negative when no store is open. `share` is set.
int ShareWritable(std::string& share);

}  // namespace qarn_store

#endif

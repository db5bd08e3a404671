// Reading the rules' runtime state from their files (runtime_view.cpp), for
// the state kept in memory (runtime_memory.cpp) and for a process that does
// not keep it.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_RUNTIME_VIEW_H
#define QARN_CUSTRULE_RUNTIME_VIEW_H

#include <qarn/custrule_runtime.h>

#include <vector>

namespace qarn_engine {

// Appends every stored rule's state as of now, read from its state file,
// its engine's process and statistics and its message file, in the store's
// order. Negative when the store cannot be read.
int ReadRuntime(std::vector<QARNRuleRuntimeSample>& samples);

// Says that this process changed what runs or what is stored (called once
// the change is done: a rule written, an engine started or stopped by a
// rule call, reconcile, revive or shutdown): what is kept in memory is read
// again before it next answers. Revive's rounds that change nothing do not
// call it, so the host's poll of its engines costs the answers nothing.
void NoteRuntimeChange();

}  // namespace qarn_engine

#endif

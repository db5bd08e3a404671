// An in-memory rule library for benchmarking the module alone. The bench
// executable defines and exports the nine rule functions, so the module it
// loads binds to these in place of libqarn_custrule.so.
#ifndef QARN_BENCH_RULE_DOUBLE_H
#define QARN_BENCH_RULE_DOUBLE_H

#include <string>

#include "qarn/custrule.h"

namespace qarnbench {

// Empties the double and stores rules 0 .. n-1 (see MakeRule).
void DoubleReset(int n);
// Puts a rule back or takes one out without going through the nine
// functions, so a benchmark can undo what one call did.
void DoubleInsert(const _CUSTOMIZED_RULE_tag& rule);
void DoubleErase(const std::string& name);

}  // namespace qarnbench

#endif

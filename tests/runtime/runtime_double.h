// A scripted stand-in for the rule library's runtime view, defined in the
// test executable, and the record of the calls the module made.
#ifndef QARN_TESTS_RUNTIME_DOUBLE_H
#define QARN_TESTS_RUNTIME_DOUBLE_H

#include <map>
#include <string>
#include <vector>

#include "qarn/custrule_runtime.h"

namespace runtimedouble {

struct Script {
    int statusResult = 0;                // below 0: Status fails
    std::vector<QARNRuleRuntime> rules;  // what Status appends
    // Each rule's message lines, oldest first; Messages answers the last
    // `limit` of them, and -1 for a name not in the map.
    std::map<std::string, std::vector<std::string>> lines;
    // Each rule's history; History answers -1 for a name not in the map.
    std::map<std::string, QARNRuleHistory> histories;
};

// Clears the script and the recorded calls.
void Reset();
Script& Scripted();
// "Status", "Messages(NAME,LIMIT)" or "History(NAME)", in call order.
const std::vector<std::string>& Calls();

}  // namespace runtimedouble

#endif

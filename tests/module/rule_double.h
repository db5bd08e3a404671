// A scripted stand-in for the rule library and a capture of the system log,
// both defined in the test executable. The executable exports them, so the
// module loaded with dlopen binds to them instead of the real libraries.
#ifndef QARN_TESTS_MODULE_RULE_DOUBLE_H
#define QARN_TESTS_MODULE_RULE_DOUBLE_H

#include <list>
#include <map>
#include <string>
#include <vector>

#include "qarn/custrule.h"

namespace ruledouble {

// What each rule-library function answers. Get answers the stored rule (with
// getResult) or -1 for a name not in `rules`.
struct Script {
    std::list<std::string> names;  // appended by Enum, also when it fails
    int enumResult = 0;
    std::map<std::string, _CUSTOMIZED_RULE_tag> rules;
    int getResult = 0;
    int addResult = 0;
    int setResult = 0;
    int delResult = 0;
    int controlResult = 0;
    int nameCheckResult = 0;
    int portCheckResult = 0;
    int shareCheckResult = 0;
    // The function (as recorded, e.g. "Add") that throws std::runtime_error
    // after recording its call; empty for none.
    std::string throwIn;
};

struct LogLine {
    int priority;
    std::string text;
};

// Clears the script, the recorded calls and the log.
void Reset();
Script& Scripted();
// Every rule-library call in order, e.g. "PortCheck(web,514,tcp)" or
// "Add({web,fmt,tcp,514,1,0})" (record fields in declaration order).
const std::vector<std::string>& Calls();
const std::vector<LogLine>& Logs();

// The record as Calls() renders it, for expectations.
std::string Render(const _CUSTOMIZED_RULE_tag& rule);

}  // namespace ruledouble

#endif

// Loads the built module the way a host does (dlopen, then the two tables)
// and runs its checks and handlers found by (api, version, method).
#ifndef QARN_TESTS_MODULE_HARNESS_H
#define QARN_TESTS_MODULE_HARNESS_H

#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "qarn/api_table.h"
#include "rule_double.h"

namespace harness {

extern const char kApiName[];

void* ModuleHandle();
const APITableEntry* ApiTable();
const CheckTableEntry* CheckTable();

// The row's function for the method under kApiName version 1, or null.
APIHandlerFunc FindHandler(const std::string& method);
APICheckFunc FindCheck(const std::string& method);

// What one call left on a fresh response.
struct Outcome {
    bool checkPassed;  // the check's result (true when only the handler ran)
    int outcomes;      // SetSuccess/SetError calls
    bool success;
    int code;
    Json::Value data;
};

Outcome RunCheck(const std::string& method, const Json::Value& params);
Outcome RunHandler(const std::string& method, const Json::Value& params);
// The host's order: the check, then the handler only if the check passed.
Outcome Call(const std::string& method, const Json::Value& params);

// Strict parse of a JSON text written in a test.
Json::Value Parse(const std::string& text);

// A rule record in one line.
_CUSTOMIZED_RULE_tag Rule(const std::string& name, const std::string& format,
                          const std::string& protocol, int port, bool ssl, bool enable);

// Expects one captured line at LOG_ERR that reads "<file>:<line> <message>",
// where <file> is the bare source file name and <line> the line of a syslog
// call in that file.
void ExpectLogLine(const ruledouble::LogLine& line, const std::string& message);

// What the handler tests use: the double's script, its record of calls and
// of log lines, and a fixture that starts each test from a fresh double.
using ruledouble::Calls;
using ruledouble::Logs;
using ruledouble::Scripted;
using Strings = std::vector<std::string>;

class FreshDouble : public ::testing::Test {
protected:
    void SetUp() override { ruledouble::Reset(); }
};

}  // namespace harness

#endif

/*
 * Opens the built module, finds its check and handler functions in the module's tables by API name
 * and method, and runs them inside the test process. Each run gets a fresh request and response,
 * and what the response holds afterwards is copied into an Outcome for the test to inspect.
 * Running a method that has no row throws, which fails the test instead of calling through null.
 * Captured log lines are compared with the text of the module's source, which is read once and
 * kept.
 */
#include "module_harness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <syslog.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "module_loading.h"
#include "qarn/webapi.h"

namespace harness {

const char kApiName[] = "QARN.Core.SyslogClient.CustRule";

// The module is opened at the first use, not at program start. Function pointers from its tables
// are valid only while it stays loaded, so the handle is not closed here.
void* ModuleHandle() {
    // Loaded once and kept for the whole run, as a host keeps its modules.
    static void* handle = moduleloading::Open(QARN_CUSTRULE_MODULE_PATH);
    return handle;
}

const APITableEntry* ApiTable() {
    return moduleloading::ReadTables(ModuleHandle()).api;
}

const CheckTableEntry* CheckTable() {
    return moduleloading::ReadTables(ModuleHandle()).checks;
}

APIHandlerFunc FindHandler(const std::string& method) {
    const APITableEntry* row = moduleloading::FindRow(ApiTable(), kApiName, method);
    return row == nullptr ? nullptr : row->handler;
}

APICheckFunc FindCheck(const std::string& method) {
    const CheckTableEntry* row = moduleloading::FindRow(CheckTable(), kApiName, method);
    return row == nullptr ? nullptr : row->check;
}

static Outcome Read(bool checkPassed, const QARN::APIResponse& response) {
    return {checkPassed,
            response.OutcomeCount(),
            response.IsSuccess(),
            response.ErrorCode(),
            response.Data()};
}

static APICheckFunc RequireCheck(const std::string& method) {
    APICheckFunc check = FindCheck(method);
    if (check == nullptr) {
        throw std::runtime_error("no check for " + method);
    }
    return check;
}

static APIHandlerFunc RequireHandler(const std::string& method) {
    APIHandlerFunc handler = FindHandler(method);
    if (handler == nullptr) {
        throw std::runtime_error("no handler for " + method);
    }
    return handler;
}

Outcome RunCheck(const std::string& method, const Json::Value& params) {
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    const bool passed = RequireCheck(method)(&request, &response);
    return Read(passed, response);
}

// Skips the check, so a test can give the handler parameters the check would refuse. checkPassed
// is then simply true.
Outcome RunHandler(const std::string& method, const Json::Value& params) {
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    RequireHandler(method)(&request, &response);
    return Read(true, response);
}

Outcome Call(const std::string& method, const Json::Value& params) {
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    // Check and handler share one response, so its outcome count covers both. A count of 1 after a
    // passed check means that just one of the two has set a result.
    const bool passed = RequireCheck(method)(&request, &response);
    if (passed) {
        RequireHandler(method)(&request, &response);
    }
    return Read(passed, response);
}

Json::Value Parse(const std::string& text) {
    return moduleloading::Parse(text);
}

_CUSTOMIZED_RULE_tag Rule(const std::string& name, const std::string& format,
                          const std::string& protocol, int port, bool ssl, bool enable) {
    return {name, format, protocol, port, ssl, enable};
}

// A source file that cannot be opened gives an empty list, and the range test in ExpectLogLine
// then fails for every line number.
static const std::vector<std::string>& SourceLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> read;
        std::ifstream in(QARN_CUSTRULE_MODULE_SOURCE);
        for (std::string line; std::getline(in, line);) {
            read.push_back(line);
        }
        return read;
    }();
    return lines;
}

// For "Core.SyslogClient.CustRule.cpp:42 Fail to enumerate customized rule" the number is "42" and
// the message is all that follows the first space. A failed ASSERT leaves only this function; the
// calling test goes on.
void ExpectLogLine(const ruledouble::LogLine& line, const std::string& message) {
    static const std::string prefix = "Core.SyslogClient.CustRule.cpp:";
    EXPECT_EQ(line.priority, LOG_ERR);
    ASSERT_EQ(line.text.compare(0, prefix.size(), prefix), 0) << line.text;
    const std::size_t space = line.text.find(' ', prefix.size());
    ASSERT_NE(space, std::string::npos) << line.text;
    const std::string number = line.text.substr(prefix.size(), space - prefix.size());
    ASSERT_FALSE(number.empty()) << line.text;
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.substr(space + 1), message);

    const std::size_t lineNo = std::stoul(number);
    ASSERT_GE(lineNo, 1u);
    ASSERT_LE(lineNo, SourceLines().size());
    EXPECT_NE(SourceLines()[lineNo - 1].find("syslog("), std::string::npos)
        << "line " << lineNo << " is not a logging call: " << SourceLines()[lineNo - 1];
}

}  // namespace harness

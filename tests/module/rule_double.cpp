// The rule-library double and the syslog capture (see rule_double.h).
#include "rule_double.h"

#include <stdexcept>

#include "syslog_capture.h"

namespace ruledouble {
namespace {

// Stands in for the rule library: each QARN function first records its call as text and then
// answers from one shared script. A test sets that script through Scripted(), runs the module and
// compares Calls() and Logs() with what it expects. The script, the calls and the captured log
// lines are plain globals without a lock, so they carry over from one test to the next unless
// Reset() runs in between.
Script gScript;
std::vector<std::string> gCalls;
std::vector<LogLine> gLogs;

// Records the call and throws when the script says so.
void Record(const std::string& function, const std::string& args) {
    // Stored before the throw, so a scripted failure still leaves its own call as the last entry.
    gCalls.push_back(function + "(" + args + ")");
    if (gScript.throwIn == function) {
        throw std::runtime_error("scripted failure in " + function);
    }
}

// Every line the module writes to the system log (tests/support defines
// its entry points in this executable).
void Capture(int priority, const char* line) {
    gLogs.push_back({priority, line});
}

// Initialized for its side effect: the comma expression installs Capture during static
// initialization and yields true, so no test has to install it.
[[maybe_unused]] const bool gCapturing = (qarntest::SetSyslogSink(Capture), true);

}  // namespace

void Reset() {
    // A fresh Script puts the results back to 0 and empties names, rules and throwIn. The log sink
    // stays installed.
    gScript = Script();
    gCalls.clear();
    gLogs.clear();
}

Script& Scripted() {
    return gScript;
}

const std::vector<std::string>& Calls() {
    return gCalls;
}

const std::vector<LogLine>& Logs() {
    return gLogs;
}

std::string Render(const _CUSTOMIZED_RULE_tag& rule) {
    return "{" + rule.name + "," + rule.format + "," + rule.protocol + "," +
           std::to_string(rule.port) + "," + (rule.ssl ? "1" : "0") + "," +
           (rule.enable ? "1" : "0") + "}";
}

}  // namespace ruledouble

using ruledouble::gScript;
using ruledouble::Record;

int QARNCustomizedRuleEnum(std::list<std::string>& names) {
    // A list that arrives with entries is recorded as "Enum(not empty)" instead of "Enum()", so
    // comparing Calls() reveals it.
    Record("Enum", names.empty() ? "" : "not empty");
    names.insert(names.end(), gScript.names.begin(), gScript.names.end());
    return gScript.enumResult;
}

int QARNCustomizedRuleGet(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    Record("Get", name);
    auto found = gScript.rules.find(name);
    // An unknown name leaves rule untouched and ignores getResult; a known one fills rule even
    // when getResult is a failure.
    if (found == gScript.rules.end()) {
        return -1;
    }
    rule = found->second;
    return gScript.getResult;
}

int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag& rule) {
    Record("Add", ruledouble::Render(rule));
    return gScript.addResult;
}

int QARNCustomizedRuleSet(const std::string& name, const _CUSTOMIZED_RULE_tag& rule) {
    Record("Set", name + "," + ruledouble::Render(rule));
    return gScript.setResult;
}

int QARNCustomizedRuleDel(const std::string& name) {
    Record("Del", name);
    return gScript.delResult;
}

int QARNCustomziedRuleControl(const std::string& name, _CUSTOMIZED_RULE_CMD_tag cmd) {
    Record("Control", name + "," + std::to_string(static_cast<int>(cmd)));
    return gScript.controlResult;
}

int QARNCustomizedRuleNameCheck(const std::string& name) {
    Record("NameCheck", name);
    return gScript.nameCheckResult;
}

int QARNCustomizedRulePortCheck(const std::string& name, int port, const std::string& protocol) {
    Record("PortCheck", name + "," + std::to_string(port) + "," + protocol);
    return gScript.portCheckResult;
}

int QARNCustomizedRuleShareCheck() {
    Record("ShareCheck", "");
    return gScript.shareCheckResult;
}

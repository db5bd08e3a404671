// The rule library's runtime view, scripted by the test. The test executable
// exports these definitions, so the module loaded with dlopen binds to them
// rather than to the rule library's.
#include "runtime_double.h"

namespace runtimedouble {

static Script gScript;
static std::vector<std::string> gCalls;

void Reset() {
    gScript = Script();
    gCalls.clear();
}

Script& Scripted() {
    return gScript;
}

const std::vector<std::string>& Calls() {
    return gCalls;
}

}  // namespace runtimedouble

using runtimedouble::gCalls;
using runtimedouble::gScript;

int QARNCustomizedRuleRuntimeStatus(std::vector<QARNRuleRuntime>& rules) {
    gCalls.push_back("Status");
    if (gScript.statusResult < 0) {
        return gScript.statusResult;
    }
    rules.insert(rules.end(), gScript.rules.begin(), gScript.rules.end());
    return 0;
}

int QARNCustomizedRuleRuntimeMessages(const std::string& name, std::size_t limit,
                                      std::vector<std::string>& lines) {
    gCalls.push_back("Messages(" + name + "," + std::to_string(limit) + ")");
    const auto found = gScript.lines.find(name);
    if (found == gScript.lines.end()) {
        return -1;
    }
    const std::vector<std::string>& all = found->second;
    const std::size_t first = all.size() > limit ? all.size() - limit : 0;
    lines.insert(lines.end(), all.begin() + static_cast<std::ptrdiff_t>(first), all.end());
    return 0;
}

int QARNCustomizedRuleRuntimeHistory(const std::string& name, QARNRuleHistory& history) {
    gCalls.push_back("History(" + name + ")");
    const auto found = gScript.histories.find(name);
    if (found == gScript.histories.end()) {
        return -1;
    }
    history = found->second;
    return 0;
}

// Pages through the scripted lines as the library pages through a file:
// the marker "0:N" stands for the lines before the Nth; "bad" is no marker.
// What it searched is the lines it looked at, each with its line end.
int QARNCustomizedRuleRuntimeMessages(const std::string& name, const QARNMessagesQuery& query,
                                      QARNMessagesPage& page) {
    std::string call = "Messages(" + name + "," + std::to_string(query.limit);
    if (!query.before.empty()) call += ",before=" + query.before;
    if (!query.contains.empty()) call += ",contains=" + query.contains;
    gCalls.push_back(call + ")");
    if (query.before == "bad") return -2;
    const auto found = gScript.lines.find(name);
    if (found == gScript.lines.end()) {
        return -1;
    }
    const std::vector<std::string>& all = found->second;
    std::size_t upTo = query.before.empty() ? all.size() : std::stoul(query.before.substr(2));
    std::vector<std::string> newestFirst;
    while (upTo > 0 && newestFirst.size() < query.limit) {
        --upTo;
        page.searched += all[upTo].size() + 1;
        if (all[upTo].find(query.contains) != std::string::npos) newestFirst.push_back(all[upTo]);
    }
    page.lines.assign(newestFirst.rbegin(), newestFirst.rend());
    page.older = upTo > 0 ? "0:" + std::to_string(upTo) : "";
    return 0;
}

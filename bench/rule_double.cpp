// The nine rule functions over a std::map, with the same refusals as the
// real library where they are cheap to make: name syntax and uniqueness,
// port range and protocol, unique (protocol, port).
#include "rule_double.h"

#include <map>

#include "bench_support.h"

namespace {

// Keeps the rules in one map for the process, built on first use and keyed by each rule's own
// name; the rule functions answer 0 for success and -1 for refusal. Checks and writes are
// separate: adding refuses only a taken name, so callers run the name and port checks first.
// Nothing here locks, so calls must not overlap between threads.
std::map<std::string, _CUSTOMIZED_RULE_tag>& Rules() {
    static std::map<std::string, _CUSTOMIZED_RULE_tag> rules;
    return rules;
}

bool NameSyntaxOk(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

namespace qarnbench {

void DoubleReset(int n) {
    Rules().clear();
    for (int i = 0; i < n; ++i) DoubleInsert(MakeRule(i));
}

void DoubleInsert(const _CUSTOMIZED_RULE_tag& rule) {
    // Replaces a rule of the same name without any check, so repeating it leaves one entry.
    Rules()[rule.name] = rule;
}

void DoubleErase(const std::string& name) {
    Rules().erase(name);
}

}  // namespace qarnbench

int QARNCustomizedRuleEnum(std::list<std::string>& names) {
    // Appends in name order; names already in the list stay.
    for (const auto& entry : Rules()) names.push_back(entry.first);
    return 0;
}

int QARNCustomizedRuleGet(const std::string& name, _CUSTOMIZED_RULE_tag& rule) {
    auto it = Rules().find(name);
    if (it == Rules().end()) return -1;
    rule = it->second;
    return 0;
}

int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag& rule) {
    return Rules().emplace(rule.name, rule).second ? 0 : -1;
}

int QARNCustomizedRuleSet(const std::string& name, const _CUSTOMIZED_RULE_tag& rule) {
    auto it = Rules().find(name);
    if (it == Rules().end()) return -1;
    if (rule.name == name) {
        it->second = rule;
        return 0;
    }
    // Tested before the erase, so that a refused rename leaves the old rule in place.
    if (Rules().count(rule.name) != 0) return -1;
    Rules().erase(it);
    Rules().emplace(rule.name, rule);
    return 0;
}

int QARNCustomizedRuleDel(const std::string& name) {
    return Rules().erase(name) != 0 ? 0 : -1;
}

int QARNCustomziedRuleControl(const std::string& name, _CUSTOMIZED_RULE_CMD_tag cmd) {
    auto it = Rules().find(name);
    if (it == Rules().end()) return -1;
    // A command other than start disables the rule.
    it->second.enable = cmd == CUSTOMIZED_RULE_CMD_START;
    return 0;
}

int QARNCustomizedRuleNameCheck(const std::string& name) {
    if (!NameSyntaxOk(name)) return -1;
    return Rules().count(name) == 0 ? 0 : -1;
}

int QARNCustomizedRulePortCheck(const std::string& name, int port, const std::string& protocol) {
    if (port < 1 || port > 65535) return -1;
    if (protocol != "tcp" && protocol != "udp") return -1;
    for (const auto& entry : Rules()) {
        const _CUSTOMIZED_RULE_tag& other = entry.second;
        // The rule's own entry is skipped so that it can keep its port: with rule-000001 on udp 1,
        // udp 1 passes under that name and fails under another.
        if (entry.first != name && other.port == port && other.protocol == protocol) return -1;
    }
    return 0;
}

int QARNCustomizedRuleShareCheck() {
    return 0;
}

// The rule library: stores, starts and stops the log service's customized
// rules, and vets names, ports and the share folder.
//
// Every function returns a signed int: negative means failure (or refusal,
// for the three checks), zero or positive means success. Callers use only
// the sign.
#ifndef QARN_CUSTRULE_H
#define QARN_CUSTRULE_H

#include <list>
#include <string>

struct _CUSTOMIZED_RULE_tag {
    std::string name;
    std::string format;
    std::string protocol;
    int port;
    bool ssl;
    bool enable;
};

enum _CUSTOMIZED_RULE_CMD_tag {
    CUSTOMIZED_RULE_CMD_START = 0,
    CUSTOMIZED_RULE_CMD_STOP = 1,
};

// Appends the name of every stored rule to `names`.
int QARNCustomizedRuleEnum(std::list<std::string>& names);
// Fills all six fields of `rule` from the rule stored under `name`.
int QARNCustomizedRuleGet(const std::string& name, _CUSTOMIZED_RULE_tag& rule);
int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag& rule);
// Replaces the rule stored under `name` by `rule`; rule.name may differ
// (a rename).
int QARNCustomizedRuleSet(const std::string& name, const _CUSTOMIZED_RULE_tag& rule);
int QARNCustomizedRuleDel(const std::string& name);
int QARNCustomziedRuleControl(const std::string& name, _CUSTOMIZED_RULE_CMD_tag cmd);
int QARNCustomizedRuleNameCheck(const std::string& name);
int QARNCustomizedRulePortCheck(const std::string& name, int port, const std::string& protocol);
int QARNCustomizedRuleShareCheck();

#endif

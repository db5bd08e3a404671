// A rule record as the module answers it: the six fields under their own
// names, for the tests and benchmarks that work out the answer expected.
#ifndef QARN_TESTS_SUPPORT_RULE_JSON_H
#define QARN_TESTS_SUPPORT_RULE_JSON_H

#include <json/value.h>

#include "qarn/custrule.h"

namespace qarntest {

inline Json::Value RuleJson(const _CUSTOMIZED_RULE_tag& rule) {
    Json::Value item(Json::objectValue);
    item["name"] = rule.name;
    item["format"] = rule.format;
    item["protocol"] = rule.protocol;
    item["port"] = rule.port;
    item["ssl"] = rule.ssl;
    item["enable"] = rule.enable;
    return item;
}

}  // namespace qarntest

#endif

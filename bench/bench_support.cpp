// Module loading, benchmark rules and scratch folders for the benchmarks.
#include "bench_support.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "module_loading.h"

namespace qarnbench {

// Turns the module's two tables into a map from method name to check and handler when a Module is
// built, so that later lookups read no table. Rules are computed from their index alone, so equal
// indexes give equal rules. A failed load, lookup or scratch folder ends the process through Die,
// which leaves callers no error to handle.
const char kApiName[] = "QARN.Core.SyslogClient.CustRule";

void Die(const std::string& message) {
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(2);
}

Module::Module() : handle_(nullptr) {
    const char* env = std::getenv("QARN_BENCH_MODULE");
    std::string path = env != nullptr && *env != '\0' ? std::string(env)
                                                      : std::string(QARN_BENCH_MODULE_DIR) +
                                                            "/QARN.Core.SyslogClient.CustRule.so";
    try {
        handle_ = moduleloading::Open(path.c_str());
        const moduleloading::Tables tables = moduleloading::ReadTables(handle_);
        // Rows are matched by (api, version, method), never by position, as
        // the host matches them.
        for (const APITableEntry* row = tables.api; row->apiName != nullptr; ++row) {
            if (std::strcmp(row->apiName, kApiName) != 0 || row->version != 1) continue;
            const CheckTableEntry* check =
                moduleloading::FindRow(tables.checks, kApiName, row->method);
            // A missing check is kept as null and refused only when Find asks for that method, so
            // the other methods stay usable.
            methods_[row->method] = {check == nullptr ? nullptr : check->check, row->handler};
        }
    } catch (const std::runtime_error& e) {
        Die(std::string("cannot load module ") + path + ": " + e.what());
    }
}

Module::~Module() {
    // Functions handed out by Find lie in this library, so the Module must outlive their use.
    if (handle_ != nullptr) dlclose(handle_);
}

Module::Pair Module::Find(const std::string& method) const {
    auto it = methods_.find(method);
    if (it == methods_.end() || it->second.check == nullptr || it->second.handler == nullptr)
        Die("module lacks a check or handler for " + method);
    return it->second;
}

std::string RuleName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "rule-%06d", i);
    return name;
}

_CUSTOMIZED_RULE_tag MakeRule(int i) {
    _CUSTOMIZED_RULE_tag rule;
    rule.name = RuleName(i);
    rule.format = "<%PRI%>%TIMESTAMP% %HOSTNAME% %syslogtag%%msg%";
    rule.protocol = i % 2 == 0 ? "tcp" : "udp";
    // Neighbours share a port and differ in protocol: rules 0 and 1 get tcp 1 and udp 1, rule
    // 131069 gets udp 65535, and rule 131070 wraps to tcp 1.
    rule.port = 1 + (i / 2) % 65535;
    rule.ssl = i % 3 == 0;
    rule.enable = i % 2 == 1;
    return rule;
}

_CUSTOMIZED_RULE_tag MakeStoredRule(int i) {
    _CUSTOMIZED_RULE_tag rule = MakeRule(i);
    rule.enable = false;
    return rule;
}

namespace {

std::string ScratchBase() {
    const char* base = std::getenv("QARN_BENCH_TMP");
    return base != nullptr ? base : "";
}

}  // namespace

// The try also covers the construction of dir_; Die does not return, so the handler never reaches
// its implicit rethrow.
ScratchDir::ScratchDir(const std::string& tag) try : dir_("qarn-bench-" + tag, ScratchBase()) {
} catch (const std::runtime_error& e) {
    Die(e.what());
}

}  // namespace qarnbench

// Module loading, benchmark rules and scratch folders for the benchmarks.
#include "bench_support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

namespace qarnbench {

const char kApiName[] = "QARN.Core.SyslogClient.CustRule";

void Die(const std::string& message)
{
    std::fprintf(stderr, "bench: %s\n", message.c_str());
    std::exit(2);
}

Module::Module() : handle_(nullptr)
{
    const char* env = std::getenv("QARN_BENCH_MODULE");
    std::string path = env != nullptr && *env != '\0'
                           ? std::string(env)
                           : std::string(QARN_BENCH_MODULE_DIR) +
                                 "/QARN.Core.SyslogClient.CustRule.so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Die(std::string("cannot load module: ") + dlerror());

    auto getApi = reinterpret_cast<GetAPITableFunc>(
        dlsym(handle_, QARN_SYM_GET_API_TABLE));
    auto getCheck = reinterpret_cast<GetAPICheckTableFunc>(
        dlsym(handle_, QARN_SYM_GET_API_CHECK_TABLE));
    if (getApi == nullptr || getCheck == nullptr)
        Die(path + ": table accessors missing");

    // Rows are matched by method name within our API and version, never by
    // position, as the host matches them.
    for (const APITableEntry* row = getApi(); row->apiName != nullptr; ++row) {
        if (std::strcmp(row->apiName, kApiName) == 0 && row->version == 1)
            methods_[row->method].handler = row->handler;
    }
    for (const CheckTableEntry* row = getCheck(); row->apiName != nullptr; ++row) {
        if (std::strcmp(row->apiName, kApiName) == 0 && row->version == 1)
            methods_[row->method].check = row->check;
    }
}

Module::~Module()
{
    if (handle_ != nullptr) dlclose(handle_);
}

Module::Pair Module::Find(const std::string& method) const
{
    auto it = methods_.find(method);
    if (it == methods_.end() || it->second.check == nullptr ||
        it->second.handler == nullptr)
        Die("module lacks a check or handler for " + method);
    return it->second;
}

std::string RuleName(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "rule-%06d", i);
    return name;
}

_CUSTOMIZED_RULE_tag MakeRule(int i)
{
    _CUSTOMIZED_RULE_tag rule;
    rule.name = RuleName(i);
    rule.format = "<%PRI%>%TIMESTAMP% %HOSTNAME% %syslogtag%%msg%";
    rule.protocol = i % 2 == 0 ? "tcp" : "udp";
    rule.port = 1 + (i / 2) % 65535;
    rule.ssl = i % 3 == 0;
    rule.enable = i % 2 == 1;
    return rule;
}

_CUSTOMIZED_RULE_tag MakeStoredRule(int i)
{
    _CUSTOMIZED_RULE_tag rule = MakeRule(i);
    rule.enable = false;
    return rule;
}

ScratchDir::ScratchDir(const std::string& tag)
{
    const char* base = std::getenv("QARN_BENCH_TMP");
    if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/qarn-bench-" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        Die("cannot create a scratch folder under " + std::string(base));
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace qarnbench

// Opening and filling a real rule store for the benchmarks that use the
// SQLite rule library.
#include <filesystem>

#include "bench_support.h"
#include "qarn/custrule_engine.h"
#include "qarn/custrule_store.h"

namespace qarnbench {

void OpenStore(const std::string& db, const std::string& share) {
    std::filesystem::create_directories(share);
    std::string error;
    // The benchmarks fill stores far past a host's default bound on rules.
    QARNEngineSettings settings;
    settings.maxRules = 1000000;
    if (QARNCustomizedRuleEngineConfigure(settings, &error) < 0)
        Die("cannot configure the rule library: " + error);
    if (QARNCustomizedRuleStoreOpen(db, share, &error) < 0) Die("cannot open rule store: " + error);
}

void FillStore(int n) {
    for (int i = 0; i < n; ++i) {
        if (QARNCustomizedRuleAdd(MakeStoredRule(i)) < 0)
            Die("the rule library refused to add " + RuleName(i));
    }
}

}  // namespace qarnbench

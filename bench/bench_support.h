// Pieces the benchmark programs share: loading the module the way the host
// does, the rules they store, and scratch folders.
#ifndef QARN_BENCH_SUPPORT_H
#define QARN_BENCH_SUPPORT_H

#include <map>
#include <string>
#include <utility>

#include "qarn/api_table.h"
#include "qarn/custrule.h"
#include "temp_dir.h"

namespace qarnbench {

// The module file, dlopened with RTLD_NOW | RTLD_LOCAL as the host does; its
// check and handler are found by (api, version, method) in its two tables.
class Module {
public:
    // Loads QARN_BENCH_MODULE from the environment when set, else the module
    // of this build tree. Exits with a message when it cannot be used.
    Module();
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    struct Pair {
        APICheckFunc check;
        APIHandlerFunc handler;
    };
    // The method's functions; exits with a message when the tables lack it.
    Pair Find(const std::string& method) const;

private:
    void* handle_;
    std::map<std::string, Pair> methods_;
};

extern const char kApiName[];

// The i-th rule of a benchmark store: distinct names and (protocol, port)
// pairs for every i below 131070, a format of typical length, and a mix of
// flags.
_CUSTOMIZED_RULE_tag MakeRule(int i);
// MakeRule(i), disabled: for the benchmarks of the store, which add rules
// through the rule library, where an enabled rule would also start its
// engine (the engine benchmarks measure that).
_CUSTOMIZED_RULE_tag MakeStoredRule(int i);
std::string RuleName(int i);

// A fresh folder under $QARN_BENCH_TMP (else $TMPDIR, else /tmp), removed
// with its contents when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag);
    const std::string& Path() const { return dir_.path(); }

private:
    qarntest::TempDir dir_;
};

// Opens the rule store `db` with share folder `share` (created if missing);
// exits with the library's message on failure.
void OpenStore(const std::string& db, const std::string& share);
// Adds rules 0 .. n-1 through the rule library; exits on the first refusal.
void FillStore(int n);

[[noreturn]] void Die(const std::string& message);

}  // namespace qarnbench

#endif

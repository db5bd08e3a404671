// list through the module on the real rule library over stores of 10 to
// 100,000 rules: time per rule (Google Benchmark, all sizes in one run)
// and memory per rule (one child process per size, so that each size starts
// from the same footprint). Each call runs inside a request scope, as the
// host runs it; list-noscope/N repeats the sizes of 100 and 10,000 rules
// without one, each read its own transaction. reads/N makes list's rule
// library calls alone (the enumeration and a get per name, in a scope),
// without the module and its JSON, to show the library's part.
//
// Memory is measured twice: the growth of the child's peak resident set
// (getrusage) across one list call, which sees SQLite's own allocations too,
// and the peak of live C++ heap bytes during the call, counted by the
// replaced operator new below, which is exact and free of page granularity.
#include <benchmark/benchmark.h>
#include <json/value.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <new>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qarn/custrule_store.h"
#include "qarn/webapi.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<long long> gLive{0};
std::atomic<long long> gPeak{0};

void* CountedAlloc(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (gCounting.load(std::memory_order_relaxed)) {
        long long live = gLive.fetch_add(static_cast<long long>(malloc_usable_size(p)),
                                         std::memory_order_relaxed) +
                         static_cast<long long>(malloc_usable_size(p));
        long long peak = gPeak.load(std::memory_order_relaxed);
        while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
        }
    }
    return p;
}

void CountedFree(void* p) {
    if (p == nullptr) return;
    if (gCounting.load(std::memory_order_relaxed))
        gLive.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    return CountedAlloc(size);
}
void* operator new[](std::size_t size) {
    return CountedAlloc(size);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    CountedFree(p);
}

namespace {

struct Store {
    int rules;
    std::string db;
};

std::string gShare;

// One list call through the module's tables, inside a request scope unless
// `scoped` is false; exits unless it answers the whole store.
void CallList(const qarnbench::Module::Pair& fn, int expected, bool scoped = true) {
    const QARN::APIRequest request{Json::Value(Json::objectValue)};
    QARN::APIResponse response;
    if (scoped) QARNCustomizedRuleScopeBegin();
    if (fn.check(const_cast<QARN::APIRequest*>(&request), &response))
        fn.handler(const_cast<QARN::APIRequest*>(&request), &response);
    if (scoped) QARNCustomizedRuleScopeEnd();
    if (!response.IsSuccess() || response.Data()["total"].asInt() != expected ||
        static_cast<int>(response.Data()["items"].size()) != expected)
        qarnbench::Die("list did not answer every rule of the store");
}

long MaxRssKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs in a child: opens the store, makes one list call and reports the
// growth of the peak resident set and the peak of live C++ heap bytes.
std::string MeasureMemory(const Store& store) {
    int fds[2];
    if (pipe(fds) != 0) qarnbench::Die("pipe failed");
    pid_t pid = fork();
    if (pid < 0) qarnbench::Die("fork failed");
    if (pid == 0) {
        close(fds[0]);
        qarnbench::Module module;
        qarnbench::Module::Pair fn = module.Find("list");
        qarnbench::OpenStore(store.db, gShare);
        long rssBefore = MaxRssKiB();
        gLive = 0;
        gPeak = 0;
        gCounting = true;
        CallList(fn, store.rules);
        gCounting = false;
        long rssAfter = MaxRssKiB();
        char line[160];
        int len = std::snprintf(line,
                                sizeof line,
                                "{\"rules\": %d, \"maxrss_delta_kib\": %ld, "
                                "\"heap_peak_bytes\": %lld}",
                                store.rules,
                                rssAfter - rssBefore,
                                gPeak.load());
        if (write(fds[1], line, static_cast<std::size_t>(len)) != len) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
        qarnbench::Die("memory child for " + std::to_string(store.rules) + " rules failed");
    return out;
}

void ListBench(benchmark::State& state, const qarnbench::Module* module, const Store* store,
               bool scoped) {
    qarnbench::OpenStore(store->db, gShare);
    qarnbench::Module::Pair fn = module->Find("list");
    for (auto _ : state) CallList(fn, store->rules, scoped);
    state.SetItemsProcessed(state.iterations() * store->rules);
    state.counters["rules"] = store->rules;
}

// The rule library's part of one list: the names, then each rule by name.
void ReadsBench(benchmark::State& state, const Store* store) {
    qarnbench::OpenStore(store->db, gShare);
    for (auto _ : state) {
        QARNCustomizedRuleScope scope;
        std::list<std::string> names;
        if (QARNCustomizedRuleEnum(names) < 0) qarnbench::Die("enumeration failed");
        int read = 0;
        for (const std::string& name : names) {
            _CUSTOMIZED_RULE_tag rule;
            read += QARNCustomizedRuleGet(name, rule) >= 0;
            benchmark::DoNotOptimize(rule);
        }
        if (read != store->rules) qarnbench::Die("a rule could not be read");
    }
    state.SetItemsProcessed(state.iterations() * store->rules);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10, 100, 1000, 10000, 100000};
    qarnbench::ScratchDir scratch("list");
    gShare = scratch.Path() + "/share";

    std::vector<Store> stores;
    for (int n : sizes) {
        Store s{n, scratch.Path() + "/list-" + std::to_string(n) + ".db"};
        qarnbench::OpenStore(s.db, gShare);
        qarnbench::FillStore(n);
        QARNCustomizedRuleStoreClose();
        stores.push_back(s);
    }

    // Children first, while this process has loaded nothing big itself.
    std::string memory = "[";
    for (const Store& s : stores) {
        if (memory.size() > 1) memory += ", ";
        memory += MeasureMemory(s);
    }
    memory += "]";
    benchmark::AddCustomContext("list_memory", memory);

    qarnbench::Module module;
    for (const Store& s : stores) {
        benchmark::RegisterBenchmark(
            ("list/" + std::to_string(s.rules)).c_str(), ListBench, &module, &s, true)
            ->Unit(benchmark::kMicrosecond);
        if (s.rules >= 1000)
            benchmark::RegisterBenchmark(
                ("reads/" + std::to_string(s.rules)).c_str(), ReadsBench, &s)
                ->Unit(benchmark::kMicrosecond);
        if (s.rules == 100 || s.rules == 10000)
            benchmark::RegisterBenchmark(
                ("list-noscope/" + std::to_string(s.rules)).c_str(), ListBench, &module, &s, false)
                ->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QARNCustomizedRuleStoreClose();
    return 0;
}

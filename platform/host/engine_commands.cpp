// qarn-host's side of the rules' log engines. The rule library starts and
// stops the engines; the host only hands it its settings, reconciles when
// serve starts, and offers `status` and `shutdown` on the command line.
#include "engine_commands.h"

#include <json/value.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "dispatch.h"
#include "qarn/custrule_engine.h"
#include "qarn/custrule_runtime.h"
#include "qarn/custrule_runtime_json.h"
#include "qarn/custrule_store.h"
#include "startup.h"

namespace qarnhost {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIncomplete = 1;
constexpr int kExitFault = 2;
constexpr int kExitUnwritten = 3;

// The store named by --store, the config file or the default for
// `command`; false (said on standard error) when the config file cannot be
// read.
bool StoreNamed(const std::string& command, const Options& given, std::string& store) {
    Options opts = given;
    std::string error;
    if (!ReadConfigFile(&opts, &error)) {
        std::cerr << "qarn-host " << command << ": " << error << "\n";
        return false;
    }
    store = opts.storePath.empty() ? DefaultStorePath() : opts.storePath;
    return true;
}

// Opens the store named by --store (or the default) for `command`; the
// share folder is not needed to look at or stop engines.
bool OpenStore(const std::string& command, const Options& given) {
    std::string store, error;
    if (!StoreNamed(command, given, store)) return false;
    // Looking at a store must not make one: a mistyped path is reported.
    if (access(store.c_str(), F_OK) != 0) {
        std::cerr << "qarn-host " << command << ": " << store << ": no rule database there\n";
        return false;
    }
    if (QARNCustomizedRuleStoreOpen(store, DefaultShareDir(), &error) < 0) {
        std::cerr << "qarn-host " << command << ": " << error << "\n";
        return false;
    }
    return true;
}

// The highest --max-rules: far above what one host serves.
constexpr unsigned long long kMostRules = 1000000;

// `text` as a whole number from 1 to `most`, digits only.
bool WholeNumber(const std::string& text, unsigned long long most, unsigned long long& out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || n == 0 ||
        n > most)
        return false;
    out = n;
    return true;
}

}  // namespace

bool ApplyEngineSettings(const Options& opts, std::string* error) {
    QARNEngineSettings settings;
    settings.tlsCert = opts.tlsCert;
    settings.tlsKey = opts.tlsKey;
    settings.tlsCa = opts.tlsCa;
    settings.engineUser = opts.engineUser;
    settings.enginePath = opts.enginePath;
    if (!opts.shareBudget.empty() && !WholeNumber(opts.shareBudget, ~0ULL, settings.shareBudget)) {
        if (error) *error = "--share-budget must be a number of bytes above 0: " + opts.shareBudget;
        return false;
    }
    if (!opts.maxRules.empty() && !WholeNumber(opts.maxRules, kMostRules, settings.maxRules)) {
        if (error)
            *error = "--max-rules must be a number of rules from 1 to " +
                     std::to_string(kMostRules) + ": " + opts.maxRules;
        return false;
    }
    // Why a start failed, or a change could not get the runtime lock, goes
    // to the host's own log beside the request that failed.
    settings.log = [](const std::string& line) {
        std::string text = "qarn-host: " + line + "\n";
        if (write(STDERR_FILENO, text.data(), text.size()) < 0) {
        }
    };
    return QARNCustomizedRuleEngineConfigure(settings, error) >= 0;
}

size_t ReconcileEngines() {
    std::vector<std::string> problems;
    if (QARNCustomizedRuleEngineReconcile(&problems) < 0 && problems.empty())
        problems.push_back("cannot read the rules to reconcile their engines");
    for (const std::string& p : problems) std::cerr << "qarn-host serve: rule " << p << "\n";
    return problems.size();
}

EngineWatch::EngineWatch() {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; })) {
            lock.unlock();
            std::vector<std::string> problems;
            QARNCustomizedRuleEngineRevive(&problems);
            for (const std::string& p : problems)
                std::cerr << "qarn-host serve: rule " << p << "\n";
            lock.lock();
        }
    });
}

EngineWatch::~EngineWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

int StatusCommand(const Options& opts) {
    if (!OpenStore("status", opts)) return kExitFault;
    std::vector<QARNRuleRuntime> rules;
    int rc = QARNCustomizedRuleRuntimeStatus(rules);
    QARNCustomizedRuleStoreClose();
    if (rc < 0) {
        std::cerr << "qarn-host status: cannot read the rules\n";
        return kExitFault;
    }
    std::string line = ToLine(QARNRuleRuntimeListToJson(rules)) + "\n";
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        std::cerr << "qarn-host status: the answer could not be written\n";
        return kExitUnwritten;
    }
    return kExitOk;
}

int ShutdownCommand(const Options& opts) {
    std::vector<std::string> problems;
    int rc;
    std::string store;
    if (!StoreNamed("shutdown", opts, store)) return kExitFault;
    if (access(store.c_str(), F_OK) != 0 && errno == ENOENT) {
        // The store's file is gone, its engines may not be: they are found
        // by their runtime tree.
        std::cerr << "qarn-host shutdown: " << store
                  << ": no rule database there; stopping the engines of its runtime tree\n";
        rc = QARNCustomizedRuleEngineShutdownTree(store, &problems);
        for (const std::string& p : problems) std::cerr << "qarn-host shutdown: " << p << "\n";
        return rc == -2 ? kExitFault : rc < 0 ? kExitIncomplete : kExitOk;
    }
    if (!OpenStore("shutdown", opts)) return kExitFault;
    rc = QARNCustomizedRuleEngineShutdown(&problems);
    QARNCustomizedRuleStoreClose();
    for (const std::string& p : problems) std::cerr << "qarn-host shutdown: rule " << p << "\n";
    return rc < 0 ? kExitIncomplete : kExitOk;
}

}  // namespace qarnhost

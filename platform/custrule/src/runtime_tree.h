// The runtime tree of a store: where each rule's engine files lie, who owns
// each folder, the state file the library keeps per rule, and the lock that
// orders the changes of every process using the store. Its layout and why
// it is owned as it is are in runtime_tree.cpp.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_RUNTIME_TREE_H
#define QARN_CUSTRULE_RUNTIME_TREE_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine_identity.h"
#include "safe_fs.h"
#include "store_paths.h"

namespace qarn_engine {

using qarn_fs::Fd;

// Where things are. Rule names are checked by SafeName before they reach
// a path.
std::string RuntimeDir(const StorePaths& paths);
std::string RulesDir(const StorePaths& paths);
std::string RuleDir(const StorePaths& paths, const std::string& name);
std::string ConfPath(const StorePaths& paths, const std::string& name);
bool SafeName(const std::string& name);
long long Now();

// The runtime folder, made when missing and owned as it must be.
Fd OpenRuntime(const StorePaths& paths, const EngineUser& user);
// A rule's folder (made, with the folders above it, when `make`).
// `runtimeFd`, when given, is the runtime folder already open.
Fd OpenRuleDir(const StorePaths& paths, const std::string& name, bool make = false,
               int runtimeFd = -1);
// The engine's own folder in the rule's folder, handed to the engine user.
bool PrepareEngineDir(int ruleDir, const EngineUser& user, std::string& why);
// Whether `user` may do `bit` (S_IWUSR, S_IXUSR...) on `path`, and whether
// it can pass through every folder down to `path`.
bool Grants(const EngineUser& user, const std::string& path, mode_t bit);
bool GrantsOn(const EngineUser& user, const struct stat& st, mode_t bit);
bool Reaches(const EngineUser& user, const std::string& path);

// The supervision state of one rule: what the library last did.
struct Supervision {
    std::string state = "stopped";
    int pid = 0;
    long long since = 0;
    std::string reason;
    std::string protocol;
    int port = 0;
    std::string messages;         // the message file the engine was started with
    std::string tlsCert, tlsKey;  // the pair an ssl rule was started with
    bool tls = false;             // the listener speaks TLS (not saved)
    std::string notice;           // why the last change of a running rule was refused
};
bool LoadState(int ruleDir, Supervision& sv);
bool LoadState(const StorePaths& paths, const std::string& name, Supervision& sv);
bool SaveState(int ruleDir, const Supervision& sv);

// The rule folders under rules/.
std::vector<std::string> RuleFolders(const StorePaths& paths);
// Takes away what the runtime folder holds besides its own entries (rule
// folders of an older layout, a leftover temporary).
void RemoveForeignEntries(const StorePaths& paths);

// The runtime lock, held for the object's life: 0600 in the runtime folder,
// and never waited for without end (held() false, with why(), after a few
// seconds).
class RuntimeLock {
public:
    explicit RuntimeLock(const StorePaths& paths);
    ~RuntimeLock();
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
    bool held() const { return fd_.ok(); }
    const std::string& why() const { return why_; }

private:
    // The calling process's turn first (its threads wait on a condition,
    // not by polling), then the file lock that orders the processes.
    struct Turn;
    Turn* turn_ = nullptr;
    qarn_fs::Fd fd_;
    std::string why_;
};

// Runs `body` holding the runtime lock: its result, or -1 (the reason said
// on the settings' log) when the lock cannot be had or `body` throws.
template <typename Body>
int UnderRuntimeLock(const StorePaths& paths, Body body) {
    try {
        RuntimeLock lock(paths);
        if (!lock.held()) {
            Log(lock.why());
            return -1;
        }
        return body();
    } catch (...) {
        return -1;
    }
}

}  // namespace qarn_engine

#endif

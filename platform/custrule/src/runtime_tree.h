// The runtime tree of a store: where each rule's engine files lie, who owns
// each folder, the state file the library keeps per rule, and the lock that
// orders the changes of every process using the store. Its layout and why
// it is owned as it is are in runtime_tree.cpp.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_RUNTIME_TREE_H
#define QARN_CUSTRULE_RUNTIME_TREE_H

#include <sys/stat.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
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

// A folder of the tree: the one the runtime lock holds open, lent while the
// calling thread holds that lock, or one opened for the caller alone.
class TreeDir {
public:
    TreeDir() = default;
    explicit TreeDir(Fd owned) : owned_(std::move(owned)), fd_(owned_.get()) {}
    static TreeDir Lent(int fd) {
        TreeDir d;
        d.fd_ = fd;
        return d;
    }
    TreeDir(TreeDir&& o) noexcept : owned_(std::move(o.owned_)), fd_(o.fd_) { o.fd_ = -1; }
    TreeDir& operator=(TreeDir&& o) noexcept {
        owned_ = std::move(o.owned_);
        fd_ = o.fd_;
        o.fd_ = -1;
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    Fd owned_;
    int fd_ = -1;
};

// The runtime folder, made when missing and owned as it must be.
TreeDir OpenRuntime(const StorePaths& paths, const EngineUser& user);
// A rule's folder (made, with the folders above it, when `make`; *made then
// says whether the rule's folder is new, and `missing` that it was just
// found missing). `runtimeFd`, when given, is the runtime folder already
// open.
Fd OpenRuleDir(const StorePaths& paths, const std::string& name, bool make = false,
               int runtimeFd = -1, bool* made = nullptr, bool missing = false);
// The engine's own folder in the rule's folder, handed to the engine user;
// `fresh` when the rule's folder was just made (nothing of an earlier run
// to clear).
bool PrepareEngineDir(int ruleDir, const EngineUser& user, std::string& why, bool fresh = false);
// Whether `user` may do `bit` (S_IWUSR, S_IXUSR...) on `path`, and whether
// it can pass through every folder down to `path`.
bool Grants(const EngineUser& user, const std::string& path, mode_t bit);
bool GrantsOn(const EngineUser& user, const struct stat& st, mode_t bit);
// Folders in *passable (when given) are taken as passable without a look,
// and those found passable are added to it.
bool Reaches(const EngineUser& user, const std::string& path,
             std::set<std::string>* passable = nullptr);

// The supervision state of one rule: what the library last did.
struct Supervision {
    std::string state = "stopped";
    int pid = 0;
    long long started = 0;  // the engine's start time (StartTime), 0 when not known
    long long since = 0;
    std::string reason;
    std::string protocol;
    int port = 0;
    std::string messages;         // the message file the engine was started with
    std::string tlsCert, tlsKey;  // the pair an ssl rule was started with
    bool tls = false;             // the listener speaks TLS (not saved)
    std::string notice;           // why the last change of a running rule was refused
    long long fileLimit = 0;      // the size its message file rotates at; 0: not recorded
};
bool LoadState(int ruleDir, Supervision& sv);
bool LoadState(const StorePaths& paths, const std::string& name, Supervision& sv);
bool SaveState(int ruleDir, const Supervision& sv);

// The rule folders under rules/.
std::vector<std::string> RuleFolders(const StorePaths& paths);
// Takes away what the runtime folder holds besides its own entries (rule
// folders of an older layout, a leftover temporary, what a removal left);
// what cannot be taken away is said on the log and left for the next time.
// Under the runtime lock the walk is made once the lock is given up.
void RemoveForeignEntries(const StorePaths& paths);
// Takes the folder of rule `name` out of rules/ at once (moved aside into
// the runtime folder, so the name is free for a new rule whatever it
// held) and removes it: under the runtime lock, once the lock is given up
// (the engine user's tree may take seconds to walk). What is left is said
// on the log; RemoveForeignEntries takes it away at the next start.
void RemoveRuleFolder(const StorePaths& paths, const std::string& name);

// The runtime lock, held for the object's life: 0600 in the runtime folder,
// and never waited for without end (held() false, with why(), after a few
// seconds). While a thread holds it, the tree's functions it calls use the
// lock's own handles of the runtime and rules folders (one request opens
// each once).
struct HeldTree;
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
    std::unique_ptr<HeldTree> tree_;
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

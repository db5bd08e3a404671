/*
** The runtime tree (runtime_tree.h).
**
** Who owns what. The runtime tree belongs to the library's own user (root
** on an appliance) and nothing in it that the library trusts can be
** changed by an engine's user:
**   <runtime>/               0750, group: the engines' group
**     lock                   0600: orders the changes of every process
**     tls-cert.pem, tls-key.pem   the self-signed pair (key 0640, engines' group)
**     rules/NAME/            0750, one folder per rule:
**       engine.conf          the config, written from the stored rule before
**                            every start (its privilege drop included)
**       engine.pid           written by the engine before it drops privileges
**       state                what this library last did (written atomically)
**       engine.err           the engine's standard output and error
**       engine/              0700, the engine user's: the only place it writes
**         stats.json, engine.log, work/
** Rule folders lie one level down so that no rule name can clash with the
** tree's own files. Everything the library opens in the tree or the share
** is opened relative to a folder handle without following links and
** without blocking (safe_fs.h); what comes from engine/ is only ever read,
** bounded, as counters or text.
*/
#include "runtime_tree.h"

#include "rule_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;

/* How long a change waits for another process's change to end. */
constexpr auto kLockDeadline = std::chrono::seconds(5);
constexpr std::size_t kStateLimit = 4096;

/* What the runtime folder holds of its own. */
bool TreeEntry(const std::string& n) {
    static const std::set<std::string> kOwn = {
        ".", "..", "lock", "tls-cert.pem", "tls-key.pem", "rules"};
    return kOwn.count(n) > 0;
}

/* The mode of the tree's folders. */
mode_t TreeMode(const EngineUser& user) {
    return user.drop ? 0750 : 0700;
}

/* Gives an opened folder of the tree its owner and mode: ours, with the
** engines' group when they drop to a user, so that they can pass through
** to their own folder and read their config; nobody else gets in. A folder
** this process has just made is ours with its mode already: only its group
** is set. */
bool OwnTreeDir(int fd, const EngineUser& user, bool made = false) {
    static const uid_t kOwner = geteuid();
    static const gid_t kGroup = getegid();
    gid_t group = user.drop ? user.gid : kGroup;
    mode_t mode = TreeMode(user);
    if (made) return group == kGroup || fchown(fd, kOwner, group) == 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_uid != kOwner || st.st_gid != group) && fchown(fd, kOwner, group) != 0) return false;
    return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

/* The rules folder, and one rule's folder in it. */
Fd OpenRules(int runtime, const EngineUser& user, bool make) {
    bool made = false;
    Fd fd = make ? qarn_fs::MakeDirAt(runtime, "rules", TreeMode(user), &made)
                 : qarn_fs::OpenDirAt(runtime, "rules");
    if (fd.ok() && make && !OwnTreeDir(fd.get(), user, made)) return Fd();
    return fd;
}

/* The runtime folder, opened (made when missing) and owned as it must be. */
Fd OpenRuntimeFolder(const StorePaths& paths, const EngineUser& user) {
    std::string runtime = RuntimeDir(paths);
    Fd fd = qarn_fs::OpenDir(runtime);
    if (!fd.ok() && errno == ENOENT) {
        if (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
        fd = qarn_fs::OpenDir(runtime);
    }
    if (fd.ok() && !OwnTreeDir(fd.get(), user)) return Fd();
    return fd;
}

/*
** The engine's folders in a rule's folder this process has just made: by
** name, without opening them, since nobody but the tree's owner can write
** in the rule's folder and the new engine/ is handed to the engine user
** only after work/ in it is made and handed over. False when any step
** fails (the caller then goes the long way).
*/
bool MakeFreshEngineDir(int ruleDir, const EngineUser& user) {
    if (mkdirat(ruleDir, "engine", 0700) != 0 || mkdirat(ruleDir, "engine/work", 0700) != 0)
        return false;
    if (qarn_fs::ModeNarrowed(0700) && (fchmodat(ruleDir, "engine", 0700, 0) != 0 ||
                                        fchmodat(ruleDir, "engine/work", 0700, 0) != 0))
        return false;
    return !user.drop ||
           (fchownat(ruleDir, "engine/work", user.uid, user.gid, AT_SYMLINK_NOFOLLOW) == 0 &&
            fchownat(ruleDir, "engine", user.uid, user.gid, AT_SYMLINK_NOFOLLOW) == 0);
}

}  // namespace

/* What the runtime lock holds open for the thread that holds it. */
struct HeldTree {
    std::string dir;
    Fd runtime;               // owned as it must be
    Fd rules;                 // opened when first wanted
    bool rulesOwned = false;  // and checked for its owner and mode
    // Entries of the runtime folder nobody uses any more, removed once the
    // lock is given up.
    std::vector<std::string> aside;
};

namespace {

/* Removes the entry `name` of the runtime folder `dir` (open as `fd`),
** saying on the log what is left of it. */
void RemoveAside(const std::string& dir, int fd, const std::string& name) {
    std::string why;
    if (qarn_fs::RemoveTreeAt(fd, name, &why)) return;
    const std::string rule =
        name.compare(0, 8, "removed.") == 0 ? name.substr(8, name.find('.', 8) - 8) : "";
    Log((rule.empty() ? "" : "rule " + rule + ": its folder ") + "could not be removed wholly (" +
        why + "); what is left lies aside as " + dir + "/" + name +
        " and is removed again at the next start");
}

}  // namespace

namespace {

thread_local HeldTree* tHeld = nullptr;

/* The tree the calling thread holds the lock of, if it is that of `paths`. */
HeldTree* Held(const StorePaths& paths) {
    return tHeld && tHeld->dir == RuntimeDir(paths) ? tHeld : nullptr;
}

}  // namespace

TreeDir OpenRuntime(const StorePaths& paths, const EngineUser& user) {
    if (HeldTree* held = Held(paths)) return TreeDir::Lent(held->runtime.get());
    return TreeDir(OpenRuntimeFolder(paths, user));
}

std::string RuntimeDir(const StorePaths& paths) {
    QARNEngineSettings s = Settings();
    return s.runtimeDir.empty() ? paths.store + ".run" : s.runtimeDir;
}

std::string RulesDir(const StorePaths& paths) {
    return RuntimeDir(paths) + "/rules";
}

std::string RuleDir(const StorePaths& paths, const std::string& name) {
    return RulesDir(paths) + "/" + name;
}

std::string ConfPath(const StorePaths& paths, const std::string& name) {
    return RuleDir(paths, name) + "/engine.conf";
}

/* Rule names (rule_limits.h) are safe folder names: no "/", no ".", none
** empty; anything else (a direct caller's bad name) never reaches the file
** system. */
bool SafeName(const std::string& name) {
    return qarn_rules::ValidName(name);
}

long long Now() {
    return static_cast<long long>(std::time(nullptr));
}

Fd OpenRuleDir(const StorePaths& paths, const std::string& name, bool make, int runtimeFd,
               bool* made, bool missing) {
    if (made) *made = false;
    EngineUser user;
    EngineIdentity(user, nullptr);
    HeldTree* held = Held(paths);
    Fd opened, ownRules;
    int rules = -1;
    if (held && (runtimeFd < 0 || runtimeFd == held->runtime.get())) {
        // The lock's own handle of rules/, checked once for a change.
        if (!held->rules.ok())
            held->rules = OpenRules(held->runtime.get(), user, make);
        else if (make && !held->rulesOwned && !OwnTreeDir(held->rules.get(), user))
            return Fd();
        held->rulesOwned = held->rulesOwned || (held->rules.ok() && make);
        rules = held->rules.get();
    } else {
        if (runtimeFd < 0) {
            opened = make ? OpenRuntimeFolder(paths, user) : qarn_fs::OpenDir(RuntimeDir(paths));
            if (!opened.ok()) return Fd();
            runtimeFd = opened.get();
        }
        ownRules = OpenRules(runtimeFd, user, make);
        rules = ownRules.get();
    }
    if (rules < 0) return Fd();
    bool now = false;
    Fd fd = make ? qarn_fs::MakeDirAt(rules, name, TreeMode(user), &now, missing)
                 : qarn_fs::OpenDirAt(rules, name);
    if (fd.ok() && make && !OwnTreeDir(fd.get(), user, now)) return Fd();
    if (made) *made = now && fd.ok();
    return fd;
}

/*
** The engine's own folder in the rule's folder, handed to the engine user:
** the one place it writes. `work` in it is made afresh when anything but a
** real folder stands there.
*/
bool PrepareEngineDir(int ruleDir, const EngineUser& user, std::string& why, bool fresh) {
    if (fresh && MakeFreshEngineDir(ruleDir, user)) return true;
    bool made = false;
    Fd engine = qarn_fs::MakeDirAt(ruleDir, "engine", 0700, &made);
    if (!engine.ok()) {
        qarn_fs::RemoveTreeAt(ruleDir, "engine");
        engine = qarn_fs::MakeDirAt(ruleDir, "engine", 0700, &made);
    }
    Fd work = engine.ok() ? qarn_fs::MakeDirAt(engine.get(), "work", 0700, nullptr, made) : Fd();
    if (engine.ok() && !work.ok()) {
        qarn_fs::RemoveTreeAt(engine.get(), "work");
        work = qarn_fs::MakeDirAt(engine.get(), "work", 0700);
    }
    if (!work.ok()) {
        why = std::string("cannot make the engine's folder: ") + std::strerror(errno);
        return false;
    }
    if (!made) {  // what an earlier run left
        unlinkat(engine.get(), "stats.json", 0);
        unlinkat(engine.get(), "engine.log", 0);
        unlinkat(engine.get(), "forward.status", 0);
        unlinkat(engine.get(), "forward.log", 0);
    }
    if (user.drop && (fchown(engine.get(), user.uid, user.gid) != 0 ||
                      fchown(work.get(), user.uid, user.gid) != 0)) {
        why = "cannot hand the engine's folder to the engine user";
        return false;
    }
    return true;
}

/* Whether `user` may do `bit` (S_IWUSR, S_IXUSR...) on `path`. */
bool Grants(const EngineUser& user, const std::string& path, mode_t bit) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && GrantsOn(user, st, bit);
}

bool GrantsOn(const EngineUser& user, const struct stat& st, mode_t bit) {
    if (st.st_uid == user.uid) return (st.st_mode & bit) != 0;
    bool member = false;
    for (gid_t g : user.groups) member = member || g == st.st_gid;
    return (st.st_mode & (member ? bit >> 3 : bit >> 6)) != 0;
}

/* Whether the engine user can pass through every folder down to `path`. */
bool Reaches(const EngineUser& user, const std::string& path, std::set<std::string>* passable) {
    // Each folder on the way as named (stat follows a link to what the
    // engine would pass through).
    std::string p = path;
    if (p.empty() || p[0] != '/') {
        char resolved[PATH_MAX];
        if (!realpath(path.c_str(), resolved)) return false;
        p = resolved;
    }
    auto passes = [&](const std::string& folder) {
        if (passable && passable->count(folder)) return true;
        if (!Grants(user, folder, S_IXUSR)) return false;
        if (passable) passable->insert(folder);
        return true;
    };
    if (!passes(p)) return false;
    while (p.size() > 1) {
        p = p.substr(0, p.rfind('/'));
        if (p.empty()) p = "/";
        if (!passes(p)) return false;
    }
    return true;
}

bool LoadState(int ruleDir, Supervision& sv) {
    std::string text;
    if (ruleDir < 0 || !qarn_fs::ReadRegularAt(ruleDir, "state", text, kStateLimit)) return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state")
            sv.state = value;
        else if (key == "pid")
            sv.pid = std::atoi(value.c_str());
        else if (key == "started")
            sv.started = std::atoll(value.c_str());
        else if (key == "since")
            sv.since = std::atoll(value.c_str());
        else if (key == "reason")
            sv.reason = value;
        else if (key == "protocol")
            sv.protocol = value;
        else if (key == "port")
            sv.port = std::atoi(value.c_str());
        else if (key == "messages")
            sv.messages = value;
        else if (key == "tls_cert")
            sv.tlsCert = value;
        else if (key == "tls_key")
            sv.tlsKey = value;
        else if (key == "notice")
            sv.notice = value;
        else if (key == "file_limit")
            sv.fileLimit = std::atoll(value.c_str());
    }
    return true;
}

bool LoadState(const StorePaths& paths, const std::string& name, Supervision& sv) {
    Fd dir = OpenRuleDir(paths, name);
    return dir.ok() && LoadState(dir.get(), sv);
}

bool SaveState(int ruleDir, const Supervision& sv) {
    auto line = [](std::string v) {
        for (char& c : v)
            if (c == '\n' || c == '\r') c = ' ';
        return v;
    };
    std::string text = "state=" + sv.state + "\npid=" + std::to_string(sv.pid) +
                       "\nstarted=" + std::to_string(sv.pid > 0 ? sv.started : 0) +
                       "\nsince=" + std::to_string(sv.since) + "\nreason=" + line(sv.reason) +
                       "\nprotocol=" + sv.protocol + "\nport=" + std::to_string(sv.port) +
                       "\nmessages=" + sv.messages + "\ntls_cert=" + sv.tlsCert +
                       "\ntls_key=" + sv.tlsKey + "\nnotice=" + line(sv.notice) +
                       "\nfile_limit=" + std::to_string(sv.fileLimit) + "\n";
    return qarn_fs::WriteAtomicAt(ruleDir, "state", text, 0640);
}

/* The rule folders under rules/. */
std::vector<std::string> RuleFolders(const StorePaths& paths) {
    std::vector<std::string> names;
    Fd rules = qarn_fs::OpenDir(RulesDir(paths));
    DIR* d = rules.ok() ? fdopendir(dup(rules.get())) : nullptr;
    while (dirent* e = d ? readdir(d) : nullptr) {
        // d_type is not given by every file system (nor every emulator).
        std::string n = e->d_name;
        struct stat st;
        if (SafeName(n) && qarn_fs::StatAt(rules.get(), n, st) && S_ISDIR(st.st_mode))
            names.push_back(n);
    }
    if (d) closedir(d);
    return names;
}

void RemoveForeignEntries(const StorePaths& paths) {
    Fd runtime = qarn_fs::OpenDir(RuntimeDir(paths));
    DIR* d = runtime.ok() ? fdopendir(dup(runtime.get())) : nullptr;
    std::vector<std::string> foreign;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (!TreeEntry(e->d_name)) foreign.push_back(e->d_name);
    if (d) closedir(d);
    HeldTree* held = Held(paths);
    for (const std::string& n : foreign) {
        if (held)
            held->aside.push_back(n);
        else
            RemoveAside(RuntimeDir(paths), runtime.get(), n);
    }
}

void RemoveRuleFolder(const StorePaths& paths, const std::string& name) {
    if (!SafeName(name)) return;
    HeldTree* held = Held(paths);
    Fd opened = held ? Fd() : qarn_fs::OpenDir(RuntimeDir(paths));
    const int runtime = held ? held->runtime.get() : opened.get();
    Fd rules = runtime >= 0 ? qarn_fs::OpenDirAt(runtime, "rules") : Fd();
    if (!rules.ok()) return;  // no tree: nothing to remove
    // Rule names hold no ".": the name aside is none of the tree's own.
    static std::atomic<unsigned long> counter{0};
    const std::string aside = "removed." + name + "." + std::to_string(qarn_fs::ThisProcess()) +
                              "." + std::to_string(++counter);
    if (renameat(rules.get(), name.c_str(), runtime, aside.c_str()) != 0) {
        if (errno == ENOENT) return;
        std::string why;
        if (!qarn_fs::RemoveTreeAt(rules.get(), name, &why))  // where it is
            Log("rule " + name + ": its folder could not be removed wholly (" + why +
                "); what is left stays in " + RulesDir(paths));
        return;
    }
    if (held)
        held->aside.push_back(aside);
    else
        RemoveAside(RuntimeDir(paths), runtime, aside);
}

/* This process's turn at the lock of one runtime folder. */
struct RuntimeLock::Turn {
    std::mutex mutex;
    std::condition_variable freed;
    bool taken = false;

    static Turn& Of(const std::string& dir) {
        static std::mutex guard;
        static std::map<std::string, std::unique_ptr<Turn>> turns;
        std::lock_guard<std::mutex> lock(guard);
        std::unique_ptr<Turn>& turn = turns[dir];
        if (!turn) turn = std::make_unique<Turn>();
        return *turn;
    }
    bool Take(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!freed.wait_until(lock, deadline, [this] { return !taken; })) return false;
        taken = true;
        return true;
    }
    void Give() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            taken = false;
        }
        freed.notify_one();
    }
};

RuntimeLock::~RuntimeLock() {
    if (tree_ && tHeld == tree_.get()) tHeld = nullptr;
    fd_.reset();  // the file lock first, then the turn
    if (turn_) turn_->Give();
    if (!tree_) return;
    try {
        for (const std::string& n : tree_->aside) RemoveAside(tree_->dir, tree_->runtime.get(), n);
    } catch (...) {
    }
}

RuntimeLock::RuntimeLock(const StorePaths& paths) {
    const auto deadline = Clock::now() + kLockDeadline;
    const std::string busy = "the runtime lock of " + RuntimeDir(paths) +
                             " is held by another process; the change was not made";
    Turn& turn = Turn::Of(RuntimeDir(paths));
    if (!turn.Take(deadline)) {
        why_ = busy;
        return;
    }
    turn_ = &turn;
    EngineUser user;
    EngineIdentity(user, nullptr);
    Fd runtime = OpenRuntimeFolder(paths, user);
    if (!runtime.ok()) {
        why_ = "cannot open the runtime folder " + RuntimeDir(paths) + ": " + std::strerror(errno);
        return;
    }
    fd_ = Fd(openat(runtime.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd_.ok() || fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why_ = "cannot open the runtime lock in " + RuntimeDir(paths);
        fd_.reset();
        return;
    }
    if ((st.st_mode & 07777) != 0600) fchmod(fd_.get(), 0600);
    for (int i = 0; flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; ++i) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() > deadline) {
            why_ = busy;
            fd_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(i < 20 ? 1 : 10));
    }
    tree_ = std::make_unique<HeldTree>();
    tree_->dir = RuntimeDir(paths);
    tree_->runtime = std::move(runtime);
    if (!tHeld) tHeld = tree_.get();
}

}  // namespace qarn_engine

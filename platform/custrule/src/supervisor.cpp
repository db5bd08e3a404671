/*
** The supervisor (supervisor.h). A pid is trusted only while its command
** line names the config it was started with; an engine is recorded (its
** state saved with its pid) the moment it exists, before the start waits
** for it; an engine is ready when it has said READY=1, owns a socket on its
** protocol and port, and its pid file names it. What the engine writes
** (its own folder) is read only as bounded text.
*/
#include "supervisor.h"

#include "engine_config.h"
#include "engine_identity.h"
#include "engine_proc.h"
#include "engine_sockets.h"
#include "engine_tls.h"
#include "safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;

/* How long an engine may take to listen. */
constexpr auto kReadyDeadline = std::chrono::seconds(3);
/* Bounds on what is read of files an engine writes. */
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kLogHead = 65536;

const char kStatsTrimmer[] =
    "#!/bin/sh\n"
    "# Run by a rule's engine when its statistics file reaches its size limit:\n"
    "# readers need only the newest lines, so keep those.\n"
    "tail -n 16 \"$1\" > \"$1.tmp\" && mv -f \"$1.tmp\" \"$1\"\n";

/* Whether the engine user can pass down to the runtime folder (the folders
** in it are the tree's own, made passable for it). A folder found passable
** is not walked again by this process. */
bool TreeReachable(const StorePaths& paths, const EngineUser& user) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, uid_t>> passable;
    const auto key = std::make_pair(RuntimeDir(paths), user.uid);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (passable.count(key)) return true;
    }
    if (!Reaches(user, key.first)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    passable.insert(key);
    return true;
}

}  // namespace

/* The live engine pid of rule `name` as recorded, or 0. */
pid_t RunningPid(const StorePaths& paths, const std::string& name, Supervision* sv) {
    Supervision s;
    if (!LoadState(paths, name, s) || s.state != "running") return 0;
    if (sv) *sv = s;
    return RunsConfig(s.pid, ConfPath(paths, name)) ? s.pid : 0;
}

/* The beginning of the engine's own log (the engine user writes it, so
** only its head is read, and only as text). */
std::string EngineLog(int ruleDir) {
    Fd engine = qarn_fs::OpenDirAt(ruleDir, "engine");
    std::string log;
    if (engine.ok()) qarn_fs::ReadRegularAt(engine.get(), "engine.log", log, kLogHead);
    return log;
}

/* The line of the engine's own log that tells best why it is not working:
** its first error, else its last message. */
std::string EngineLogReason(int ruleDir) {
    std::istringstream in(EngineLog(ruleDir));
    std::string line, last, firstError;
    while (std::getline(in, line)) {
        if (line.find("[origin software=") != std::string::npos) continue;
        std::size_t at = line.find(" rsyslogd");
        last = TrimEnd(at == std::string::npos ? line : line.substr(at + 1));
        if (firstError.empty() &&
            (last.find("Error") != std::string::npos || last.find("error") != std::string::npos))
            firstError = last;
    }
    return firstError.empty() ? last : firstError;
}

/* Every live engine of rule `name`: the recorded one and any other whose
** command line names its config (one a killed host never recorded). */
std::vector<pid_t> EnginesOf(const StorePaths& paths, const std::string& name, int recorded) {
    std::string conf = ConfPath(paths, name);
    std::vector<pid_t> pids;
    if (recorded > 0 && RunsConfig(recorded, conf)) pids.push_back(recorded);
    std::map<std::string, std::vector<pid_t>> engines = EnginesUnder(RulesDir(paths) + "/");
    for (pid_t p : engines[conf])
        if (p != recorded) pids.push_back(p);
    return pids;
}

/* Stops rule `name`'s engines, all of them; records "stopped". */
void StopEngine(const StorePaths& paths, const std::string& name) {
    Fd dir = OpenRuleDir(paths, name);
    Supervision sv;
    bool known = dir.ok() && LoadState(dir.get(), sv);
    std::vector<pid_t> pids = EnginesOf(paths, name, known ? sv.pid : 0);
    if (!pids.empty()) TerminateAll(pids);
    if (!known) return;
    unlinkat(dir.get(), "engine.pid", 0);
    if (sv.state != "stopped" || sv.pid != 0) {
        sv.state = "stopped";
        sv.pid = 0;
        sv.reason.clear();
        sv.since = Now();
        SaveState(dir.get(), sv);
    }
}

/* The state of `rule` as of now. */
Supervision StateOf(const _CUSTOMIZED_RULE_tag& rule, const char* state, int pid,
                    const std::string& reason) {
    Supervision sv;
    sv.state = state;
    sv.pid = pid;
    sv.reason = reason;
    sv.since = Now();
    sv.protocol = rule.protocol;
    sv.port = rule.port;
    return sv;
}

/* Records a failed start and returns -1. */
int StartFailed(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                const std::string& reason) {
    Fd dir = OpenRuleDir(paths, rule.name, true);
    if (dir.ok()) {
        Supervision before, failed = StateOf(rule, "failed", 0, reason);
        if (LoadState(dir.get(), before)) {
            failed.tlsCert = before.tlsCert;  // still the pair to start with next time
            failed.tlsKey = before.tlsKey;
        }
        SaveState(dir.get(), failed);
    }
    Log("rule " + rule.name + ": " + reason);
    return -1;
}

/*
** Runs the engine on the config in the rule's folder and waits until it is
** ready: it says READY=1 on its readiness channel, owns a socket on
** (protocol, port) and its pid file names it. It says READY=1 even when an
** input could not be set up, so the socket decides; the engine's log is
** read only to say why. `sv` is saved with the pid the moment the engine
** exists, so that whoever comes next finds it even if this process dies
** while it waits. The pid, or -1 with the reason in *why (the engine is
** stopped and reaped then).
*/
pid_t Launch(const std::string& engine, int ruleDir, const std::string& dir, Supervision sv,
             std::string* why) {
    unlinkat(ruleDir, "engine.pid", 0);  // a stale one naming a live pid stops the engine
    Fd err = qarn_fs::CreateAt(ruleDir, "engine.err", 0640);
    ReadyChannel ready;
    if (!err.ok() || !ready.ok()) {
        *why = "cannot prepare the engine's start in " + dir + ": " + std::strerror(errno);
        return -1;
    }
    pid_t pid = Spawn({engine, "-n", "-f", dir + "/engine.conf", "-i", dir + "/engine.pid"},
                      err.get(),
                      {ready.Environment()});
    if (pid < 0) {
        *why = "cannot run " + engine + ": " + std::strerror(errno);
        return -1;
    }
    sv.pid = pid;
    if (!SaveState(ruleDir, sv)) {
        TerminateAll({pid});
        *why = "cannot record the engine's state in " + dir;
        return -1;
    }
    // A plain listener is up once its pid file names it and it owns its
    // socket: the engine binds, then writes the pid file, before it drops
    // privileges and well before it says READY=1. A TLS listener can bind
    // and then give up (a key it cannot load), so it waits for READY=1, and
    // the socket decides after it.
    const bool early = !sv.tls;
    auto deadline = Clock::now() + kReadyDeadline;
    for (;;) {
        bool said = ready.Ready(pid, early ? 0 : 2);
        int status = 0;
        if (ReapIfOurs(pid, &status, false) || !Alive(pid)) {
            std::string text;
            qarn_fs::ReadTailAt(ruleDir, "engine.err", text, kSmallFile);
            std::string reason = LastLine(text);
            if (reason.empty()) reason = EngineLogReason(ruleDir);
            *why = "the engine ended (" + ExitText(status) + ")" +
                   (reason.empty() ? "" : ": " + reason);
            return -1;
        }
        bool late = Clock::now() > deadline;
        if (said || late || early) {
            std::string pidText;
            bool named = qarn_fs::ReadRegularAt(ruleDir, "engine.pid", pidText, 64) &&
                         std::atoi(pidText.c_str()) == pid;
            bool owns = (named || said || late) && OwnsPort(pid, sv.protocol, sv.port);
            if (named && owns) return pid;
            if (late || (said && !owns)) {
                TerminateAll({pid});
                std::string reason = EngineLogReason(ruleDir);
                *why = "the engine did not listen on " + sv.protocol + " port " +
                       std::to_string(sv.port) + (reason.empty() ? "" : ": " + reason);
                return -1;
            }
        }
        if (early || said) std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

/* The config input of `rule`, or false with the reason. */
bool ConfigInput(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                 const QARNSettingValues& settings, const EngineUser& user, EngineConfigInput& in,
                 std::string& why) {
    const std::string dir = RuleDir(paths, rule.name);
    in.ruleName = rule.name;
    in.settings = settings;
    in.format = rule.format;
    in.protocol = rule.protocol;
    in.port = rule.port;
    in.ssl = rule.ssl;
    // The engine runs from "/": a share given relative to our folder is
    // written out in full.
    char share[PATH_MAX];
    if (!realpath(paths.share.c_str(), share)) {
        why = "the share folder " + paths.share + " is missing";
        return false;
    }
    in.messageFile = std::string(share) + "/" + rule.name + ".log";
    in.ruleDir = dir + "/engine";  // all the engine writes goes there
    in.statsTrimmer = RuntimeDir(paths) + "/trim-stats";
    in.tlsCa = Settings().tlsCa;
    if (user.drop) {
        in.dropUser = user.user;
        in.dropGroup = user.group;
    }
    if (!ConfigSafePath(in.messageFile) || !ConfigSafePath(dir) ||
        (!in.tlsCa.empty() && !ConfigSafePath(in.tlsCa))) {
        why =
            "the share and store paths must be absolute, without quotes, backslashes or control "
            "characters";
        return false;
    }
    return true;
}

/*
** Starts rule `rule`'s engine, the caller holding the runtime lock, with a
** config written from `rule` now. A rule already running with that very
** config and listening is left as it is; one running otherwise is
** restarted. Returns 0 once it listens, or -1 with the reason recorded in
** its state.
*/
int StartEngine(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                const QARNSettingValues& settings, const StartHints& hints) {
    ReapExited();
    if (!SafeName(rule.name)) return -1;
    std::string why;
    if (rule.protocol != "tcp" && rule.protocol != "udp")
        return StartFailed(paths, rule, "protocol must be tcp or udp");
    if (rule.ssl && rule.protocol == "udp")
        return StartFailed(paths, rule, "ssl works over tcp only (the engine has no TLS over udp)");
    std::string engine;
    if (!EnginePath(engine)) return StartFailed(paths, rule, "rsyslogd not found");
    EngineUser user;
    if (!EngineIdentity(user, &why)) return StartFailed(paths, rule, why);
    EngineConfigInput in;
    if (!ConfigInput(paths, rule, settings, user, in, why)) return StartFailed(paths, rule, why);
    Fd runtime = OpenRuntime(paths, user);
    Fd ruleDir = runtime.ok() ? OpenRuleDir(paths, rule.name, true, runtime.get()) : Fd();
    if (!runtime.ok() || !ruleDir.ok())
        return StartFailed(paths, rule, "cannot make the rule's folder under " + RuntimeDir(paths));
    Supervision current;
    bool known = hints.state ? hints.known : LoadState(ruleDir.get(), current);
    if (hints.state) current = *hints.state;
    if (rule.ssl &&
        !TlsPair(RuntimeDir(paths), runtime.get(), user, current, in.tlsCert, in.tlsKey, &why))
        return StartFailed(paths, rule, why);
    std::string config = EngineConfig(in);
    const std::string dir = RuleDir(paths, rule.name);

    if (known && current.state == "running" && RunsConfig(current.pid, dir + "/engine.conf")) {
        std::string running;
        if (qarn_fs::ReadRegularAt(ruleDir.get(), "engine.conf", running, 1 << 20) &&
            running == config && OwnsPort(current.pid, rule.protocol, rule.port) &&
            !Killed(current.pid))
            return 0;
        TerminateAll({current.pid});
    } else if (known && current.pid > 0) {
        AwaitGone(current.pid);  // an engine that died may still be ending
    }
    if (!hints.portChecked && !TestBind(rule.protocol, rule.port, &why)) {
        // An engine of this rule that nobody recorded may hold the port.
        std::vector<pid_t> strays = EnginesOf(paths, rule.name, 0);
        if (strays.empty()) return StartFailed(paths, rule, why);
        TerminateAll(strays);
        if (!TestBind(rule.protocol, rule.port, &why)) return StartFailed(paths, rule, why);
    }

    // Only the tree's owner can write in its folder: a trimmer there of the
    // right size is the one this library wrote.
    struct stat trimmer;
    if (!qarn_fs::StatAt(runtime.get(), "trim-stats", trimmer) || !S_ISREG(trimmer.st_mode) ||
        trimmer.st_size != static_cast<off_t>(sizeof kStatsTrimmer - 1))
        qarn_fs::WriteAtomicAt(runtime.get(), "trim-stats", kStatsTrimmer, 0755);
    if (!PrepareEngineDir(ruleDir.get(), user, why)) return StartFailed(paths, rule, why);
    if (user.drop && !TreeReachable(paths, user))
        return StartFailed(paths,
                           rule,
                           "the engine user " + user.user + " cannot reach " + dir +
                               ": every folder above it must let that user pass");
    if (!qarn_fs::WriteAtomicAt(ruleDir.get(), "engine.conf", config, 0640))
        return StartFailed(paths, rule, "cannot write " + dir + "/engine.conf");

    Supervision running = StateOf(rule, "running", 0, "");
    running.tls = rule.ssl;
    running.messages = in.messageFile;
    running.tlsCert = in.tlsCert;
    running.tlsKey = in.tlsKey;
    pid_t pid = Launch(engine, ruleDir.get(), dir, running, &why);
    if (pid < 0) return StartFailed(paths, rule, why);
    return 0;  // its state, with its pid, was saved the moment it existed
}

/*
** What a start of `rule` would refuse, found without touching anything:
** so that a change that cannot start leaves the running listener as it
** is. `running` is the (protocol, port) the rule's own listener holds now
** (its bind cannot be tried). False with the reason.
*/
bool Preflight(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
               const QARNSettingValues& settings, const Supervision* running, std::string& why) {
    if (rule.protocol != "tcp" && rule.protocol != "udp") {
        why = "protocol must be tcp or udp";
        return false;
    }
    if (rule.ssl && rule.protocol == "udp") {
        why = "ssl works over tcp only (the engine has no TLS over udp)";
        return false;
    }
    std::string engine;
    if (!EnginePath(engine)) {
        why = "rsyslogd not found";
        return false;
    }
    EngineUser user;
    EngineConfigInput in;
    if (!SafeName(rule.name) || !EngineIdentity(user, &why) ||
        !ConfigInput(paths, rule, settings, user, in, why))
        return false;
    if (rule.ssl) {
        Fd runtime = OpenRuntime(paths, user);
        Supervision previous = running ? *running : Supervision{};
        if (!runtime.ok() ||
            !TlsPair(RuntimeDir(paths), runtime.get(), user, previous, in.tlsCert, in.tlsKey, &why))
            return false;
    }
    bool own = running && running->protocol == rule.protocol && running->port == rule.port;
    return own || TestBind(rule.protocol, rule.port, &why);
}

bool SettingsApply(const _CUSTOMIZED_RULE_tag&, const QARNSettingValues&, std::string&) {
    return true;
}

Saved SaveRunning(const StorePaths& paths, const _CUSTOMIZED_RULE_tag* stored,
                  const QARNSettingValues& settings) {
    Saved s;
    if (!stored) return s;
    s.settings = settings;
    s.known = LoadState(paths, stored->name, s.state);
    s.running = s.known && s.state.state == "running" &&
                RunsConfig(s.state.pid, ConfPath(paths, stored->name));
    s.rule = *stored;
    return s;
}

/* Starts the engine of the rule saved again, with its config written anew. */
void Restore(const StorePaths& paths, const Saved& saved) {
    if (saved.running) StartEngine(paths, saved.rule, saved.settings);
}

/* Hands an engine that holds a message file no longer in the share (the
** file or the whole share removed or replaced) a SIGHUP, so that it opens
** `<share>/NAME.log` again at its next message. True when it had to. */
bool ReopenIfMoved(pid_t pid, const std::string& messageFile) {
    struct stat now {};
    bool present = lstat(messageFile.c_str(), &now) == 0;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    Fd fds = qarn_fs::OpenDir(fdDir);
    if (!fds.ok()) return false;
    DIR* d = fdopendir(dup(fds.get()));
    if (!d) return false;
    bool moved = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[PATH_MAX];
        ssize_t n = readlinkat(fds.get(), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        std::string t = target;
        if (t != messageFile && t != messageFile + " (deleted)") continue;
        struct stat held {};
        if (fstatat(fds.get(), e->d_name, &held, 0) != 0) continue;
        if (!present || held.st_dev != now.st_dev || held.st_ino != now.st_ino) moved = true;
    }
    closedir(d);
    if (moved) kill(pid, SIGHUP);
    return moved;
}

/* Stops every engine whose config lies in the runtime folder but is not
** one of `keep` (config -> the pid that may run it). */
void StopStrays(const StorePaths& paths, const std::map<std::string, pid_t>& keep) {
    std::vector<pid_t> strays;
    for (const auto& e : EnginesUnder(RuntimeDir(paths) + "/")) {
        auto k = keep.find(e.first);
        for (pid_t p : e.second)
            if (k == keep.end() || k->second != p) strays.push_back(p);
    }
    if (!strays.empty()) TerminateAll(strays);
}

OldMessages::OldMessages(const StorePaths& paths, const std::string& name)
    : share_(qarn_fs::OpenDir(paths.share)), file_(name + ".log") {
    struct stat st;
    if (!share_.ok() || !qarn_fs::StatAt(share_.get(), file_, st)) return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    std::string aside = file_ + ".old-" + stamp;
    for (int i = 1; qarn_fs::StatAt(share_.get(), aside, st); ++i)
        aside = file_ + ".old-" + stamp + "-" + std::to_string(i);
    if (renameat(share_.get(), file_.c_str(), share_.get(), aside.c_str()) == 0) aside_ = aside;
}

void OldMessages::Restore() {
    struct stat st;
    if (!aside_.empty() && !qarn_fs::StatAt(share_.get(), file_, st))
        renameat(share_.get(), aside_.c_str(), share_.get(), file_.c_str());
    aside_.clear();
}

}  // namespace qarn_engine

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
#include "engine_policy.h"
#include "engine_proc.h"
#include "engine_sockets.h"
#include "engine_tls.h"
#include "engine_wait.h"
#include "file_room.h"
#include "message_reserve.h"
#include "rule_limits.h"
#include "safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;

/* How long an engine may take to listen. */
constexpr auto kReadyDeadline = std::chrono::seconds(3);
/* Bounds on what is read of files an engine writes. */
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kLogHead = 65536;

/* Whether the engine user can pass down to the runtime folder (the folders
** in it are the tree's own, made passable for it). A folder found passable
** is not walked again by this process; those in `known` were found
** passable just now. */
bool TreeReachable(const StorePaths& paths, const EngineUser& user,
                   const std::set<std::string>* known) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, uid_t>> passable;
    const auto key = std::make_pair(RuntimeDir(paths), user.uid);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (passable.count(key)) return true;
    }
    std::set<std::string> folders = known ? *known : std::set<std::string>();
    // The runtime folder itself was given the engines' group and 0750 when
    // it was opened (OpenRuntime).
    if (!key.first.empty() && key.first[0] == '/') folders.insert(key.first);
    if (!Reaches(user, key.first, &folders)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    passable.insert(key);
    return true;
}

}  // namespace

bool MayBeRecorded(const Supervision& sv) {
    return sv.pid > 0 && (sv.started == 0 || StartTime(sv.pid) == sv.started);
}

bool RunsRecorded(const Supervision& sv, const std::string& conf) {
    return RunsConfig(sv.pid, conf) && MayBeRecorded(sv);
}

/* The live engine pid of rule `name` as recorded, or 0. */
pid_t RunningPid(const StorePaths& paths, const std::string& name, Supervision* sv) {
    Supervision s;
    if (!LoadState(paths, name, s) || s.state != "running") return 0;
    if (sv) *sv = s;
    return RunsRecorded(s, ConfPath(paths, name)) ? s.pid : 0;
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
void StopEngine(const StorePaths& paths, const std::string& name, const Supervision* state) {
    Fd dir = OpenRuleDir(paths, name);
    Supervision sv;
    if (state) sv = *state;
    bool known = dir.ok() && (state || LoadState(dir.get(), sv));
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
** stopped and reaped then). It is done in two halves, Spawned and
** AwaitListening, so that a caller may wait after giving up the runtime
** lock (StartHints::defer).
*/
struct Launching {
    int ruleDir = -1;
    Fd ownDir;  // the rule's folder held by the start itself, when it waits later
    std::string dir;
    Supervision sv;
    pid_t pid = -1;
    ReadyChannel ready;
    std::unique_ptr<StartWatch> watch;
    Clock::time_point deadline;
};

/* The first half of Launch: the engine spawned, recorded and watched. */
std::shared_ptr<Launching> Spawned(const std::string& engine, int ruleDir, const std::string& dir,
                                   Supervision sv, bool fresh, std::string* why) {
    // A stale pid file naming a live pid stops the engine (a new folder has none).
    if (!fresh) unlinkat(ruleDir, "engine.pid", 0);
    Fd err = qarn_fs::CreateAt(ruleDir, "engine.err", 0640, fresh);
    auto launch = std::make_shared<Launching>();
    ReadyChannel& ready = launch->ready;
    if (!err.ok() || !ready.ok()) {
        *why = "cannot prepare the engine's start in " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    pid_t pid = Spawn({engine, "-n", "-f", dir + "/engine.conf", "-i", dir + "/engine.pid"},
                      err.get(),
                      {ready.Environment()});
    if (pid < 0) {
        *why = "cannot run " + engine + ": " + std::strerror(errno);
        return nullptr;
    }
    sv.pid = pid;
    sv.started = StartTime(pid);  // our child: its entry stays until we reap it
    if (!SaveState(ruleDir, sv)) {
        TerminateAll({pid});
        *why = "cannot record the engine's state in " + dir;
        return nullptr;
    }
    launch->ruleDir = ruleDir;
    launch->dir = dir;
    launch->sv = sv;
    launch->pid = pid;
    launch->deadline = Clock::now() + kReadyDeadline;
    // Watched from here on: the engine takes milliseconds to get as far as
    // its pid file, and one written before would be read at READY=1.
    launch->watch = std::make_unique<StartWatch>(ruleDir, "engine.pid", ready.fd());
    launch->watch->Follow(pid);
    return launch;
}

/* The second half of Launch: the wait until the engine is ready. */
// Kept whole: one wait loop over every way a starting engine can end.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
pid_t AwaitListening(Launching& launch, std::string* why) {
    const int ruleDir = launch.ruleDir;
    const Supervision& sv = launch.sv;
    const pid_t pid = launch.pid;
    ReadyChannel& ready = launch.ready;
    StartWatch& watch = *launch.watch;
    // A plain listener is up once its pid file names it and it owns its
    // socket: the engine writes the pid file, binds right after, and says
    // READY=1 only once it has dropped privileges. A TLS listener can bind
    // and then give up (a key it cannot load), so it waits for READY=1, and
    // the socket decides after it. The wait wakes on what happens; what the
    // kernel cannot report is looked at on a tick, and so is the socket of
    // a plain listener between its pid file and its bind.
    const bool early = !sv.tls;
    // (The socket's tick grows from 100 µs: the bind follows the pid file
    // within a few hundred, and an engine that never binds is not watched
    // in a busy loop until it says READY=1.)
    const auto tick = std::chrono::microseconds(250);
    auto bindTick = std::chrono::microseconds(100);
    const auto deadline = launch.deadline;
    auto namesIt = [&] {
        std::string pidText;
        return qarn_fs::ReadRegularAt(ruleDir, "engine.pid", pidText, 64) &&
               std::atoi(pidText.c_str()) == pid;
    };
    bool said = false, named = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        auto wait = left;
        if (!watch.seesEnd() || !watch.seesPidFile()) {
            wait = std::min(tick, left);
        } else if (early && named) {
            wait = std::min(bindTick, left);
            bindTick = std::min(bindTick * 2, std::chrono::microseconds(2000));
        }
        StartWatch::Events ev = watch.Wait(wait);
        said = said || (ev.ready && ready.Take(pid));
        int status = 0;
        bool ended = watch.seesEnd() ? ev.ended : ReapIfOurs(pid, &status, false) || !Alive(pid);
        if (ended) {
            if (watch.seesEnd()) ReapIfOurs(pid, &status, true);  // (unless reaped already)
            std::string text;
            qarn_fs::ReadTailAt(ruleDir, "engine.err", text, kSmallFile);
            std::string reason = LastLine(text);
            if (reason.empty()) reason = EngineLogReason(ruleDir);
            *why = "the engine ended (" + ExitText(status) + ")" +
                   (reason.empty() ? "" : ": " + reason);
            return -1;
        }
        bool late = Clock::now() > deadline;
        // A pid file seen the moment it is written comes just before the
        // bind: the socket is looked at after the first tick, not at once.
        bool justWritten = false;
        if (!named && (ev.pidFile || !watch.seesPidFile() || said || late)) {
            named = namesIt();
            justWritten = named && ev.pidFile;
        }
        if ((early && named && !justWritten) || said || late) {
            PortOwnership where;
            if (named || said || late) where = OwnsPortWhere(pid, sv.protocol, sv.port);
            bool owns = where.Everywhere();
            if (named && owns) return pid;
            // Half the addresses once the engine says it is ready (or is
            // late) is final: another program took the IPv4 port after the
            // test bind and would get the IPv4 senders. Before that the
            // other socket may still be on its way.
            bool half = where.Any() && !owns && (said || late);
            if (late || half || (said && !owns)) {
                TerminateAll({pid});
                std::string reason = EngineLogReason(ruleDir);
                std::string port = sv.protocol + " port " + std::to_string(sv.port);
                if (half)
                    *why = "cannot bind " + port + " on " + (where.ipv4 ? "IPv6" : "IPv4") +
                           ": another program holds it there";
                else
                    *why = "the engine did not listen on " + port +
                           (reason.empty() ? "" : ": " + reason);
                return -1;
            }
        }
    }
}

pid_t Launch(const std::string& engine, int ruleDir, const std::string& dir, Supervision sv,
             bool fresh, std::string* why) {
    std::shared_ptr<Launching> launch = Spawned(engine, ruleDir, dir, std::move(sv), fresh, why);
    return launch ? AwaitListening(*launch, why) : -1;
}

/* The config input of `rule`, or false with the reason. */
bool ConfigInput(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                 const QARNSettingValues& settings, const EngineUser& user, EngineConfigInput& in,
                 std::string& why) {
    const std::string dir = RuleDir(paths, rule.name);
    in.ruleName = rule.name;
    in.settings = settings;
    in.tlsCa = Settings().tlsCa;
    if (rule.ssl && !SettingsApply(rule, settings, why)) return false;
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
    in.sendersTable = dir + "/senders.json";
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
    // The engine takes the rotator's command up to its first space as the
    // program.
    if (!RotatorPath(in.rotator)) {
        why = "the rotation program qarn-rotate is missing (" + in.rotator + ")";
        return false;
    }
    if (!ConfigSafePath(in.rotator) || in.rotator.find(' ') != std::string::npos) {
        why = "the rotation program's path " + in.rotator + " must not hold spaces";
        return false;
    }
    // The forwarder and the statistics trimmer sit beside the rotator; the
    // engine takes them, too, up to the first space as the program.
    const std::string programs = in.rotator.substr(0, in.rotator.rfind('/') + 1);
    in.forwarder = programs + "qarn-forward";
    in.statsTrimmer = programs + "qarn-trim-stats";
    for (const std::string* program : {&in.forwarder, &in.statsTrimmer})
        if (access(program->c_str(), X_OK) != 0) {
            why = "the engine's program " + program->substr(programs.size()) + " is missing (" +
                  *program + ")";
            return false;
        }
    in.shareBudget = Settings().shareBudget;
    in.forwardStallSeconds = Settings().forwardStallSeconds;
    return true;
}

/* The allow-list's table, beside the config and written like it (none
** when the list has no IPv4 entry); false if it could not be written. */
bool WriteSendersTable(int ruleDir, const QARNSettingValues& settings) {
    const std::string senders = SendersTable(PolicyOf(settings));
    if (senders.empty()) return unlinkat(ruleDir, "senders.json", 0) == 0 || errno == ENOENT;
    return qarn_fs::WriteAtomicAt(ruleDir, "senders.json", senders, 0640);
}

namespace {

/* Opens the message file `path` for writing, without following a link and
** only as a regular file of one link, making it (0640) when missing; -1
** otherwise. */
Fd OpenMessageFileForRoom(const std::string& path, bool create, bool& made) {
    Fd dir = qarn_fs::OpenDir(path.substr(0, path.rfind('/')));
    made = false;
    if (!dir.ok()) return Fd();
    const std::string name = path.substr(path.rfind('/') + 1);
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd file(openat(dir.get(), name.c_str(), flags));
    if (!file.ok() && errno == ENOENT && create) {
        file = Fd(openat(dir.get(), name.c_str(), flags | O_CREAT | O_EXCL, 0640));
        made = file.ok();
    }
    struct stat st;
    if (!file.ok() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return Fd();
    return file;
}

/* Sets room aside for a rule's message file before its engine starts: the
** file made when missing (the engine user's), and held when there is no
** room, so that the engine's messages wait (message_reserve.h). */
void ReserveMessageFile(const std::string& path, const EngineUser& user, int64_t bytes) {
    bool made = false;
    Fd file = OpenMessageFileForRoom(path, true, made);
    if (!file.ok()) return;
    if (made) {
        if (user.drop && fchown(file.get(), user.uid, user.gid) != 0) return;
        fchmod(file.get(), 0640);
    }
    struct stat st;
    int error = qarn_reserve::Reserve(file.get(), bytes);
    if (qarn_reserve::NoRoom(error) && fstat(file.get(), &st) == 0 && st.st_size == 0)
        fchmod(file.get(), 0);
    else if (error == 0 && fstat(file.get(), &st) == 0 && qarn_reserve::Held(st))
        fchmod(file.get(), 0640);
}

}  // namespace

bool MessageFileHeld(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && qarn_reserve::Held(st);
}

bool OpenHeldIfRoom(const std::string& path, int64_t bytes) {
    if (!MessageFileHeld(path)) return false;
    bool made = false;
    Fd file = OpenMessageFileForRoom(path, false, made);
    if (!file.ok() || qarn_reserve::Reserve(file.get(), bytes) != 0) return false;
    return fchmod(file.get(), 0640) == 0;
}

/*
** Starts rule `rule`'s engine, the caller holding the runtime lock, with a
** config written from `rule` now. A rule already running with that very
** config and listening is left as it is; one running otherwise is
** restarted. Returns 0 once it listens, or -1 with the reason recorded in
** its state.
*/
// Kept whole: the start in the order it is carried out.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
int StartEngine(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                const QARNSettingValues& settings, const StartHints& hints) {
    ReapExited();
    if (!SafeName(rule.name)) return -1;
    std::string why;
    if (!qarn_rules::KnownProtocol(rule.protocol))
        return StartFailed(paths, rule, "protocol must be tcp or udp");
    if (rule.ssl && rule.protocol == "udp")
        return StartFailed(paths, rule, "ssl works over tcp only (the engine has no TLS over udp)");
    std::string engine;
    if (!EnginePath(engine)) return StartFailed(paths, rule, "rsyslogd not found");
    EngineUser user;
    if (!EngineIdentity(user, &why)) return StartFailed(paths, rule, why);
    EngineConfigInput in;
    if (!ConfigInput(paths, rule, settings, user, in, why)) return StartFailed(paths, rule, why);
    TreeDir runtime = OpenRuntime(paths, user);
    bool fresh = false;
    Fd ruleDir = runtime.ok()
                     ? OpenRuleDir(paths, rule.name, true, runtime.get(), &fresh, hints.noFolder)
                     : Fd();
    if (!runtime.ok() || !ruleDir.ok())
        return StartFailed(paths, rule, "cannot make the rule's folder under " + RuntimeDir(paths));
    Supervision current;
    bool known = hints.state ? hints.known : LoadState(ruleDir.get(), current);
    if (hints.state) current = *hints.state;
    if (rule.ssl &&
        !TlsPair(RuntimeDir(paths), runtime.get(), user, current, in.tlsCert, in.tlsKey, &why))
        return StartFailed(paths, rule, why);
    std::string smaller;
    in.fileLimit = FileLimit(in.messageFile, settings, smaller);
    std::string config = EngineConfig(in);
    const std::string dir = RuleDir(paths, rule.name);

    if (known && current.state == "running" && RunsRecorded(current, dir + "/engine.conf")) {
        std::string running;
        if (qarn_fs::ReadRegularAt(ruleDir.get(), "engine.conf", running, 1 << 20) &&
            running == config && OwnsPort(current.pid, rule.protocol, rule.port) &&
            !Killed(current.pid))
            return 0;
        TerminateAll({current.pid});
    } else if (known && MayBeRecorded(current)) {
        AwaitGone(current.pid);  // an engine that died may still be ending
    }
    if (!hints.portChecked && !TestBind(rule.protocol, rule.port, &why)) {
        // An engine of this rule that nobody recorded may hold the port.
        std::vector<pid_t> strays = EnginesOf(paths, rule.name, 0);
        if (strays.empty()) return StartFailed(paths, rule, why);
        TerminateAll(strays);
        if (!TestBind(rule.protocol, rule.port, &why)) return StartFailed(paths, rule, why);
    }

    if (!PrepareEngineDir(ruleDir.get(), user, why, fresh)) return StartFailed(paths, rule, why);
    if (user.drop && !TreeReachable(paths, user, hints.passable))
        return StartFailed(paths,
                           rule,
                           "the engine user " + user.user + " cannot reach " + dir +
                               ": every folder above it must let that user pass");
    if (!WriteSendersTable(ruleDir.get(), settings))
        return StartFailed(paths, rule, "cannot write " + dir + "/senders.json");
    // Only this start (under the lock) and the engine read the config; a
    // new folder's is written in place.
    if (!(fresh ? qarn_fs::WriteFreshAt : qarn_fs::WriteAtomicAt)(
            ruleDir.get(), "engine.conf", config, 0640))
        return StartFailed(paths, rule, "cannot write " + dir + "/engine.conf");
    ReserveMessageFile(in.messageFile, user, qarn_reserve::ReserveBytes(in.fileLimit));

    Supervision running = StateOf(rule, "running", 0, "");
    running.fileLimit = in.fileLimit;
    running.notice = smaller;
    running.tls = rule.ssl;
    running.messages = in.messageFile;
    running.tlsCert = in.tlsCert;
    running.tlsKey = in.tlsKey;
    if (hints.defer) {
        // Recorded now; the wait for it is the caller's, after the lock.
        std::shared_ptr<Launching> launch =
            Spawned(engine, ruleDir.get(), dir, running, fresh, &why);
        if (!launch) return StartFailed(paths, rule, why);
        launch->ownDir = std::move(ruleDir);
        hints.defer->name = rule.name;
        hints.defer->pid = launch->pid;
        hints.defer->started = launch->sv.started;
        hints.defer->launch = std::move(launch);
        return 0;
    }
    pid_t pid = Launch(engine, ruleDir.get(), dir, running, fresh, &why);
    if (pid < 0) return StartFailed(paths, rule, why);
    return 0;  // its state, with its pid, was saved the moment it existed
}

int AwaitStart(PendingStart& pending, std::string& why) {
    if (!pending.launch) return 0;
    std::shared_ptr<Launching> launch = std::move(pending.launch);
    return AwaitListening(*launch, &why) < 0 ? -1 : 0;
}

/*
** What a start of `rule` would refuse, found without touching anything:
** so that a change that cannot start leaves the running listener as it
** is. `running` is the (protocol, port) the rule's own listener holds now
** (its bind cannot be tried). False with the reason.
*/
bool Preflight(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
               const QARNSettingValues& settings, const Supervision* running, bool portChecked,
               std::string& why) {
    if (!qarn_rules::KnownProtocol(rule.protocol)) {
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
        TreeDir runtime = OpenRuntime(paths, user);
        Supervision previous = running ? *running : Supervision{};
        if (!runtime.ok() ||
            !TlsPair(RuntimeDir(paths), runtime.get(), user, previous, in.tlsCert, in.tlsKey, &why))
            return false;
    }
    bool own = running && running->protocol == rule.protocol && running->port == rule.port;
    return own || portChecked || TestBind(rule.protocol, rule.port, &why);
}

bool SettingsApply(const _CUSTOMIZED_RULE_tag&, const QARNSettingValues& settings,
                   std::string& why) {
    if (PolicyOf(settings).clientCerts && Settings().tlsCa.empty()) {
        why =
            "client certificates are required, but the host was given no CA to check them "
            "against (--tls-ca)";
        return false;
    }
    return true;
}

Saved SaveRunning(const StorePaths& paths, const _CUSTOMIZED_RULE_tag* stored,
                  const QARNSettingValues& settings) {
    Saved s;
    if (!stored) return s;
    s.settings = settings;
    s.known = LoadState(paths, stored->name, s.state);
    s.running = s.known && s.state.state == "running" &&
                RunsRecorded(s.state, ConfPath(paths, stored->name));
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

OldMessages::OldMessages(const StorePaths& paths, const std::string& name) : file_(name + ".log") {
    // Mostly there is none: a look by name says so without opening the
    // share; one that is there is moved through the share's handle.
    struct stat st;
    if (lstat((paths.share + "/" + file_).c_str(), &st) != 0 && errno == ENOENT) return;
    share_ = qarn_fs::OpenDir(paths.share);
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
    if (!aside_.empty() && share_.ok() && !qarn_fs::StatAt(share_.get(), file_, st))
        renameat(share_.get(), aside_.c_str(), share_.get(), file_.c_str());
    aside_.clear();
}

}  // namespace qarn_engine

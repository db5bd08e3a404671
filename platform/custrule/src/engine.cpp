/*
** The rule library's runtime part: one private rsyslogd per running rule.
**
** Who owns what. The runtime tree belongs to the library's own user (root
** on an appliance) and nothing in it that the library trusts can be
** changed by an engine's user:
**   <runtime>/               0750, group: the engines' group
**     lock                   0600: orders the changes of every process
**     trim-stats             the program an engine runs to keep its stats short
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
**
** Engines never run as root: as root they bind their port and then drop
** to the engine user (`qarn-log` unless another is set, made when missing).
** Every engine is recorded (its state saved with its pid) before it is
** waited for, and any engine whose command line names a config of this
** tree is found by a scan of /proc, so stop, reconcile and shutdown reach
** engines that a killed host never recorded.
*/
#include "engine.h"
#include "engine_config.h"
#include "engine_proc.h"
#include "engine_stats.h"
#include "safe_fs.h"

#include <qarn/custrule_engine.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;
using qarn_fs::Fd;

/* How long an engine may take to listen. */
constexpr auto kReadyDeadline = std::chrono::seconds(3);
/* How long a change waits for another process's change to end. */
constexpr auto kLockDeadline = std::chrono::seconds(5);
/* The engine user made when none is named. */
const char kDefaultEngineUser[] = "qarn-log";
/* Bounds on what is read of files an engine writes. */
constexpr std::size_t kSmallFile = 4096;
constexpr std::size_t kLogHead = 65536;

// ---------------------------------------------------------------------------
// Settings, and the engines' identity resolved once.

struct EngineUser {
    bool drop = false;  // engines bind, then become this user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user, group;
    std::vector<gid_t> groups;  // the user's groups, for permission checks
};

std::mutex gSettingsMutex;
QARNEngineSettings gSettings;
bool gUserResolved = false;
EngineUser gUser;
std::string gUserError;

QARNEngineSettings Settings() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

void Log(const std::string& line) {
    QARNEngineSettings s = Settings();
    if (s.log) s.log(line);
}

/* Looks `name` up with the reentrant calls (this runs on many threads). */
bool LookUpUser(const std::string& name, EngineUser& out) {
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.user = name;
    group gr{}, *g = nullptr;
    std::vector<char> gbuf(16384);
    out.group = getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g) == 0 && g
                    ? g->gr_name
                    : std::to_string(pw.pw_gid);
    int n = 64;
    out.groups.assign(static_cast<std::size_t>(n), 0);
    if (getgrouplist(name.c_str(), out.gid, out.groups.data(), &n) < 0) {
        out.groups.assign(static_cast<std::size_t>(n), 0);
        getgrouplist(name.c_str(), out.gid, out.groups.data(), &n);
    }
    out.groups.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return true;
}

/* Makes the system user engines run as when none is named. */
bool MakeSystemUser(const std::string& name, std::string& why) {
    std::string useradd;
    if (!FindOnPath("useradd", useradd)) {
        why = "the engine user " + name + " does not exist and useradd is not installed";
        return false;
    }
    if (!RunToEnd({useradd,
                   "--system",
                   "--user-group",
                   "--no-create-home",
                   "--home-dir",
                   "/nonexistent",
                   "--shell",
                   "/usr/sbin/nologin",
                   name})) {
        EngineUser probe;
        if (LookUpUser(name, probe)) return true;  // made meanwhile by another process
        why = "cannot make the engine user " + name;
        return false;
    }
    return true;
}

/*
** Who engines run as, worked out once per setting: nobody to drop to when
** the library does not run as root; as root the configured user, or
** qarn-log (made when missing). Root itself is never an engine's user.
*/
bool ResolveUser(const QARNEngineSettings& s, EngineUser& out, std::string& why) {
    out = EngineUser{};
    if (geteuid() != 0) return true;
    std::string name = s.engineUser.empty() ? kDefaultEngineUser : s.engineUser;
    if (!LookUpUser(name, out)) {
        if (!s.engineUser.empty()) {
            why = "engine user " + name + " does not exist";
            return false;
        }
        if (!MakeSystemUser(name, why) || !LookUpUser(name, out)) {
            if (why.empty()) why = "cannot make the engine user " + name;
            return false;
        }
    }
    if (out.uid == 0) {
        why = "engines never run as root: name an unprivileged engine user";
        return false;
    }
    out.drop = true;
    return true;
}

bool EngineIdentity(EngineUser& user, std::string* why) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    if (!gUserResolved) {
        gUserError.clear();
        if (!ResolveUser(gSettings, gUser, gUserError)) gUser = EngineUser{};
        gUserResolved = true;
    }
    user = gUser;
    if (!gUserError.empty() && why) *why = gUserError;
    return gUserError.empty();
}

// ---------------------------------------------------------------------------
// Where things are.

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

/* Rule names are 1-64 of A-Z a-z 0-9 _ -, so they are safe folder names;
** anything else (a direct caller's bad name) never reaches the file system. */
bool SafeName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

bool EnginePath(std::string& path) {
    QARNEngineSettings s = Settings();
    if (!s.enginePath.empty()) {
        path = s.enginePath;
        return access(path.c_str(), X_OK) == 0;
    }
    return FindOnPath("rsyslogd", path);
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

/* The last line of `text` that is not empty. */
std::string LastLine(const std::string& text) {
    std::string t = Trim(text);
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

long long Now() {
    return static_cast<long long>(std::time(nullptr));
}

// ---------------------------------------------------------------------------
// The tree's folders, made and owned as the header says.

/* Gives an opened folder of the tree its owner and mode: ours, with the
** engines' group when they drop to a user, so that they can pass through
** to their own folder and read their config; nobody else gets in. */
bool OwnTreeDir(int fd, const EngineUser& user) {
    gid_t group = user.drop ? user.gid : getegid();
    mode_t mode = user.drop ? 0750 : 0700;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if ((st.st_uid != geteuid() || st.st_gid != group) && fchown(fd, geteuid(), group) != 0)
        return false;
    return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

/* The runtime folder, made when missing and owned as it must be. */
Fd OpenRuntime(const StorePaths& paths, const EngineUser& user) {
    std::string runtime = RuntimeDir(paths);
    if (mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
    Fd fd = qarn_fs::OpenDir(runtime);
    if (fd.ok() && !OwnTreeDir(fd.get(), user)) return Fd();
    return fd;
}

/* The rules folder, and one rule's folder in it. */
Fd OpenRules(int runtime, const EngineUser& user, bool make) {
    Fd fd =
        make ? qarn_fs::MakeDirAt(runtime, "rules", 0700) : qarn_fs::OpenDirAt(runtime, "rules");
    if (fd.ok() && make && !OwnTreeDir(fd.get(), user)) return Fd();
    return fd;
}

Fd OpenRuleDir(const StorePaths& paths, const std::string& name, bool make = false) {
    EngineUser user;
    EngineIdentity(user, nullptr);
    Fd runtime = make ? OpenRuntime(paths, user) : qarn_fs::OpenDir(RuntimeDir(paths));
    if (!runtime.ok()) return Fd();
    Fd rules = OpenRules(runtime.get(), user, make);
    if (!rules.ok()) return Fd();
    Fd fd =
        make ? qarn_fs::MakeDirAt(rules.get(), name, 0700) : qarn_fs::OpenDirAt(rules.get(), name);
    if (fd.ok() && make && !OwnTreeDir(fd.get(), user)) return Fd();
    return fd;
}

/*
** The engine's own folder in the rule's folder, handed to the engine user:
** the one place it writes. `work` in it is made afresh when anything but a
** real folder stands there.
*/
bool PrepareEngineDir(int ruleDir, const EngineUser& user, std::string& why) {
    Fd engine = qarn_fs::MakeDirAt(ruleDir, "engine", 0700);
    if (!engine.ok()) {
        qarn_fs::RemoveTreeAt(ruleDir, "engine");
        engine = qarn_fs::MakeDirAt(ruleDir, "engine", 0700);
    }
    Fd work = engine.ok() ? qarn_fs::MakeDirAt(engine.get(), "work", 0700) : Fd();
    if (engine.ok() && !work.ok()) {
        qarn_fs::RemoveTreeAt(engine.get(), "work");
        work = qarn_fs::MakeDirAt(engine.get(), "work", 0700);
    }
    if (!work.ok()) {
        why = std::string("cannot make the engine's folder: ") + std::strerror(errno);
        return false;
    }
    unlinkat(engine.get(), "stats.json", 0);
    unlinkat(engine.get(), "engine.log", 0);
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
    if (stat(path.c_str(), &st) != 0) return false;
    if (st.st_uid == user.uid) return (st.st_mode & bit) != 0;
    bool member = false;
    for (gid_t g : user.groups) member = member || g == st.st_gid;
    return (st.st_mode & (member ? bit >> 3 : bit >> 6)) != 0;
}

/* Whether the engine user can pass through every folder down to `path`. */
bool Reaches(const EngineUser& user, const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    std::string p = resolved;
    if (!Grants(user, p, S_IXUSR)) return false;
    while (p.size() > 1) {
        p = p.substr(0, p.rfind('/'));
        if (p.empty()) p = "/";
        if (!Grants(user, p, S_IXUSR)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The supervision state of one rule, in its folder.

struct Supervision {
    std::string state = "stopped";
    int pid = 0;
    long long since = 0;
    std::string reason;
    std::string protocol;
    int port = 0;
    std::string messages;         // the message file the engine was started with
    std::string tlsCert, tlsKey;  // the pair an ssl rule was started with
    std::string notice;           // why the last change of a running rule was refused
};

bool LoadState(int ruleDir, Supervision& sv) {
    std::string text;
    if (ruleDir < 0 || !qarn_fs::ReadRegularAt(ruleDir, "state", text, kSmallFile)) return false;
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
                       "\nsince=" + std::to_string(sv.since) + "\nreason=" + line(sv.reason) +
                       "\nprotocol=" + sv.protocol + "\nport=" + std::to_string(sv.port) +
                       "\nmessages=" + sv.messages + "\ntls_cert=" + sv.tlsCert +
                       "\ntls_key=" + sv.tlsKey + "\nnotice=" + line(sv.notice) + "\n";
    return qarn_fs::WriteAtomicAt(ruleDir, "state", text, 0640);
}

// ---------------------------------------------------------------------------
// TLS.

/* A PEM file given or made for TLS holds `marker`; read bounded, and only
** when it is a regular file. */
bool PemHolds(const std::string& path, const char* marker) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    Fd dir = qarn_fs::OpenDir(slash == 0 ? "/" : path.substr(0, slash));
    std::string text;
    return dir.ok() && qarn_fs::ReadRegularAt(dir.get(), path.substr(slash + 1), text, 1 << 20) &&
           text.find(marker) != std::string::npos;
}

/* Whether the given certificate is in date and the key is its own, as
** openssl tells (the engine would only find out at its start, or at a
** client's handshake). False with the reason. */
bool CheckTlsPair(const std::string& cert, const std::string& key, std::string& why) {
    std::string openssl;
    if (!FindOnPath("openssl", openssl)) return true;  // the engine's own load decides
    std::string certKey, keyKey, out;
    if (!PemHolds(cert, "-----BEGIN CERTIFICATE-----") ||
        !RunCapture({openssl, "x509", "-in", cert, "-noout", "-pubkey"}, certKey)) {
        why = "TLS certificate " + cert + " is not a PEM certificate";
        return false;
    }
    if (!RunCapture({openssl, "x509", "-in", cert, "-noout", "-checkend", "0"}, out)) {
        why = "TLS certificate " + cert + " has expired or is not yet valid";
        return false;
    }
    if (!PemHolds(key, "PRIVATE KEY-----") ||
        !RunCapture({openssl, "pkey", "-in", key, "-pubout"}, keyKey)) {
        why = "TLS key " + key + " is not a PEM private key";
        return false;
    }
    if (certKey != keyKey) {
        why = "TLS key " + key + " does not belong to the certificate " + cert;
        return false;
    }
    return true;
}

/* Makes the self-signed pair in the runtime folder: in a private folder
** first, renamed into place, so the key is never readable by others. */
bool MakeSelfSigned(const std::string& runtime, int runtimeFd, const EngineUser& user,
                    std::string* why) {
    std::string openssl;
    if (!FindOnPath("openssl", openssl)) {
        *why =
            "no TLS certificate: give one (--tls-cert, --tls-key) or install openssl to make one";
        return false;
    }
    qarn_fs::RemoveTreeAt(runtimeFd, "tls.tmp");
    Fd tmp = qarn_fs::MakeDirAt(runtimeFd, "tls.tmp", 0700);
    Fd out = tmp.ok() ? qarn_fs::CreateAt(tmp.get(), "openssl.out", 0600) : Fd();
    std::string dir = runtime + "/tls.tmp";
    bool ok = out.ok() && RunToEnd({openssl,
                                    "req",
                                    "-x509",
                                    "-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-days",
                                    "3650",
                                    "-subj",
                                    "/CN=qarn log rule",
                                    "-keyout",
                                    dir + "/key.pem",
                                    "-out",
                                    dir + "/cert.pem"},
                                   out.get());
    if (ok) {
        Fd key(openat(tmp.get(), "key.pem", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        ok = key.ok() && (!user.drop || fchown(key.get(), geteuid(), user.gid) == 0) &&
             fchmod(key.get(), user.drop ? 0640 : 0600) == 0 &&
             renameat(tmp.get(), "key.pem", runtimeFd, "tls-key.pem") == 0 &&
             renameat(tmp.get(), "cert.pem", runtimeFd, "tls-cert.pem") == 0;
    }
    if (!ok) {
        std::string text;
        if (tmp.ok()) qarn_fs::ReadRegularAt(tmp.get(), "openssl.out", text, kSmallFile);
        *why = "cannot make a self-signed TLS pair: " + LastLine(text);
    }
    qarn_fs::RemoveTreeAt(runtimeFd, "tls.tmp");
    return ok;
}

/* The certificate and key for ssl rules: the configured pair, or the
** self-signed pair made once in the runtime folder. */
bool TlsPair(const std::string& runtime, int runtimeFd, const EngineUser& user,
             const Supervision& previous, std::string& cert, std::string& key, std::string* why) {
    QARNEngineSettings s = Settings();
    if (!s.tlsCert.empty()) {
        cert = s.tlsCert;
        key = s.tlsKey;
    } else if (!previous.tlsCert.empty() && PemHolds(previous.tlsCert, "CERTIFICATE-----") &&
               PemHolds(previous.tlsKey, "PRIVATE KEY-----")) {
        // Named by nobody this time: the rule keeps the pair it was started
        // with, so that clients that verify it see the same certificate.
        cert = previous.tlsCert;
        key = previous.tlsKey;
    } else {
        cert = runtime + "/tls-cert.pem";
        key = runtime + "/tls-key.pem";
        struct stat st;
        if ((!qarn_fs::StatAt(runtimeFd, "tls-cert.pem", st) ||
             !qarn_fs::StatAt(runtimeFd, "tls-key.pem", st)) &&
            !MakeSelfSigned(runtime, runtimeFd, user, why))
            return false;
    }
    if (!PemHolds(cert, "-----BEGIN CERTIFICATE-----")) {
        *why = "TLS certificate " + cert + " is missing or not a PEM certificate";
        return false;
    }
    if (!PemHolds(key, "PRIVATE KEY-----")) {
        *why = "TLS key " + key + " is missing or not a PEM private key";
        return false;
    }
    if (!ConfigSafePath(cert) || !ConfigSafePath(key)) {
        *why = "TLS files need absolute paths without quotes or backslashes";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The runtime lock: 0600 in the runtime folder, and never waited for
// without end, so that no other process can freeze every change.

class RuntimeLock {
public:
    explicit RuntimeLock(const StorePaths& paths) {
        EngineUser user;
        EngineIdentity(user, nullptr);
        Fd runtime = OpenRuntime(paths, user);
        if (!runtime.ok()) {
            why_ =
                "cannot open the runtime folder " + RuntimeDir(paths) + ": " + std::strerror(errno);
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
        auto deadline = Clock::now() + kLockDeadline;
        for (int i = 0; flock(fd_.get(), LOCK_EX | LOCK_NB) != 0; ++i) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() > deadline) {
                why_ = "the runtime lock of " + RuntimeDir(paths) +
                       " is held by another process; the change was not made";
                fd_.reset();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(i < 20 ? 1 : 10));
        }
    }
    bool held() const { return fd_.ok(); }
    const std::string& why() const { return why_; }

private:
    Fd fd_;
    std::string why_;
};

const char kStatsTrimmer[] =
    "#!/bin/sh\n"
    "# Run by a rule's engine when its statistics file reaches its size limit:\n"
    "# readers need only the newest lines, so keep those.\n"
    "tail -n 16 \"$1\" > \"$1.tmp\" && mv -f \"$1.tmp\" \"$1\"\n";

// ---------------------------------------------------------------------------
// Start and stop.

/* The live engine pid of rule `name` as recorded, or 0. */
pid_t RunningPid(const StorePaths& paths, const std::string& name, Supervision* sv = nullptr) {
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
        last = Trim(at == std::string::npos ? line : line.substr(at + 1));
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
    SaveState(ruleDir, sv);
    auto deadline = Clock::now() + kReadyDeadline;
    for (;;) {
        bool said = ready.Ready(pid, 2);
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
        if (!said && !late) continue;
        std::string pidText;
        if (OwnsPort(pid, sv.protocol, sv.port) &&
            qarn_fs::ReadRegularAt(ruleDir, "engine.pid", pidText, 64) &&
            std::atoi(pidText.c_str()) == pid)
            return pid;
        if (late || !OwnsPort(pid, sv.protocol, sv.port)) {
            TerminateAll({pid});
            std::string reason = EngineLogReason(ruleDir);
            *why = "the engine did not listen on " + sv.protocol + " port " +
                   std::to_string(sv.port) + (reason.empty() ? "" : ": " + reason);
            return -1;
        }
        // Ready and listening, its pid file not yet written.
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
}

/* The config input of `rule`, or false with the reason. */
bool ConfigInput(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, const EngineUser& user,
                 EngineConfigInput& in, std::string& why) {
    const std::string dir = RuleDir(paths, rule.name);
    in.ruleName = rule.name;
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
    if (user.drop) {
        in.dropUser = user.user;
        in.dropGroup = user.group;
    }
    if (!ConfigSafePath(in.messageFile) || !ConfigSafePath(dir)) {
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
int StartEngine(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule) {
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
    if (!ConfigInput(paths, rule, user, in, why)) return StartFailed(paths, rule, why);
    Fd runtime = OpenRuntime(paths, user);
    Fd ruleDir = OpenRuleDir(paths, rule.name, true);
    if (!runtime.ok() || !ruleDir.ok())
        return StartFailed(paths, rule, "cannot make the rule's folder under " + RuntimeDir(paths));
    Supervision current;
    bool known = LoadState(ruleDir.get(), current);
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
    if (!TestBind(rule.protocol, rule.port, &why)) {
        // An engine of this rule that nobody recorded may hold the port.
        std::vector<pid_t> strays = EnginesOf(paths, rule.name, 0);
        if (strays.empty()) return StartFailed(paths, rule, why);
        TerminateAll(strays);
        if (!TestBind(rule.protocol, rule.port, &why)) return StartFailed(paths, rule, why);
    }

    std::string trimmer;
    if (!qarn_fs::ReadRegularAt(runtime.get(), "trim-stats", trimmer, kSmallFile) ||
        trimmer != kStatsTrimmer)
        qarn_fs::WriteAtomicAt(runtime.get(), "trim-stats", kStatsTrimmer, 0755);
    if (!PrepareEngineDir(ruleDir.get(), user, why)) return StartFailed(paths, rule, why);
    if (user.drop && !Reaches(user, dir + "/engine"))
        return StartFailed(paths,
                           rule,
                           "the engine user " + user.user + " cannot reach " + dir +
                               ": every folder above it must let that user pass");
    if (!qarn_fs::WriteAtomicAt(ruleDir.get(), "engine.conf", config, 0640))
        return StartFailed(paths, rule, "cannot write " + dir + "/engine.conf");

    Supervision running = StateOf(rule, "running", 0, "");
    running.messages = in.messageFile;
    running.tlsCert = in.tlsCert;
    running.tlsKey = in.tlsKey;
    pid_t pid = Launch(engine, ruleDir.get(), dir, running, &why);
    if (pid < 0) return StartFailed(paths, rule, why);
    running.pid = pid;
    if (!SaveState(ruleDir.get(), running)) {
        TerminateAll({pid});
        return StartFailed(paths, rule, "cannot record the engine's state in " + dir);
    }
    return 0;
}

/*
** What a start of `rule` would refuse, found without touching anything:
** so that a change that cannot start leaves the running listener as it
** is. `running` is the (protocol, port) the rule's own listener holds now
** (its bind cannot be tried). False with the reason.
*/
bool Preflight(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
               const Supervision* running, std::string& why) {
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
        !ConfigInput(paths, rule, user, in, why))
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

/* What a running rule needs to run again as it was: the rule it ran. */
struct Saved {
    bool running = false;
    _CUSTOMIZED_RULE_tag rule{};
};

Saved SaveRunning(const StorePaths& paths, const _CUSTOMIZED_RULE_tag* stored) {
    Saved s;
    s.running = stored && RunningPid(paths, stored->name) != 0;
    if (s.running) s.rule = *stored;
    return s;
}

/* Starts the engine of the rule saved again, with its config written anew. */
void Restore(const StorePaths& paths, const Saved& saved) {
    if (saved.running) StartEngine(paths, saved.rule);
}

template <typename Body>
int Guarded(const StorePaths& paths, Body body) {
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

/* What the runtime folder may hold besides rules/: anything else (rule
** folders of an older layout, a leftover temporary) is taken away. */
bool TreeEntry(const std::string& n) {
    static const std::set<std::string> kOwn = {
        ".", "..", "lock", "trim-stats", "tls-cert.pem", "tls-key.pem", "rules"};
    return kOwn.count(n) > 0;
}

void RemoveForeignEntries(const StorePaths& paths) {
    Fd runtime = qarn_fs::OpenDir(RuntimeDir(paths));
    DIR* d = runtime.ok() ? fdopendir(dup(runtime.get())) : nullptr;
    std::vector<std::string> foreign;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (!TreeEntry(e->d_name)) foreign.push_back(e->d_name);
    if (d) closedir(d);
    for (const std::string& n : foreign) qarn_fs::RemoveTreeAt(runtime.get(), n);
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

/*
** A new rule starts a fresh message file: lines a deleted rule of the same
** name left are kept aside as NAME.log.old-TIME, never shown as the new
** rule's. Restore puts them back when the add does not happen.
*/
class OldMessages {
public:
    OldMessages(const StorePaths& paths, const std::string& name)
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
    void Restore() {
        struct stat st;
        if (!aside_.empty() && !qarn_fs::StatAt(share_.get(), file_, st))
            renameat(share_.get(), aside_.c_str(), share_.get(), file_.c_str());
        aside_.clear();
    }

private:
    Fd share_;
    std::string file_, aside_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Hooks of the store.

int Added(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, const Write& write) {
    if (!SafeName(rule.name)) return write();
    return Guarded(paths, [&] {
        if (RunningPid(paths, rule.name) != 0)
            return -1;  // a rule of that name runs: the add would fail anyway
        OldMessages old(paths, rule.name);
        if (rule.enable && StartEngine(paths, rule) < 0) {
            old.Restore();
            return -1;
        }
        int rc = write();
        if (rc < 0) {
            if (rule.enable) StopEngine(paths, rule.name);
            old.Restore();
        }
        return rc;
    });
}

int Changed(const StorePaths& paths, const std::string& origin, const _CUSTOMIZED_RULE_tag* old,
            const _CUSTOMIZED_RULE_tag& rule, const Write& write) {
    return Guarded(paths, [&] {
        Saved saved = SaveRunning(paths, old);
        Supervision running;
        std::string why;
        if (saved.running && rule.enable && LoadState(paths, origin, running) &&
            !Preflight(paths, rule, &running, why)) {
            // Refused before the running listener is touched.
            Fd dir = OpenRuleDir(paths, origin);
            running.notice = "a change was refused: " + why;
            if (dir.ok()) SaveState(dir.get(), running);
            Log("rule " + origin + ": " + running.notice);
            return -1;
        }
        if (saved.running) StopEngine(paths, origin);
        if (rule.enable && StartEngine(paths, rule) < 0) {
            Restore(paths, saved);
            return -1;
        }
        int rc = write();
        if (rc < 0) {
            if (rule.enable) StopEngine(paths, rule.name);
            Restore(paths, saved);
            return rc;
        }
        if (origin != rule.name && SafeName(origin)) {
            StopEngine(paths, origin);
            Fd rules = qarn_fs::OpenDir(RulesDir(paths));
            if (rules.ok()) qarn_fs::RemoveTreeAt(rules.get(), origin);
        }
        return rc;
    });
}

int Deleted(const StorePaths& paths, const std::string& name, const _CUSTOMIZED_RULE_tag* old,
            const Write& write) {
    return Guarded(paths, [&] {
        Saved saved = SaveRunning(paths, old);
        if (SafeName(name)) StopEngine(paths, name);
        int rc = write();
        if (rc < 0) {
            Restore(paths, saved);
            return rc;
        }
        Fd rules = qarn_fs::OpenDir(RulesDir(paths));
        if (SafeName(name) && rules.ok()) qarn_fs::RemoveTreeAt(rules.get(), name);
        return rc;
    });
}

int Controlled(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, bool start,
               const Write& write) {
    return Guarded(paths, [&] {
        Saved saved = SaveRunning(paths, &rule);
        if (start) {
            if (StartEngine(paths, rule) < 0) return -1;
        } else {
            StopEngine(paths, rule.name);
        }
        int rc = write();
        if (rc < 0) {
            if (start && !saved.running)
                StopEngine(paths, rule.name);
            else if (!start)
                Restore(paths, saved);
        }
        return rc;
    });
}

int PortUsable(const StorePaths& paths, const std::string& name, int port,
               const std::string& protocol) {
    try {
        Supervision sv;
        if (SafeName(name) && RunningPid(paths, name, &sv) != 0 && sv.protocol == protocol &&
            sv.port == port)
            return 0;
        return TestBind(protocol, port, nullptr) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int ShareUsableByEngine(const std::string& share) {
    try {
        EngineUser user;
        if (!EngineIdentity(user, nullptr)) return -1;
        if (!user.drop) return 1;
        struct statvfs fs;
        if (statvfs(share.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) return -1;
        return Grants(user, share, S_IWUSR) && Reaches(user, share) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------------------
// The runtime view.

void ReapChildren() {
    ReapExited();
}

RuleState Inspect(const StorePaths& paths, const std::string& name) {
    RuleState out;
    out.state = "stopped";
    if (!SafeName(name)) return out;
    Fd dir = OpenRuleDir(paths, name);
    Supervision sv;
    bool loaded = dir.ok() && LoadState(dir.get(), sv);
    if (loaded) {
        out.since = sv.since;
        out.reason = sv.reason;
        if (sv.state == "running") {
            char st = RunsConfig(sv.pid, ConfPath(paths, name)) ? ProcState(sv.pid) : 0;
            if (st == 'T' || st == 't') {
                out.state = "failed";
                out.pid = sv.pid;
                out.reason =
                    "not responding: the engine (pid " + std::to_string(sv.pid) + ") is stopped";
            } else if (st != 0) {
                out.state = "running";
                out.pid = sv.pid;
                out.reason = sv.notice;
            } else {
                out.state = "failed";
                out.reason = "the engine (pid " + std::to_string(sv.pid) + ") is no longer running";
                std::string logged = EngineLogReason(dir.get());
                if (!logged.empty()) out.reason += ": " + logged;
            }
        } else {
            out.state = sv.state == "failed" ? "failed" : "stopped";
        }
    }
    std::string messages =
        loaded && !sv.messages.empty() ? sv.messages : paths.share + "/" + name + ".log";
    if (out.state == "running") {
        Fd engine = qarn_fs::OpenDirAt(dir.get(), "engine");
        std::string text;
        struct stat st;
        if (engine.ok() && qarn_fs::StatAt(engine.get(), "stats.json", st) &&
            qarn_fs::ReadTailAt(engine.get(), "stats.json", text, kStatsTail)) {
            EngineCounters c = ParseCounters(text, st.st_size > static_cast<off_t>(kStatsTail));
            out.received = c.received;
            out.failed = c.failed;
        }
        if (sv.protocol == "udp") out.dropped = UdpDrops(sv.port);
        std::string share = messages.substr(0, messages.rfind('/'));
        struct stat sh;
        if (stat(share.c_str(), &sh) != 0 || !S_ISDIR(sh.st_mode))
            out.reason = "the share folder " + share + " is missing: messages cannot be written";
    }
    struct stat st;
    if (lstat(messages.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.lastReceived = static_cast<long long>(st.st_mtime);
    return out;
}

std::string MessageFile(const StorePaths& paths, const std::string& name) {
    return paths.share + "/" + name + ".log";
}

}  // namespace qarn_engine

// ---------------------------------------------------------------------------
// Platform calls (custrule_engine.h).

using qarn_engine::StorePaths;

int QARNCustomizedRuleEngineConfigure(const QARNEngineSettings& settings, std::string* error) {
    try {
        if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
            if (error) *error = "--tls-cert and --tls-key go together";
            return -1;
        }
        qarn_engine::EngineUser probe;
        if (!settings.engineUser.empty()) {
            if (!qarn_engine::LookUpUser(settings.engineUser, probe)) {
                if (error) *error = "engine user " + settings.engineUser + " does not exist";
                return -1;
            }
            if (probe.uid == 0) {
                if (error)
                    *error =
                        "engines never run as root: --engine-user must name an "
                        "unprivileged user";
                return -1;
            }
        }
        // Engines run from "/": files named relative to the caller's folder
        // are kept in full.
        QARNEngineSettings resolved = settings;
        for (std::string* file : {&resolved.tlsCert, &resolved.tlsKey}) {
            char full[PATH_MAX];
            if (file->empty()) continue;
            if (!realpath(file->c_str(), full)) {
                if (error) *error = *file + ": " + std::strerror(errno);
                return -1;
            }
            *file = full;
        }
        std::string bad;
        if (!resolved.tlsCert.empty() &&
            !qarn_engine::CheckTlsPair(resolved.tlsCert, resolved.tlsKey, bad)) {
            if (error) *error = bad;
            return -1;
        }
        {
            std::lock_guard<std::mutex> lock(qarn_engine::gSettingsMutex);
            qarn_engine::gSettings = resolved;
            qarn_engine::gUserResolved = false;
        }
        // As root this makes the default engine user when it is missing.
        std::string why;
        if (!qarn_engine::EngineIdentity(probe, &why)) {
            if (error) *error = why;
            return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace {

/* The stored rules, read through the rule API. */
bool StoredRules(std::vector<_CUSTOMIZED_RULE_tag>& rules) {
    std::list<std::string> names;
    if (QARNCustomizedRuleEnum(names) < 0) return false;
    for (const std::string& n : names) {
        _CUSTOMIZED_RULE_tag r{};
        if (QARNCustomizedRuleGet(n, r) < 0) return false;
        rules.push_back(r);
    }
    return true;
}

}  // namespace

int QARNCustomizedRuleEngineReconcile(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_engine::CurrentStorePaths(paths)) return -1;
        return qarn_engine::Guarded(paths, [&] {
            // Read under the lock: an add or delete of another process is
            // then either wholly before this or wholly after it.
            std::vector<_CUSTOMIZED_RULE_tag> rules;
            if (!StoredRules(rules)) return -1;
            // Engines of an older layout of the tree go first: they may
            // hold the ports the rules are about to start on.
            std::vector<pid_t> older;
            const std::string current = qarn_engine::RulesDir(paths) + "/";
            for (const auto& e : qarn_engine::EnginesUnder(qarn_engine::RuntimeDir(paths) + "/"))
                if (e.first.compare(0, current.size(), current) != 0)
                    older.insert(older.end(), e.second.begin(), e.second.end());
            if (!older.empty()) qarn_engine::TerminateAll(older);
            qarn_engine::RemoveForeignEntries(paths);
            int rc = 0;
            std::set<std::string> stored;
            std::map<std::string, pid_t> keep;
            for (const _CUSTOMIZED_RULE_tag& r : rules) {
                stored.insert(r.name);
                if (!r.enable) {
                    qarn_engine::StopEngine(paths, r.name);
                } else if (qarn_engine::StartEngine(paths, r) < 0) {
                    rc = -1;
                    if (problems)
                        problems->push_back(r.name + ": " +
                                            qarn_engine::Inspect(paths, r.name).reason);
                } else {
                    keep[qarn_engine::ConfPath(paths, r.name)] =
                        qarn_engine::RunningPid(paths, r.name);
                }
            }
            qarn_fs::Fd rulesDir = qarn_fs::OpenDir(qarn_engine::RulesDir(paths));
            for (const std::string& n : qarn_engine::RuleFolders(paths))
                if (!stored.count(n)) {
                    qarn_engine::StopEngine(paths, n);
                    qarn_fs::RemoveTreeAt(rulesDir.get(), n);
                }
            qarn_engine::StopStrays(paths, keep);
            return rc;
        });
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineRevive(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_engine::CurrentStorePaths(paths)) return -1;
        qarn_engine::ReapExited();
        return qarn_engine::Guarded(paths, [&] {
            int rc = 0;
            std::vector<_CUSTOMIZED_RULE_tag> rules;
            bool read = false;
            for (const std::string& n : qarn_engine::RuleFolders(paths)) {
                qarn_engine::Supervision sv;
                if (!qarn_engine::LoadState(paths, n, sv) || sv.state != "running") continue;
                if (qarn_engine::RunsConfig(sv.pid, qarn_engine::ConfPath(paths, n))) {
                    qarn_engine::ReopenIfMoved(sv.pid, sv.messages);
                    continue;
                }
                // Died since it was left running: start it again from the
                // stored rule, with its config written anew.
                if (!read) read = StoredRules(rules);
                const _CUSTOMIZED_RULE_tag* stored = nullptr;
                for (const _CUSTOMIZED_RULE_tag& r : rules)
                    if (r.name == n) stored = &r;
                qarn_engine::AwaitGone(sv.pid);
                if (stored && stored->enable && qarn_engine::StartEngine(paths, *stored) >= 0)
                    continue;
                rc = -1;
                std::string why = stored && stored->enable
                                      ? qarn_engine::Inspect(paths, n).reason
                                      : std::string("the rule is no longer stored as enabled");
                qarn_fs::Fd dir = qarn_engine::OpenRuleDir(paths, n);
                sv.state = "failed";
                sv.pid = 0;
                sv.since = qarn_engine::Now();
                sv.reason = "the engine died and could not be started again: " + why;
                if (dir.ok()) qarn_engine::SaveState(dir.get(), sv);
                if (problems) problems->push_back(n + ": " + sv.reason);
            }
            return rc;
        });
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleEngineShutdown(std::vector<std::string>* problems) {
    try {
        StorePaths paths;
        if (!qarn_engine::CurrentStorePaths(paths)) return -1;
        return qarn_engine::Guarded(paths, [&] {
            // Every engine of the tree at once, recorded or not, then one wait.
            std::vector<pid_t> pids;
            for (const auto& e : qarn_engine::EnginesUnder(qarn_engine::RuntimeDir(paths) + "/"))
                pids.insert(pids.end(), e.second.begin(), e.second.end());
            std::vector<pid_t> left = qarn_engine::TerminateAll(pids);
            int rc = 0;
            for (const std::string& n : qarn_engine::RuleFolders(paths)) {
                qarn_engine::StopEngine(paths, n);
                if (qarn_engine::RunningPid(paths, n) != 0) {
                    rc = -1;
                    if (problems) problems->push_back(n + ": the engine did not stop");
                }
            }
            if (!left.empty() && rc == 0) {
                rc = -1;
                if (problems) problems->push_back("an engine of the store did not stop");
            }
            return rc;
        });
    } catch (...) {
        return -1;
    }
}

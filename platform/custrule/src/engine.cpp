/*
** The rule library's runtime part: one private rsyslogd per running rule.
**
** The supervision state lives in files, one folder per rule under the
** runtime folder next to the store (`<store>.run/<name>/`):
**   engine.conf  the config the engine runs (written to a temporary file and
**                renamed into place)
**   engine.pid   the engine's own pid file
**   state        what this library last did: running/stopped/failed, pid,
**                since, reason, protocol and port (written atomically)
**   stats.json   the engine's counters, once a second
**   engine.log   the engine's own messages; engine.err its standard error
**   work/        the engine's work folder
** so any process that opens the store can ask about or stop a rule, and a
** host that exits leaves its engines running for the next one to adopt.
**
** A pid is trusted only while /proc/PID/cmdline names that rule's config
** file, so a reused pid is never signalled. An engine is ready when it owns
** a socket on the rule's protocol and port (its fds matched against
** /proc/PID/net) and its pid file names it; the engine keeps running
** without a listener on many faults (port taken, bad key), so neither its
** exit status nor the pid file alone says it works.
**
** Every change of a rule's engine runs under one lock file per runtime
** folder (flock), which orders the changes of all threads and processes
** that use the store. Children this process spawned are reaped: at once
** when this process stops them, otherwise on the next call that looks.
*/
#include "engine.h"
#include "engine_config.h"
#include "engine_stats.h"
#include "safe_fs.h"

#include <qarn/custrule_engine.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;

/* How long an engine may take to listen, and to exit on SIGTERM. */
constexpr auto kReadyDeadline = std::chrono::seconds(3);
constexpr auto kStopDeadline = std::chrono::seconds(2);

std::mutex gSettingsMutex;
QARNEngineSettings gSettings;

QARNEngineSettings Settings() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

// ---------------------------------------------------------------------------
// Files.

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

/* Writes `content` to a temporary file beside `path` and renames it into
** place, so that a reader sees the old file or the new one, never a part. */
bool WriteAtomic(const std::string& path, const std::string& content, mode_t mode) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    const char* p = content.data();
    std::size_t left = content.size();
    while (ok && left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

bool MakeDir(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    struct stat st;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void RemoveTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string child = path + "/" + n;
            struct stat st;
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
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

// ---------------------------------------------------------------------------
// Where things are.

std::string RuntimeDir(const StorePaths& paths) {
    QARNEngineSettings s = Settings();
    return s.runtimeDir.empty() ? paths.store + ".run" : s.runtimeDir;
}

std::string RuleDir(const StorePaths& paths, const std::string& name) {
    return RuntimeDir(paths) + "/" + name;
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

bool FindOnPath(const std::string& program, std::string& found) {
    std::string dirs;
    if (const char* p = std::getenv("PATH")) dirs = p;
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string dir = dirs.substr(start, colon - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
                return true;
            }
        }
        start = colon + 1;
    }
    return false;
}

bool EnginePath(std::string& path) {
    QARNEngineSettings s = Settings();
    if (!s.enginePath.empty()) {
        path = s.enginePath;
        return access(path.c_str(), X_OK) == 0;
    }
    return FindOnPath("rsyslogd", path);
}

// ---------------------------------------------------------------------------
// The supervision state of one rule.

struct Supervision {
    std::string state = "stopped";
    int pid = 0;
    long long since = 0;
    std::string reason;
    std::string protocol;
    int port = 0;
    std::string messages;  // the file the engine writes its lines to
};

bool LoadState(const std::string& ruleDir, Supervision& sv) {
    std::string text;
    if (!ReadFile(ruleDir + "/state", text)) return false;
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
    }
    return true;
}

bool SaveState(const std::string& ruleDir, const Supervision& sv) {
    std::string reason = sv.reason;
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    std::string text = "state=" + sv.state + "\npid=" + std::to_string(sv.pid) +
                       "\nsince=" + std::to_string(sv.since) + "\nreason=" + reason +
                       "\nprotocol=" + sv.protocol + "\nport=" + std::to_string(sv.port) +
                       "\nmessages=" + sv.messages + "\n";
    return WriteAtomic(ruleDir + "/state", text, 0644);
}

long long Now() {
    return static_cast<long long>(std::time(nullptr));
}

// ---------------------------------------------------------------------------
// Processes.

/* Children this process spawned and has not reaped yet. */
std::mutex gChildrenMutex;
std::set<pid_t> gChildren;

/* Reaps `pid` if it is our exited child: true if it was reaped (with its
** wait status in *status). */
bool ReapIfOurs(pid_t pid, int* status, bool block) {
    {
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        if (!gChildren.count(pid)) return false;
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        gChildren.erase(pid);
        if (status) *status = r == pid ? st : 0;
        return true;
    }
    return false;
}

/* Reaps every child of ours that has exited on its own. */
void ReapExited() {
    std::vector<pid_t> pids;
    {
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        pids.assign(gChildren.begin(), gChildren.end());
    }
    for (pid_t p : pids) ReapIfOurs(p, nullptr, false);
}

/* Whether `pid` is a live (not zombie) process. */
bool Alive(pid_t pid) {
    std::string stat;
    if (pid <= 0 || !ReadFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

/* Whether every thread of `pid` has ended. A killed multi-threaded engine
** shows its first thread as a zombie while the others still hold its
** sockets, so "not alive" is not yet "gone". */
bool Gone(pid_t pid) {
    std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (!d) return true;
    bool gone = true;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat;
        if (!ReadFile(taskDir + "/" + e->d_name + "/stat", stat)) continue;
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
            stat[close + 2] != 'X')
            gone = false;
    }
    closedir(d);
    return gone;
}

/* Waits (bounded) until the engine `pid` has ended all its threads; one of
** ours is reaped. */
void AwaitGone(pid_t pid) {
    auto deadline = Clock::now() + kStopDeadline;
    for (int i = 0; pid > 0 && !Gone(pid) && Clock::now() < deadline; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(i < 50 ? 200 : 2000));
    ReapIfOurs(pid, nullptr, !Alive(pid));
}

/* Whether `pid` is a live engine running the config `conf`: its command
** line has "-f CONF". */
bool RunsConfig(pid_t pid, const std::string& conf) {
    if (!Alive(pid)) return false;
    std::string cmdline;
    if (!ReadFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return false;
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-f" && args[i + 1] == conf) return true;
    return false;
}

/* The socket inodes in /proc/PID/net/FILE bound to `port` (tcp: listening). */
void PortInodes(pid_t pid, const char* file, int port, bool tcp, std::set<std::string>& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + file);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
        if (!(f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >>
              inode))
            continue;
        std::size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        if (tcp && st != "0A") continue;
        out.insert(inode);
    }
}

/*
** The inodes of the sockets of one family bound to local `port` (tcp:
** listening), asked of the kernel's socket diagnostics with a filter on the
** port, so that the cost does not grow with the machine's other sockets (a
** busy host has thousands, which /proc/net lists in full). False if the
** kernel would not answer.
*/
bool DiagInodes(int family, bool tcp, int port, std::set<std::string>& out) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
        rtattr filter;
        inet_diag_bc_op ops[2];
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    msg.req.idiag_states = tcp ? (1u << 10) : ~0u;  // 10: TCP_LISTEN
    msg.filter.rta_type = INET_DIAG_REQ_BYTECODE;
    msg.filter.rta_len = RTA_LENGTH(sizeof msg.ops);
    // "source port equals": on a match jump to the end (keep), else past it.
    msg.ops[0] = inet_diag_bc_op{INET_DIAG_BC_S_EQ, sizeof msg.ops, sizeof msg.ops + 4};
    msg.ops[1] = inet_diag_bc_op{0, 0, static_cast<unsigned short>(port)};
    bool ok = send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg);
    alignas(nlmsghdr) char buf[8192];
    bool done = false;
    while (ok && !done) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        int left = static_cast<int>(n);
        for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                break;
            }
            auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) == port) out.insert(std::to_string(m->idiag_inode));
        }
    }
    close(fd);
    return ok;
}

/* Whether `pid` owns a socket on (protocol, port). */
bool OwnsPort(pid_t pid, const std::string& protocol, int port) {
    std::set<std::string> inodes;
    bool tcp = protocol == "tcp";
    if (!DiagInodes(AF_INET, tcp, port, inodes) || !DiagInodes(AF_INET6, tcp, port, inodes)) {
        inodes.clear();
        PortInodes(pid, tcp ? "tcp" : "udp", port, tcp, inodes);
        PortInodes(pid, tcp ? "tcp6" : "udp6", port, tcp, inodes);
    }
    if (inodes.empty()) return false;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fdDir.c_str());
    if (!d) return false;
    bool owns = false;
    while (dirent* e = readdir(d)) {
        char target[128];
        std::string link = fdDir + "/" + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (std::strncmp(target, "socket:[", 8) == 0) {
            std::string inode(target + 8);
            if (!inode.empty()) inode.pop_back();
            if (inodes.count(inode)) {
                owns = true;
                break;
            }
        }
    }
    closedir(d);
    return owns;
}

/* Sends SIGTERM, then SIGKILL after the deadline, and waits until `pid` has
** exited (reaped if it is ours). */
void Terminate(pid_t pid) {
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + kStopDeadline;
    bool killed = false;
    for (int i = 0;; ++i) {
        if (ReapIfOurs(pid, nullptr, false) || Gone(pid)) break;
        if (!killed && Clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(i < 50 ? 200 : 2000));
    }
    ReapIfOurs(pid, nullptr, true);
}

/* Runs `argv` with stdin from /dev/null and stdout/stderr to `output`, in a
** session of its own, with default signals and no descriptor of ours but
** 0-2. Returns the pid, or -1 with errno. */
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The host's sockets (its HTTP listener above all) must not live on in
    // an engine that outlives it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int rc;
    {
        // Registered under the lock so that a concurrent ReapExited never
        // misses or steals it.
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
        if (rc == 0) gChildren.insert(pid);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/* Runs a helper program to its end; true if it exited with 0. */
bool RunToEnd(const std::vector<std::string>& argv, const std::string& output) {
    pid_t pid = Spawn(argv, output);
    if (pid < 0) return false;
    int status = 0;
    ReapIfOurs(pid, &status, true);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ExitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

// ---------------------------------------------------------------------------
// Sockets.

/* Test-binds (protocol, port) on every address, as the engine will: false
** with the errno text in *why when it cannot. udp binds without
** SO_REUSEADDR, since a socket holding the port with it would otherwise let
** the bind through and share the traffic. */
bool TestBind(const std::string& protocol, int port, std::string* why) {
    bool tcp = protocol == "tcp";
    for (int family : {AF_INET, AF_INET6}) {
        int fd = socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            if (family == AF_INET6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
                continue;  // a machine without IPv6
            if (why) *why = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        int one = 1;
        if (tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_any;
            rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        int err = errno;
        close(fd);
        if (rc != 0) {
            if (family == AF_INET6 && err == EADDRNOTAVAIL) continue;  // IPv6 present but disabled
            if (why)
                *why = "cannot bind " + protocol + " port " + std::to_string(port) + ": " +
                       std::strerror(err);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Identity and TLS.

struct EngineUser {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user, group;
};

/* The user engines drop to: only when we are root and one is configured. */
bool ResolveEngineUser(EngineUser& out, std::string* why) {
    QARNEngineSettings s = Settings();
    out = EngineUser{};
    if (s.engineUser.empty() || geteuid() != 0) return true;
    passwd* pw = getpwnam(s.engineUser.c_str());
    if (!pw) {
        if (why) *why = "engine user " + s.engineUser + " does not exist";
        return false;
    }
    group* gr = getgrgid(pw->pw_gid);
    out.drop = true;
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    out.user = s.engineUser;
    out.group = gr ? gr->gr_name : std::to_string(pw->pw_gid);
    return true;
}

/* The certificate and key for ssl rules: the configured pair, or a
** self-signed pair made once in the runtime folder. */
bool TlsPair(const std::string& runtime, const EngineUser& user, std::string& cert,
             std::string& key, std::string* why) {
    QARNEngineSettings s = Settings();
    if (!s.tlsCert.empty()) {
        cert = s.tlsCert;
        key = s.tlsKey;
    } else {
        cert = runtime + "/tls-cert.pem";
        key = runtime + "/tls-key.pem";
        if (access(cert.c_str(), R_OK) != 0 || access(key.c_str(), R_OK) != 0) {
            std::string openssl;
            if (!FindOnPath("openssl", openssl)) {
                *why =
                    "no TLS certificate: give one (--tls-cert, --tls-key) or install openssl "
                    "to make one";
                return false;
            }
            // Made in a private folder and renamed into place, so the key is
            // never readable by others, not even for a moment.
            std::string tmp = runtime + "/tls.tmp";
            RemoveTree(tmp);
            if (!MakeDir(tmp, 0700) ||
                !RunToEnd({openssl,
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
                           tmp + "/key.pem",
                           "-out",
                           tmp + "/cert.pem"},
                          tmp + "/openssl.out") ||
                chmod((tmp + "/key.pem").c_str(), 0600) != 0 ||
                rename((tmp + "/key.pem").c_str(), key.c_str()) != 0 ||
                rename((tmp + "/cert.pem").c_str(), cert.c_str()) != 0) {
                std::string out;
                ReadFile(tmp + "/openssl.out", out);
                *why = "cannot make a self-signed TLS pair: " + LastLine(out);
                RemoveTree(tmp);
                return false;
            }
            RemoveTree(tmp);
            if (user.drop && chown(key.c_str(), user.uid, user.gid) != 0) {
                *why = "cannot hand the TLS key to the engine user";
                return false;
            }
        }
    }
    std::string text;
    if (!ReadFile(cert, text) || text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        *why = "TLS certificate " + cert + " is missing or not a PEM certificate";
        return false;
    }
    if (!ReadFile(key, text) || text.find("PRIVATE KEY-----") == std::string::npos) {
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
// The runtime lock.

class RuntimeLock {
public:
    explicit RuntimeLock(const std::string& runtime) {
        if (!MakeDir(runtime, 0755)) return;
        fd_ = open((runtime + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~RuntimeLock() {
        if (fd_ >= 0) close(fd_);
    }
    RuntimeLock(const RuntimeLock&) = delete;
    RuntimeLock& operator=(const RuntimeLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

const char kStatsTrimmer[] =
    "#!/bin/sh\n"
    "# Run by a rule's engine when its statistics file reaches its size limit:\n"
    "# readers need only the newest lines, so keep those.\n"
    "tail -n 16 \"$1\" > \"$1.tmp\" && mv -f \"$1.tmp\" \"$1\"\n";

// ---------------------------------------------------------------------------
// Start and stop.

/* The live engine pid of rule `name`, or 0. */
pid_t RunningPid(const StorePaths& paths, const std::string& name, Supervision* sv = nullptr) {
    Supervision s;
    if (!LoadState(RuleDir(paths, name), s) || s.state != "running") return 0;
    if (sv) *sv = s;
    return RunsConfig(s.pid, ConfPath(paths, name)) ? s.pid : 0;
}

/* The line of the engine's own log that tells best why it is not working:
** its first error, else its last message. */
std::string EngineLogReason(const std::string& ruleDir) {
    std::string log;
    ReadFile(ruleDir + "/engine.log", log);
    std::istringstream in(log);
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

/* Whether the engine has logged that it started: its listeners are set up
** by then, so one that is missing will not come. */
bool EngineStarted(const std::string& ruleDir) {
    std::string log;
    ReadFile(ruleDir + "/engine.log", log);
    return log.find("\"] start") != std::string::npos;
}

/* Stops rule `name`'s engine if it runs; records "stopped". */
void StopEngine(const StorePaths& paths, const std::string& name) {
    std::string dir = RuleDir(paths, name);
    Supervision sv;
    bool known = LoadState(dir, sv);
    pid_t pid = known && sv.state == "running" ? sv.pid : 0;
    if (pid > 0 && RunsConfig(pid, ConfPath(paths, name))) Terminate(pid);
    if (!known) return;
    unlink((dir + "/engine.pid").c_str());
    if (sv.state != "stopped" || sv.pid != 0) {
        sv.state = "stopped";
        sv.pid = 0;
        sv.reason.clear();
        sv.since = Now();
        SaveState(dir, sv);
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
int StartFailed(const std::string& dir, const _CUSTOMIZED_RULE_tag& rule,
                const std::string& reason) {
    if (MakeDir(dir, 0755)) SaveState(dir, StateOf(rule, "failed", 0, reason));
    return -1;
}

/*
** Runs the engine on the config in `dir` and waits until it owns a socket on
** (protocol, port) and its pid file names it: its pid, or -1 with the reason
** in *why (the engine is stopped and reaped then).
*/
pid_t Launch(const std::string& engine, const std::string& dir, const std::string& protocol,
             int port, std::string* why) {
    const std::string pidFile = dir + "/engine.pid";
    unlink(pidFile.c_str());  // a stale one naming a live pid stops the engine
    unlink((dir + "/engine.log").c_str());
    pid_t pid =
        Spawn({engine, "-n", "-f", dir + "/engine.conf", "-i", pidFile}, dir + "/engine.err");
    if (pid < 0) {
        *why = "cannot run " + engine + ": " + std::strerror(errno);
        return -1;
    }
    auto deadline = Clock::now() + kReadyDeadline;
    for (int i = 0;; ++i) {
        int status = 0;
        if (ReapIfOurs(pid, &status, false) || !Alive(pid)) {
            std::string err;
            ReadFile(dir + "/engine.err", err);
            std::string reason = LastLine(err);
            if (reason.empty()) reason = EngineLogReason(dir);
            *why = "the engine ended (" + ExitText(status) + ")" +
                   (reason.empty() ? "" : ": " + reason);
            return -1;
        }
        std::string pidText;
        bool listening = OwnsPort(pid, protocol, port);
        if (listening && ReadFile(pidFile, pidText) && std::atoi(pidText.c_str()) == pid)
            return pid;
        if (Clock::now() > deadline ||
            (!listening && EngineStarted(dir) && !OwnsPort(pid, protocol, port))) {
            Terminate(pid);
            std::string reason = EngineLogReason(dir);
            *why = "the engine did not listen on " + protocol + " port " + std::to_string(port) +
                   (reason.empty() ? "" : ": " + reason);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(i < 100 ? 250 : 5000));
    }
}

/*
** Starts rule `rule`'s engine, the caller holding the runtime lock. A rule
** already running with the same config is left as it is; one running with
** another config is restarted. Returns 0 once it listens, or -1 with the
** reason recorded in its state.
*/
int StartEngine(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule) {
    ReapExited();
    if (!SafeName(rule.name)) return -1;
    const std::string runtime = RuntimeDir(paths);
    const std::string dir = RuleDir(paths, rule.name);
    const std::string conf = dir + "/engine.conf";
    std::string why;

    if (rule.protocol != "tcp" && rule.protocol != "udp")
        return StartFailed(dir, rule, "protocol must be tcp or udp");
    if (rule.ssl && rule.protocol == "udp")
        return StartFailed(dir, rule, "ssl works over tcp only (the engine has no TLS over udp)");
    std::string engine;
    if (!EnginePath(engine)) return StartFailed(dir, rule, "rsyslogd not found");
    EngineUser user;
    if (!ResolveEngineUser(user, &why)) return StartFailed(dir, rule, why);

    EngineConfigInput in;
    in.ruleName = rule.name;
    in.format = rule.format;
    in.protocol = rule.protocol;
    in.port = rule.port;
    in.ssl = rule.ssl;
    // The engine runs from "/": a share given relative to our folder is
    // written out in full.
    char share[PATH_MAX];
    if (!realpath(paths.share.c_str(), share))
        return StartFailed(dir, rule, "the share folder " + paths.share + " is missing");
    in.messageFile = std::string(share) + "/" + rule.name + ".log";
    in.ruleDir = dir;
    in.statsTrimmer = runtime + "/trim-stats";
    if (user.drop) {
        in.dropUser = user.user;
        in.dropGroup = user.group;
    }
    if (!ConfigSafePath(in.messageFile) || !ConfigSafePath(dir))
        return StartFailed(dir,
                           rule,
                           "the share and store paths must be absolute, without quotes, "
                           "backslashes or control characters");
    if (rule.ssl && !TlsPair(runtime, user, in.tlsCert, in.tlsKey, &why))
        return StartFailed(dir, rule, why);
    std::string config = EngineConfig(in);

    Supervision current;
    if (pid_t pid = RunningPid(paths, rule.name, &current)) {
        std::string running;
        if (ReadFile(conf, running) && running == config) return 0;
        Terminate(pid);
    } else if (current.pid > 0) {
        AwaitGone(current.pid);  // an engine that died may still be ending
    }
    if (!TestBind(rule.protocol, rule.port, &why)) return StartFailed(dir, rule, why);

    std::string trimmer;
    if (!ReadFile(in.statsTrimmer, trimmer) || trimmer != kStatsTrimmer)
        WriteAtomic(in.statsTrimmer, kStatsTrimmer, 0755);
    if (!MakeDir(dir, 0755) || !MakeDir(dir + "/work", 0755))
        return StartFailed(
            dir, rule, std::string("cannot make ") + dir + ": " + std::strerror(errno));
    unlink((dir + "/stats.json").c_str());
    if (!WriteAtomic(conf, config, 0644)) return StartFailed(dir, rule, "cannot write " + conf);
    if (user.drop) {
        // The engine writes its pid, statistics and log here after the drop.
        bool ok = chown(dir.c_str(), user.uid, user.gid) == 0 &&
                  chown((dir + "/work").c_str(), user.uid, user.gid) == 0;
        if (!ok) return StartFailed(dir, rule, "cannot hand " + dir + " to the engine user");
    }

    pid_t pid = Launch(engine, dir, rule.protocol, rule.port, &why);
    if (pid < 0) return StartFailed(dir, rule, why);

    Supervision running = StateOf(rule, "running", pid, "");
    running.messages = in.messageFile;
    if (!SaveState(dir, running)) {
        Terminate(pid);
        return StartFailed(dir, rule, "cannot record the engine's state in " + dir);
    }
    return 0;
}

/* What a running rule needs to run again as it was: its config file. */
struct Saved {
    bool running = false;
    std::string config;
    Supervision sv;
};

Saved SaveRunning(const StorePaths& paths, const std::string& name) {
    Saved s;
    s.running = RunningPid(paths, name, &s.sv) != 0 && ReadFile(ConfPath(paths, name), s.config);
    return s;
}

/* Starts the engine of `name` again from the config it ran before. */
void Restore(const StorePaths& paths, const std::string& name, const Saved& saved) {
    if (!saved.running) return;
    std::string dir = RuleDir(paths, name);
    std::string engine, why;
    Supervision sv = saved.sv;
    sv.since = Now();
    if (!EnginePath(engine) || !MakeDir(dir, 0755) ||
        !WriteAtomic(dir + "/engine.conf", saved.config, 0644))
        return;
    sv.pid = Launch(engine, dir, sv.protocol, sv.port, &why);
    if (sv.pid < 0) {
        sv.pid = 0;
        sv.state = "failed";
        sv.reason = why;
    }
    SaveState(dir, sv);
}

/*
** Starts the engine of `name` again from its config when it was left
** running and has died since (killed, or crashed); the caller holds the
** runtime lock. Stopped and failed rules are left alone: this undoes only
** what nobody asked for. Returns 0 if nothing needed doing or the engine
** runs again, -1 with the reason recorded.
*/
int Revive(const StorePaths& paths, const std::string& name) {
    std::string dir = RuleDir(paths, name);
    Supervision sv;
    if (!LoadState(dir, sv) || sv.state != "running" || RunsConfig(sv.pid, dir + "/engine.conf"))
        return 0;
    AwaitGone(sv.pid);
    std::string engine, why = "rsyslogd not found";
    sv.pid = EnginePath(engine) ? Launch(engine, dir, sv.protocol, sv.port, &why) : -1;
    sv.since = Now();
    if (sv.pid < 0) {
        sv.pid = 0;
        sv.state = "failed";
        sv.reason = "the engine died and could not be started again: " + why;
    }
    SaveState(dir, sv);
    return sv.pid > 0 ? 0 : -1;
}

template <typename Body>
int Guarded(const StorePaths& paths, Body body) {
    try {
        RuntimeLock lock(RuntimeDir(paths));
        if (!lock.held()) return -1;
        return body();
    } catch (...) {
        return -1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks of the store.

int Added(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, const Write& write) {
    if (!rule.enable) return write();
    return Guarded(paths, [&] {
        if (RunningPid(paths, rule.name) != 0)
            return -1;  // a rule of that name runs: the add would fail anyway
        if (StartEngine(paths, rule) < 0) return -1;
        int rc = write();
        if (rc < 0) StopEngine(paths, rule.name);
        return rc;
    });
}

int Changed(const StorePaths& paths, const std::string& origin, const _CUSTOMIZED_RULE_tag& rule,
            const Write& write) {
    return Guarded(paths, [&] {
        Saved old = SaveRunning(paths, origin);
        if (old.running) StopEngine(paths, origin);
        if (rule.enable && StartEngine(paths, rule) < 0) {
            Restore(paths, origin, old);
            return -1;
        }
        int rc = write();
        if (rc < 0) {
            if (rule.enable) StopEngine(paths, rule.name);
            Restore(paths, origin, old);
            return rc;
        }
        if (origin != rule.name) RemoveTree(RuleDir(paths, origin));
        return rc;
    });
}

int Deleted(const StorePaths& paths, const std::string& name, const Write& write) {
    return Guarded(paths, [&] {
        Saved old = SaveRunning(paths, name);
        if (old.running) StopEngine(paths, name);
        int rc = write();
        if (rc < 0) {
            Restore(paths, name, old);
            return rc;
        }
        if (SafeName(name)) RemoveTree(RuleDir(paths, name));
        return rc;
    });
}

int Controlled(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule, bool start,
               const Write& write) {
    return Guarded(paths, [&] {
        Saved old = SaveRunning(paths, rule.name);
        if (start) {
            if (StartEngine(paths, rule) < 0) return -1;
        } else {
            StopEngine(paths, rule.name);
        }
        int rc = write();
        if (rc < 0) {
            if (start && !old.running)
                StopEngine(paths, rule.name);
            else if (!start)
                Restore(paths, rule.name, old);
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
        if (!ResolveEngineUser(user, nullptr)) return -1;
        if (!user.drop) return 1;
        struct statvfs fs;
        if (statvfs(share.c_str(), &fs) != 0 || (fs.f_flag & ST_RDONLY)) return -1;
        int n = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(n));
        if (getgrouplist(user.user.c_str(), user.gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<std::size_t>(n));
            getgrouplist(user.user.c_str(), user.gid, groups.data(), &n);
        }
        groups.resize(static_cast<std::size_t>(n));
        // The permission bits that apply to the user on `path`.
        auto grants = [&](const std::string& path, mode_t userBit) {
            struct stat st;
            if (stat(path.c_str(), &st) != 0) return false;
            if (st.st_uid == user.uid) return (st.st_mode & userBit) != 0;
            bool member = false;
            for (gid_t g : groups) member = member || g == st.st_gid;
            return (st.st_mode & (member ? userBit >> 3 : userBit >> 6)) != 0;
        };
        char resolved[PATH_MAX];
        if (!realpath(share.c_str(), resolved)) return -1;
        std::string path = resolved;
        if (!grants(path, S_IWUSR) || !grants(path, S_IXUSR)) return -1;
        // Every folder above must let the user through.
        while (path.size() > 1) {
            path = path.substr(0, path.rfind('/'));
            if (path.empty()) path = "/";
            if (!grants(path, S_IXUSR)) return -1;
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

// ---------------------------------------------------------------------------
// The runtime view.

namespace {

/* The counters in the newest lines of the engine's statistics. */
void ReadCounters(const std::string& statsFile, RuleState& out) {
    std::size_t slash = statsFile.rfind('/');
    qarn_fs::Fd dir = qarn_fs::OpenDir(statsFile.substr(0, slash));
    std::string text;
    struct stat st;
    if (!dir.ok() || !qarn_fs::StatAt(dir.get(), statsFile.substr(slash + 1), st) ||
        !qarn_fs::ReadTailAt(dir.get(), statsFile.substr(slash + 1), text, kStatsTail))
        return;
    EngineCounters c = ParseCounters(text, st.st_size > static_cast<off_t>(kStatsTail));
    out.received = c.received;
    out.failed = c.failed;
}

}  // namespace

void ReapChildren() {
    ReapExited();
}

/* The message file of rule `name` whose saved state is `sv` (empty when it
** has none): the file its engine was last started with (a process that
** opened the store without knowing the share folder asks too), else the
** share's. */
static std::string MessageFileOf(const StorePaths& paths, const std::string& name,
                                 const Supervision& sv) {
    return sv.messages.empty() ? paths.share + "/" + name + ".log" : sv.messages;
}

RuleState Inspect(const StorePaths& paths, const std::string& name) {
    RuleState out;
    out.state = "stopped";
    if (!SafeName(name)) return out;
    std::string dir = RuleDir(paths, name);
    Supervision sv;
    bool loaded = LoadState(dir, sv);
    if (loaded) {
        out.since = sv.since;
        out.reason = sv.reason;
        if (sv.state == "running") {
            if (RunsConfig(sv.pid, dir + "/engine.conf")) {
                out.state = "running";
                out.pid = sv.pid;
                out.reason.clear();
            } else {
                out.state = "failed";
                out.reason = "the engine (pid " + std::to_string(sv.pid) + ") is no longer running";
                std::string logged = EngineLogReason(dir);
                if (!logged.empty()) out.reason += ": " + logged;
            }
        } else {
            out.state = sv.state == "failed" ? "failed" : "stopped";
        }
    }
    if (out.state == "running") ReadCounters(dir + "/stats.json", out);
    struct stat st;
    if (stat(MessageFileOf(paths, name, loaded ? sv : Supervision{}).c_str(), &st) == 0 &&
        st.st_size > 0)
        out.lastReceived = static_cast<long long>(st.st_mtime);
    return out;
}

std::string MessageFile(const StorePaths& paths, const std::string& name) {
    Supervision sv;
    if (!SafeName(name) || !LoadState(RuleDir(paths, name), sv)) sv = Supervision{};
    return MessageFileOf(paths, name, sv);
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
        if (!settings.engineUser.empty() && !getpwnam(settings.engineUser.c_str())) {
            if (error) *error = "engine user " + settings.engineUser + " does not exist";
            return -1;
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
        std::lock_guard<std::mutex> lock(qarn_engine::gSettingsMutex);
        qarn_engine::gSettings = resolved;
        return 0;
    } catch (...) {
        return -1;
    }
}

namespace {

/* The stored rules and the rule folders of the runtime folder. */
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

std::vector<std::string> RuleFolders(const StorePaths& paths) {
    std::vector<std::string> names;
    DIR* d = opendir(qarn_engine::RuntimeDir(paths).c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        // d_type is not given by every file system (nor every emulator).
        std::string n = e->d_name;
        struct stat st;
        if (qarn_engine::SafeName(n) && stat(qarn_engine::RuleDir(paths, n).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode))
            names.push_back(n);
    }
    closedir(d);
    return names;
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
            int rc = 0;
            std::set<std::string> stored;
            for (const _CUSTOMIZED_RULE_tag& r : rules) {
                stored.insert(r.name);
                if (!r.enable) {
                    qarn_engine::StopEngine(paths, r.name);
                } else if (qarn_engine::StartEngine(paths, r) < 0) {
                    rc = -1;
                    if (problems)
                        problems->push_back(r.name + ": " +
                                            qarn_engine::Inspect(paths, r.name).reason);
                }
            }
            for (const std::string& n : RuleFolders(paths))
                if (!stored.count(n)) {
                    qarn_engine::StopEngine(paths, n);
                    qarn_engine::RemoveTree(qarn_engine::RuleDir(paths, n));
                }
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
            for (const std::string& n : RuleFolders(paths))
                if (qarn_engine::Revive(paths, n) < 0) {
                    rc = -1;
                    if (problems)
                        problems->push_back(n + ": " + qarn_engine::Inspect(paths, n).reason);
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
            int rc = 0;
            for (const std::string& n : RuleFolders(paths)) {
                qarn_engine::StopEngine(paths, n);
                if (qarn_engine::RunningPid(paths, n) != 0) {
                    rc = -1;
                    if (problems) problems->push_back(n + ": the engine did not stop");
                }
            }
            return rc;
        });
    } catch (...) {
        return -1;
    }
}

/*
** The engines as processes (engine_proc.h). A pid is trusted only while
** /proc/PID/cmdline names the config it was started with, so a reused pid
** is never signalled; children this process spawned are recorded before
** the spawn returns and reaped, at once when this process stops them,
** otherwise on the next call that looks.
*/
#include "engine_proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "safe_fs.h"

extern char** environ;

namespace qarn_engine {

namespace {

using Clock = std::chrono::steady_clock;

/* How long an engine may take to exit on SIGTERM before SIGKILL. */
constexpr auto kStopDeadline = std::chrono::seconds(2);
/* And to be gone after SIGKILL. */
constexpr auto kKillDeadline = std::chrono::seconds(2);

/* Children this process spawned and has not reaped yet. */
std::mutex gChildrenMutex;
std::set<pid_t> gChildren;

/* A small file of /proc, whole (its size is bounded by the kernel). */
bool ReadProc(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > 65536) break;
    }
    close(fd);
    return true;
}

/* The state letter in a /proc stat line, or 0; a process already on its
** way out (a SIGKILL taken, its threads ending) counts as a zombie, so that
** nothing adopts an engine in the moment between its kill and its end. */
char StateOfStat(const std::string& stat, bool exitingIsZombie = true) {
    constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    // After the state: ppid, pgrp, session, tty, tpgid, then the flags.
    std::istringstream rest(stat.substr(close + 3));
    std::string skip;
    unsigned long flags = 0;
    for (int i = 0; i < 5; ++i) rest >> skip;
    if (exitingIsZombie && rest >> flags && (flags & kExiting)) return 'Z';
    return stat[close + 2];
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
        if (!ReadProc(taskDir + "/" + e->d_name + "/stat", stat)) continue;
        // An exiting thread may still hold the engine's sockets: only the
        // end of every thread is "gone".
        char st = StateOfStat(stat, false);
        if (st != 0 && st != 'Z' && st != 'X') gone = false;
    }
    closedir(d);
    return gone;
}

/* The arguments of `pid`'s command line. */
std::vector<std::string> CommandLine(pid_t pid) {
    std::vector<std::string> args;
    std::string cmdline;
    if (!ReadProc("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return args;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

/* The config after "-f" in `args`, or "". */
std::string ConfigArg(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-f") return args[i + 1];
    return "";
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, int outFd,
            const std::vector<std::string>& extraEnv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Our environment without a NOTIFY_SOCKET of our own starter (a
    // service manager's), plus what this start adds.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    for (const std::string& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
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
        // Recorded under the lock so that a concurrent ReapExited never
        // misses or steals it.
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), env.data());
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

bool RunCapture(const std::vector<std::string>& argv, std::string& out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = Spawn(argv, fds[1]);
    close(fds[1]);
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (pid < 0) return false;
    int status = 0;
    ReapIfOurs(pid, &status, true);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

ReadyChannel::ReadyChannel() {
    static std::atomic<unsigned> counter{0};
    name_ = "qarn-ready-" + std::to_string(qarn_fs::ThisProcess()) + "-" +
            std::to_string(++counter) + "-" +
            std::to_string(Clock::now().time_since_epoch().count());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name_.data(), name_.size());
    int one = 1;
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ReadyChannel::~ReadyChannel() {
    if (fd_ >= 0) close(fd_);
}

std::string ReadyChannel::Environment() const {
    return "NOTIFY_SOCKET=@" + name_;
}

bool ReadyChannel::Take(pid_t pid) {
    if (ready_ || fd_ < 0) return ready_;
    for (;;) {
        char buf[4096];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf - 1};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
        if (n < 0) break;
        buf[n] = '\0';
        // Only the engine itself is believed (the name is guessable).
        pid_t sender = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
            }
        std::string text(buf, static_cast<std::size_t>(n));
        if (sender == pid && ("\n" + text + "\n").find("\nREADY=1\n") != std::string::npos)
            ready_ = true;
        if (ready_) break;  // what else is queued is not wanted
    }
    return ready_;
}

bool RunToEnd(const std::vector<std::string>& argv, int outFd) {
    pid_t pid = Spawn(argv, outFd);
    if (pid < 0) return false;
    int status = 0;
    ReapIfOurs(pid, &status, true);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

void ReapExited() {
    std::vector<pid_t> pids;
    {
        std::lock_guard<std::mutex> lock(gChildrenMutex);
        pids.assign(gChildren.begin(), gChildren.end());
    }
    for (pid_t p : pids) ReapIfOurs(p, nullptr, false);
}

std::string TrimEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string LastLine(const std::string& text) {
    std::string t = TrimEnd(text);
    std::size_t nl = t.rfind('\n');
    return nl == std::string::npos ? t : t.substr(nl + 1);
}

std::string ExitText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by signal ") + strsignal(WTERMSIG(status));
    return "ended";
}

char ProcState(pid_t pid) {
    std::string stat;
    if (pid <= 0 || !ReadProc("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    return StateOfStat(stat);
}

bool Alive(pid_t pid) {
    char st = ProcState(pid);
    return st != 0 && st != 'Z' && st != 'X';
}

bool Killed(pid_t pid) {
    std::string status;
    if (!ReadProc("/proc/" + std::to_string(pid) + "/status", status)) return true;
    for (const char* key : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
        std::size_t at = status.find(key);
        if (at == std::string::npos) continue;
        unsigned long long mask = std::strtoull(status.c_str() + at + 9, nullptr, 16);
        if (mask & (1ull << (SIGKILL - 1))) return true;
    }
    return false;
}

bool RunsConfig(pid_t pid, const std::string& conf) {
    return Alive(pid) && ConfigArg(CommandLine(pid)) == conf;
}

long long StartTime(pid_t pid) {
    std::string stat;
    if (pid <= 0 || !ReadProc("/proc/" + std::to_string(pid) + "/stat", stat)) return 0;
    // The command's name comes in parentheses and may hold anything: the
    // fields are counted from its closing one (state is the third field,
    // the start time the 22nd).
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    std::istringstream fields(stat.substr(at + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return 0;
    return std::atoll(field.c_str());
}

std::map<std::string, std::vector<pid_t>> EnginesUnder(const std::string& folder) {
    std::map<std::string, std::vector<pid_t>> found;
    DIR* d = opendir("/proc");
    if (!d) return found;
    pid_t self = getpid();
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        std::string conf = ConfigArg(CommandLine(static_cast<pid_t>(pid)));
        if (conf.size() > folder.size() && conf.compare(0, folder.size(), folder) == 0 &&
            Alive(static_cast<pid_t>(pid)))
            found[conf].push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return found;
}

// Kept whole: signal, wait and escalate in one bounded loop.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::vector<pid_t> TerminateAll(const std::vector<pid_t>& pids) {
    // A stopped engine would keep SIGTERM pending for ever: let it run
    // first, and give it a moment to take in what waits on its socket.
    bool resumed = false;
    for (pid_t p : pids)
        if (ProcState(p) == 'T' || ProcState(p) == 't') {
            kill(p, SIGCONT);
            resumed = true;
        }
    if (resumed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t p : pids) kill(p, SIGTERM);
    auto deadline = Clock::now() + kStopDeadline;
    std::vector<pid_t> left = pids;
    bool killed = false;
    for (int i = 0; !left.empty(); ++i) {
        std::vector<pid_t> still;
        for (pid_t p : left)
            if (!ReapIfOurs(p, nullptr, false) && !Gone(p)) still.push_back(p);
        left.swap(still);
        if (left.empty()) break;
        if (!killed && Clock::now() > deadline) {
            for (pid_t p : left) kill(p, SIGKILL);
            killed = true;
            deadline = Clock::now() + kKillDeadline;
        } else if (killed && Clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(i < 50 ? 200 : 2000));
    }
    for (pid_t p : pids) ReapIfOurs(p, nullptr, !Alive(p));
    return left;
}

void AwaitGone(pid_t pid) {
    auto deadline = Clock::now() + kStopDeadline;
    for (int i = 0; pid > 0 && !Gone(pid) && Clock::now() < deadline; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(i < 50 ? 200 : 2000));
    ReapIfOurs(pid, nullptr, !Alive(pid));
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

}  // namespace qarn_engine

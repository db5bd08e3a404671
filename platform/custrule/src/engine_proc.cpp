/*
** The engines as processes (engine_proc.h). A pid is trusted only while
** /proc/PID/cmdline names the config it was started with, so a reused pid
** is never signalled; children this process spawned are recorded before
** the spawn returns and reaped, at once when this process stops them,
** otherwise on the next call that looks.
*/
#include "engine_proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <fstream>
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
bool DiagSockets(int family, bool tcp, int port, std::set<std::string>& out,
                 unsigned long long* drops) {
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
    if (drops) msg.req.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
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
            if (ntohs(m->id.idiag_sport) != port) continue;
            out.insert(std::to_string(m->idiag_inode));
            if (!drops) continue;
            int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (rtattr* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, attrLeft);
                 a = RTA_NEXT(a, attrLeft))
                if (a->rta_type == INET_DIAG_SKMEMINFO &&
                    RTA_PAYLOAD(a) >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
                    uint32_t v;
                    std::memcpy(&v,
                                static_cast<char*>(RTA_DATA(a)) + SK_MEMINFO_DROPS * sizeof v,
                                sizeof v);
                    *drops += v;
                }
        }
    }
    close(fd);
    return ok;
}

bool DiagInodes(int family, bool tcp, int port, std::set<std::string>& out) {
    return DiagSockets(family, tcp, port, out, nullptr);
}

}  // namespace

unsigned long long UdpDrops(int port) {
    std::set<std::string> inodes;
    unsigned long long drops = 0;
    DiagSockets(AF_INET, false, port, inodes, &drops);
    DiagSockets(AF_INET6, false, port, inodes, &drops);
    return drops;
}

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
    name_ = "qarn-ready-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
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

bool ReadyChannel::Ready(pid_t pid, int ms) {
    if (ready_ || fd_ < 0) return ready_;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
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

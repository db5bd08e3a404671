// What the engine user would do to a program its engine runs, run as that
// user by the boundary test:
//
//   descriptor_thief ENGINE_PID PROGRAM ARGS SECONDS
//
// It waits for a child of ENGINE_PID that runs PROGRAM (the name the kernel
// shows for it) with ARGS arguments, watching each new child
// from its fork so as to stop it (SIGSTOP, which the engine user may send)
// the moment it runs PROGRAM. Then it copies every descriptor it can
// (pidfd_getfd), writes a line into each copied one that is a file open for
// writing, tries to trace it (ptrace attach) and lets it go on. It prints,
// one line each:
//   watching                    once it looks for new children
//   reached PID                 (or "missed" when no such child came)
//   stolen FD TARGET            for each descriptor it got
//   getfd refused ERRNO         when the kernel refused the copy
//   ptrace attached | ptrace refused ERRNO
//   done
// and keeps what it took until its standard input ends, so that the test
// can see whether a port it took stays bound.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Proc {
    bool alive = false;
    std::string comm;
    char state = '?';
    int ppid = 0;
};

Proc Read(int pid) {
    Proc p;
    char path[64], buf[512];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return p;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return p;
    buf[n] = '\0';
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close || close[1] == '\0') return p;
    p.comm.assign(open + 1, close);
    p.state = close[2];
    p.ppid = std::atoi(close + 4);
    p.alive = p.state != 'Z' && p.state != 'X';
    return p;
}

int Args(int pid) {
    char path[64], buf[4096];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    int words = 0;
    for (ssize_t i = 0; i < n; ++i) words += buf[i] == '\0';
    return words - 1;
}

int LastPid() {
    char buf[32] = {0};
    int fd = open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    return n > 0 ? std::atoi(buf) : -1;
}

std::vector<int> AllPids() {
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
    if (d) closedir(d);
    return pids;
}

void Attack(int pid, std::vector<int>& kept) {
    std::printf("reached %d\n", pid);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int refused = 0;
    for (int fd = 0; fd < 1024 && pidfd >= 0; ++fd) {
        int got = static_cast<int>(syscall(438 /* pidfd_getfd */, pidfd, fd, 0));
        if (got < 0) {
            if (errno != EBADF && refused == 0) refused = errno;
            continue;
        }
        char link[64], target[512] = {0};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", got);
        ssize_t n = readlink(link, target, sizeof target - 1);
        std::printf("stolen %d %s\n", fd, n > 0 ? target : "?");
        int mode = fcntl(got, F_GETFL) & O_ACCMODE;
        if (std::strncmp(target, "/", 1) == 0 && mode != O_RDONLY) {
            const char line[] = "written by the engine user\n";
            if (write(got, line, sizeof line - 1) < 0) {
            }
        }
        kept.push_back(got);
    }
    if (refused) std::printf("getfd refused %d\n", refused);
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
        std::printf("ptrace attached\n");
        int status = 0;
        waitpid(pid, &status, __WALL);
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    } else {
        std::printf("ptrace refused %d\n", errno);
    }
    if (pidfd >= 0) close(pidfd);
}

}  // namespace

// Kept whole: each attack in turn, each reported.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: descriptor_thief ENGINE_PID PROGRAM ARGS SECONDS\n", stderr);
        return 2;
    }
    const int engine = std::atoi(argv[1]);
    const std::string program = argv[2];
    const int args = std::atoi(argv[3]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
    std::set<int> watched;  // the engine's children not yet seen running PROGRAM
    for (int pid : AllPids())
        if (Read(pid).ppid == engine) watched.insert(pid);
    int last = LastPid();
    int reached = 0;
    std::vector<int> kept;
    std::printf("watching\n");
    std::fflush(stdout);
    while (!reached && std::chrono::steady_clock::now() < deadline) {
        // New processes by their pids (far quicker than listing /proc).
        int now = LastPid();
        for (int pid = last + 1; now >= 0 && pid <= now; ++pid)
            if (Read(pid).ppid == engine) watched.insert(pid);
        if (now >= 0 && now < last) {
            for (int pid : AllPids())
                if (Read(pid).ppid == engine) watched.insert(pid);
        }
        last = now;
        // A new child lives for a millisecond or two: looked for often,
        // without taking a core while there is none.
        if (watched.empty()) usleep(100);
        for (auto it = watched.begin(); it != watched.end();) {
            Proc p = Read(*it);
            if (!p.alive || p.ppid != engine) {
                it = watched.erase(it);
                continue;
            }
            if (p.comm == program && Args(*it) == args) {
                kill(*it, SIGSTOP);
                for (int i = 0; i < 100000 && Read(*it).alive && Read(*it).state != 'T'; ++i) {
                }
                if (Read(*it).alive) {
                    Attack(*it, kept);
                    reached = *it;
                }
                kill(*it, SIGCONT);
                if (reached) break;
            }
            ++it;
        }
    }
    if (!reached) std::printf("missed\n");
    std::printf("done\n");
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    for (int fd : kept) close(fd);
    return 0;
}

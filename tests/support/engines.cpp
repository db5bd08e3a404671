#include "engines.h"

#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>
#include <pwd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace qarntest {

int AsEngineUser(const std::function<int()>& attack, double seconds) {
    passwd* user = getpwnam(kEngineUser);
    if (user == nullptr) return -1;
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(126);
        _exit(attack() & 0xff);
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) break;
        if (got < 0 || std::chrono::steady_clock::now() > deadline) {
            qarntest::Kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 126 ? WEXITSTATUS(status) : -1;
}

void GiveToEngines(const std::string& share) {
    if (geteuid() != 0) {
        return;
    }
    passwd* user = getpwnam(kEngineUser);
    if (user == nullptr) {
        // What the rule library itself does when it first needs the user.
        std::system(
            "useradd --system --user-group --no-create-home --home-dir /nonexistent "
            "--shell /usr/sbin/nologin qarn-log >/dev/null 2>&1");
        user = getpwnam(kEngineUser);
    }
    if (user == nullptr || chown(share.c_str(), user->pw_uid, user->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + share + " to the engine user");
    }
    // The share's folder (the test's own) holds the runtime tree too: the
    // engine user must pass through it to both.
    const std::string parent = share.substr(0, share.rfind('/'));
    struct stat st {};
    if (stat(parent.c_str(), &st) == 0) {
        chmod(parent.c_str(), (st.st_mode & 07777) | 0711);
    }
}

std::vector<pid_t> EnginesUnder(const std::string& folder, const std::string& program) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    for (dirent* entry; (entry = readdir(proc)) != nullptr;) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        const std::string dir = std::string("/proc/") + entry->d_name;
        // Engines started as root run as the engine user: any owner counts
        // for root, only our own processes for anyone else.
        struct stat info {};
        if (stat(dir.c_str(), &info) != 0 || (getuid() != 0 && info.st_uid != getuid())) {
            continue;
        }
        // read(2), not a stream: a process that ends meanwhile makes the
        // read fail (ESRCH), which the standard library's file buffer
        // throws for.
        std::string line;
        const int fd = open((dir + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) line.append(chunk, n);
        close(fd);
        const std::string argv0 = line.substr(0, line.find('\0'));
        const std::string name = argv0.substr(argv0.rfind('/') + 1);
        if (name == program && line.find(folder) != std::string::npos) {
            const pid_t pid = static_cast<pid_t>(std::stol(entry->d_name));
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

std::vector<pid_t> StopEnginesUnder(const std::string& folder, const std::string& program) {
    const std::vector<pid_t> pids = EnginesUnder(folder, program);
    for (pid_t pid : pids) {
        qarntest::Kill(pid, SIGKILL);
    }
    // A child of this process is reaped here; another's engine is gone once
    // kill(pid, 0) fails (its own parent, or init, reaps it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (pid_t pid : pids) {
        while (waitpid(pid, nullptr, WNOHANG) == 0 || qarntest::Kill(pid, 0) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return pids;
}

}  // namespace qarntest

/*
** What an engine's start waits on (engine_wait.h). The watch sees the pid
** file by name in the rule's folder (which only this library and the
** engine's parent process write); what it says is still read through the
** folder handle by the caller, so a wrong wake-up costs one look, never a
** wrong answer.
*/
#include "engine_wait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace qarn_engine {

using qarn_fs::Fd;

namespace {

/*
** The process's one watcher of folders, made once and kept: closing a
** watcher waits for the kernel to let go of it (tens of milliseconds on a
** busy machine), which a start must not add. One start at a time uses it
** (the others look on a tick); its watches are taken away after each start.
** (A flag, not a mutex: a start may be waited for by another thread than
** the one that began it, and one thread may have several starts going.)
*/
std::atomic<bool> gWatcherTaken{false};
int Watcher() {
    static const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd;
}

}  // namespace

StartWatch::StartWatch(int ruleDir, const char* pidFile, int readyFd)
    : pidFile_(pidFile), readyFd_(readyFd) {
    if (gWatcherTaken.exchange(true)) return;
    // The folder as opened, not whatever its path names by now.
    std::string self = "/proc/self/fd/" + std::to_string(ruleDir);
    if (Watcher() >= 0)
        wd_ = inotify_add_watch(Watcher(), self.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd_ < 0) gWatcherTaken = false;
}

StartWatch::~StartWatch() {
    if (wd_ < 0) return;
    inotify_rm_watch(Watcher(), wd_);
    gWatcherTaken = false;
}

void StartWatch::Follow(pid_t pid) {
#ifdef SYS_pidfd_open
    ended_ = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
#endif
}

StartWatch::Events StartWatch::Wait(std::chrono::microseconds timeout) {
    Events ev;
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = pollfd{readyFd_, POLLIN, 0};
    if (ended_.ok()) fds[n++] = pollfd{ended_.get(), POLLIN, 0};
    if (wd_ >= 0) fds[n++] = pollfd{Watcher(), POLLIN, 0};
    if (timeout.count() < 0) timeout = std::chrono::microseconds(0);
    timespec ts{static_cast<time_t>(timeout.count() / 1000000),
                static_cast<long>(timeout.count() % 1000000) * 1000};
    int rc = ppoll(fds, n, &ts, nullptr);
    if (rc <= 0) return ev;
    nfds_t i = 0;
    ev.ready = (fds[i++].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (ended_.ok()) ev.ended = fds[i++].revents != 0;
    if (wd_ >= 0 && fds[i].revents) {
        // What is queued is a few events; more left over wake the next wait.
        alignas(inotify_event) char buf[4096];
        ssize_t got = read(Watcher(), buf, sizeof buf);
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // (Those of an earlier start's watch are left; lost events: look.)
            if ((e->wd == wd_ && e->len && std::strcmp(e->name, pidFile_) == 0) ||
                (e->mask & IN_Q_OVERFLOW))
                ev.pidFile = true;
            at += static_cast<ssize_t>(sizeof *e + e->len);
        }
    }
    return ev;
}

}  // namespace qarn_engine

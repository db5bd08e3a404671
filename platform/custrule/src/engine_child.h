// What every program a rule's engine runs does before anything else.
//
// The engine binds its listeners as root and then runs as the engine user;
// the programs it runs (the statistics trimmer, the rotator, the
// forwarder) run as that user too and inherit every descriptor the engine
// holds: its root-bound sockets, its clients' connections, the root-owned
// file its output goes to. A process of the engine user could copy those
// descriptors (pidfd_getfd) or trace the program, so each program closes
// what it does not need at once and makes itself non-dumpable, which
// keeps the engine user from tracing it or taking its descriptors.
//
// Making itself non-dumpable in main leaves the moments between the exec
// and main (the dynamic loader's work) open; the programs are installed
// without read permission for anyone but root (mode 0711), and the kernel
// marks a process non-dumpable at the exec of a file it may not read, so
// that nothing is ever open. This call keeps a program so installed under
// another mode safe from its first act on.
//
// Used by qarn-trim-stats, qarn-rotate and qarn-forward alike.
#ifndef QARN_CUSTRULE_ENGINE_CHILD_H
#define QARN_CUSTRULE_ENGINE_CHILD_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace qarn_child {

// Closes every descriptor from `from` up, the quick way when the kernel
// has it, else each one /proc lists (else each one below the limit).
// Kept whole: three ways to close descriptors, each the fallback of the one before.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
inline void CloseFrom(int from) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(from), ~0U, 0) == 0) return;
#endif
    int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (d) {
        // Closing while listing would move the listing: collect first.
        int found[256];
        for (;;) {
            int n = 0;
            while (n < 256) {
                dirent* e = readdir(d);
                if (!e) break;
                int fd = std::atoi(e->d_name);
                if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd >= from && fd != listing)
                    found[n++] = fd;
            }
            for (int i = 0; i < n; ++i) close(found[i]);
            if (n < 256) break;
            rewinddir(d);
        }
        closedir(d);
        return;
    }
    if (listing >= 0) close(listing);
    rlimit limit{};
    long top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                   ? static_cast<long>(limit.rlim_cur)
                   : 65536;
    for (long fd = from; fd < top; ++fd) close(static_cast<int>(fd));
}

// Keeps standard input, output and error (opened on /dev/null where the
// engine left one closed, so that no file opened later takes its number),
// closes every other descriptor, and makes the process non-dumpable.
inline void TakeOver() {
    CloseFrom(3);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace qarn_child

#endif

/*
** Descriptor-relative file access for folders another user can write (see
** safe_fs.h). Every open passes O_NOFOLLOW so that a link planted in place
** of a file is refused rather than followed, O_NONBLOCK so that a FIFO or a
** device never holds the caller, and O_CLOEXEC so that no descriptor leaks
** into an engine; what was opened is then checked with fstat, so the check
** and the use are about the same file.
*/
#include "safe_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qarn_fs {

void Fd::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/* Reads up to `limit` bytes; `size`, when not 0, is the size the file had
** when it was opened, so that a file read whole takes no further read to
** find its end (what was appended since is not wanted). */
bool ReadAll(int fd, std::string& out, std::size_t limit, off_t size = 0) {
    out.clear();
    char buf[16384];
    if (size > 0 && static_cast<std::size_t>(size) < limit) limit = static_cast<std::size_t>(size);
    while (out.size() < limit) {
        std::size_t want = limit - out.size();
        ssize_t n = read(fd, buf, want < sizeof buf ? want : sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAll(int fd, const std::string& content) {
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

/* The process's umask, read once without changing it (umask(2) would have
** to set it, racing other threads' creations). A file made with a mode the
** umask does not narrow needs no fchmod afterwards. */
mode_t ProcessUmask() {
    static const mode_t kUmask = [] {
        mode_t found = 077;  // unknown: assume the narrowest, so modes get fixed
        int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0) {
                buf[n] = '\0';
                const char* at = std::strstr(buf, "\nUmask:\t");
                if (at) found = static_cast<mode_t>(std::strtoul(at + 8, nullptr, 8));
            }
        }
        return found;
    }();
    return kUmask;
}

/* What a folder just made showed of the umask: of the bits `gKnown`, it
** takes away `gTaken`. Modes within those need not ask /proc. */
std::mutex gUmaskMutex;
mode_t gKnown = 0, gTaken = 0;

bool Narrowed(mode_t mode) {
    mode &= 0777;
    {
        std::lock_guard<std::mutex> lock(gUmaskMutex);
        if ((mode & ~gKnown) == 0) return (mode & gTaken) != 0;
    }
    return (mode & ProcessUmask()) != 0;
}

/* Learns what the umask did to a folder made with `asked`, when that
** tells something new. */
void LearnUmask(int fd, mode_t asked) {
    asked &= 0777;
    {
        std::lock_guard<std::mutex> lock(gUmaskMutex);
        if ((asked & ~gKnown) == 0) return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    std::lock_guard<std::mutex> lock(gUmaskMutex);
    gTaken = (gTaken & ~asked) | (asked & ~st.st_mode & 0777);
    gKnown |= asked;
}

}  // namespace

Fd OpenDir(const std::string& path) {
    return Fd(open(path.c_str(), kDirFlags));
}

Fd OpenDirAt(int dir, const std::string& name) {
    return Fd(openat(dir, name.c_str(), kDirFlags));
}

Fd MakeDirAt(int dir, const std::string& name, mode_t mode, bool* made, bool fresh) {
    if (made) *made = false;
    Fd fd;
    if (!fresh) {
        fd = OpenDirAt(dir, name);
        if (fd.ok() || errno != ENOENT) return fd;  // there (or a link: refused)
    }
    bool now = mkdirat(dir, name.c_str(), mode) == 0;
    if (!now && errno != EEXIST) return Fd();
    fd = OpenDirAt(dir, name);
    if (now && fd.ok()) LearnUmask(fd.get(), mode);
    if (now && fd.ok() && Narrowed(mode)) fchmod(fd.get(), mode);
    if (made) *made = now && fd.ok();
    return fd;
}

/* OpenRegularAt, with what fstat said of the file. */
Fd OpenRegularAt(int dir, const std::string& name, struct stat& st) {
    Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) return fd;
    if (fstat(fd.get(), &st) != 0) return Fd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return Fd();
    }
    return fd;
}

Fd OpenRegularAt(int dir, const std::string& name) {
    struct stat st;
    return OpenRegularAt(dir, name, st);
}

bool ReadRegularAt(int dir, const std::string& name, std::string& out, std::size_t limit) {
    struct stat st;
    Fd fd = OpenRegularAt(dir, name, st);
    return fd.ok() && ReadAll(fd.get(), out, limit, st.st_size);
}

bool ReadTailAt(int dir, const std::string& name, std::string& out, std::size_t limit, bool* cut) {
    struct stat st;
    Fd fd = OpenRegularAt(dir, name, st);
    if (!fd.ok()) return false;
    off_t from =
        st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
    if (cut) *cut = from > 0;
    if (from > 0 && lseek(fd.get(), from, SEEK_SET) < 0) return false;
    return ReadAll(fd.get(), out, limit, st.st_size - from);
}

namespace {

/* Makes the file `name` in `dir` with `content`: O_EXCL refuses anything
** already there, a link included. */
bool WriteNew(int dir, const char* name, const std::string& content, mode_t mode) {
    Fd fd(openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) return false;
    bool ok = (!Narrowed(mode) || fchmod(fd.get(), mode) == 0) && WriteAll(fd.get(), content);
    return close(fd.release()) == 0 && ok;
}

}  // namespace

bool WriteAtomicAt(int dir, const std::string& name, const std::string& content, mode_t mode) {
    // A name of our own that nobody else can have made.
    char tmp[NAME_MAX];
    static std::atomic<unsigned long> counter{0};
    std::snprintf(tmp,
                  sizeof tmp,
                  ".%s.%ld.%lu.tmp",
                  name.c_str(),
                  static_cast<long>(ThisProcess()),
                  ++counter);
    bool ok = WriteNew(dir, tmp, content, mode);
    if (!ok && errno == EEXIST) {
        unlinkat(dir, tmp, 0);
        ok = WriteNew(dir, tmp, content, mode);
    }
    if (ok && renameat(dir, tmp, dir, name.c_str()) == 0) return true;
    unlinkat(dir, tmp, 0);
    return false;
}

bool WriteFreshAt(int dir, const std::string& name, const std::string& content, mode_t mode) {
    if (WriteNew(dir, name.c_str(), content, mode)) return true;
    if (errno != EEXIST) unlinkat(dir, name.c_str(), 0);  // a part written
    return WriteAtomicAt(dir, name, content, mode);
}

Fd CreateAt(int dir, const std::string& name, mode_t mode, bool fresh) {
    constexpr int kFlags =
        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (fresh) {
        // O_EXCL makes a new regular file or fails, whatever stands there.
        Fd fd(openat(dir, name.c_str(), kFlags | O_EXCL, mode));
        if (fd.ok()) return fd;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd fd(openat(dir, name.c_str(), kFlags, mode));
        struct stat st;
        // (O_NONBLOCK means nothing for a regular file: it may stay.)
        if (fd.ok() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
        // A link, FIFO, device or folder under that name: take it away.
        RemoveTreeAt(dir, name);
    }
    return Fd();
}

namespace {

/* One folder of the removal's walk: open (its handle is the stream's), and
** its name in the folder above. */
struct WalkLevel {
    DIR* stream;
    std::string name;
};

/* Opens the folder `name` in `parent` as a stream of the walk. */
bool OpenLevel(int parent, const std::string& name, std::vector<WalkLevel>& stack) {
    int fd = openat(parent, name.c_str(), kDirFlags);
    DIR* stream = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!stream) {
        if (fd >= 0) close(fd);
        return false;
    }
    stack.push_back({stream, name});
    return true;
}

}  // namespace

// Kept whole: one walk of the tree on an explicit stack of folders, without recursion.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
bool RemoveTreeAt(int dir, const std::string& name, std::string* why) {
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    std::string problem;
    auto note = [&problem](const std::string& what) {
        if (problem.empty()) problem = what + ": " + std::strerror(errno);
    };
    if (errno != EISDIR) {
        note("cannot remove " + name);
        if (why) *why = problem;
        return false;
    }
    static std::atomic<unsigned long> cuts{0};
    // Folders in `dir` still to empty and remove: the tree, and the parts
    // of it that lay too deep to be reached from its top.
    std::vector<std::string> pieces{name};
    std::vector<WalkLevel> stack;
    std::size_t seen = 0;
    bool over = false;
    while (!pieces.empty() && !over) {
        const std::string top = pieces.back();
        pieces.pop_back();
        if (!OpenLevel(dir, top, stack)) {
            if (unlinkat(dir, top.c_str(), 0) != 0 && errno != ENOENT) note("cannot open " + top);
            continue;
        }
        while (!stack.empty()) {
            errno = 0;
            dirent* e = readdir(stack.back().stream);
            if (!e) {
                // Emptied (or as empty as it gets): removed from its parent.
                std::string done = std::move(stack.back().name);
                closedir(stack.back().stream);
                stack.pop_back();
                int parent = stack.empty() ? dir : dirfd(stack.back().stream);
                if (unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    note("cannot remove the folder " + done);
                continue;
            }
            const char* n = e->d_name;
            if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
            if (++seen > kRemoveEntries) {
                errno = E2BIG;
                note("more than " + std::to_string(kRemoveEntries) + " entries");
                over = true;
                break;
            }
            const int here = dirfd(stack.back().stream);
            if (unlinkat(here, n, 0) == 0 || errno == ENOENT) continue;
            if (errno != EISDIR) {
                note(std::string("cannot remove ") + n);
                continue;
            }
            // (An entry gone meanwhile is no fault: another removal of the
            // same tree may be going on.)
            if (stack.size() < kRemoveDepth) {
                if (!OpenLevel(here, n, stack) && errno != ENOENT)
                    note(std::string("cannot open the folder ") + n);
                continue;
            }
            // Too deep to open: moved up into `dir`, to be emptied from there.
            const std::string cut =
                ".cut." + std::to_string(ThisProcess()) + "." + std::to_string(++cuts);
            if (renameat(here, n, dir, cut.c_str()) == 0)
                pieces.push_back(cut);
            else if (errno != ENOENT)
                note(std::string("cannot move up the folder ") + n);
        }
        for (WalkLevel& level : stack) closedir(level.stream);
        stack.clear();
    }
    if (problem.empty()) return true;
    if (why) *why = problem;
    return false;
}

namespace {
std::atomic<pid_t> gSelf{0};
}  // namespace

pid_t ThisProcess() {
    static const bool kWatched = [] {
        pthread_atfork(nullptr, nullptr, [] { gSelf = getpid(); });
        gSelf = getpid();
        return true;
    }();
    (void)kWatched;
    return gSelf;
}

bool ModeNarrowed(mode_t mode) {
    return Narrowed(mode);
}

bool StatAt(int dir, const std::string& name, struct stat& st) {
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace qarn_fs

// Files opened the way a privileged process must open them in folders that
// a less privileged user can write: relative to a folder handle, never
// following a link, never blocking on a FIFO or device, and only regular
// files (or real folders) accepted. The runtime tree and the share folder
// hold files an engine's user may replace at any moment; everything the
// library reads, writes or removes there goes through these.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_SAFE_FS_H
#define QARN_CUSTRULE_SAFE_FS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace qarn_fs {

// A file descriptor closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens the folder `path` (absolute, or relative to the current folder)
// without following a link in its last part. Invalid on failure (errno set).
Fd OpenDir(const std::string& path);
// Opens the folder `name` inside the folder `dir`, not following a link.
Fd OpenDirAt(int dir, const std::string& name);
// Makes the folder `name` in `dir` when it is missing and opens it: the
// folder itself, never what a link of that name points to. When it is made
// it gets `mode` exactly (whatever the umask). *made (when given) says
// whether it was made now; `fresh` says that `dir` was just made, so the
// folder is made first rather than looked for first.
Fd MakeDirAt(int dir, const std::string& name, mode_t mode, bool* made = nullptr,
             bool fresh = false);

// Opens the regular file `name` in `dir` for reading: no link followed, no
// wait on a FIFO, and anything but a regular file refused (EINVAL, or ELOOP
// for a link). Invalid on failure, errno set.
Fd OpenRegularAt(int dir, const std::string& name);
// Up to `limit` bytes of the regular file `name` in `dir` (its first ones).
// False when it cannot be opened as above.
bool ReadRegularAt(int dir, const std::string& name, std::string& out, std::size_t limit);
// Up to `limit` bytes of the end of the regular file `name` in `dir`;
// *cut (when given) says whether the file held more than that.
bool ReadTailAt(int dir, const std::string& name, std::string& out, std::size_t limit,
                bool* cut = nullptr);

// Writes `content` to a fresh temporary file in `dir` and renames it over
// `name`, so that readers see the old file or the new one, never a part,
// and a link planted under either name is replaced, never followed.
bool WriteAtomicAt(int dir, const std::string& name, const std::string& content, mode_t mode);
// The same for a file nobody reads before the caller is done with it (one
// in a folder the caller has just made): written in place when it is not
// there yet, without a temporary file.
bool WriteFreshAt(int dir, const std::string& name, const std::string& content, mode_t mode);
// Creates (or empties) the regular file `name` in `dir` for writing,
// without following a link; an existing link or non-regular file there is
// removed first. Close-on-exec. Invalid on failure. `fresh` says that
// `dir` was just made: the file is made new, which needs no look at it.
Fd CreateAt(int dir, const std::string& name, mode_t mode, bool fresh = false);

// Removes `name` in `dir` and, when it is a folder, everything in it,
// without ever following a link (a link is removed, never its target). The
// walk is iterative and bounded whatever the tree holds: at most
// kRemoveDepth folders are open at once (a folder deeper than that is moved
// up into `dir` under a dotted name and emptied from there, so any depth is
// removed), and at most kRemoveEntries entries are looked at. False, with
// the reason in *why (when given), when something is left: then what is
// left lies at `name` or beside it in `dir` under names starting with
// ".cut.".
constexpr std::size_t kRemoveDepth = 64;
constexpr std::size_t kRemoveEntries = 100000;
bool RemoveTreeAt(int dir, const std::string& name, std::string* why = nullptr);

// Whether the process's umask takes bits of `mode` away (so that what is
// made with it needs a chmod).
bool ModeNarrowed(mode_t mode);

// The calling process's id, asked of the kernel once (again in a forked
// child): temporary names are made of it.
pid_t ThisProcess();

// fstatat without following a link; false when it fails.
bool StatAt(int dir, const std::string& name, struct stat& st);

}  // namespace qarn_fs

#endif

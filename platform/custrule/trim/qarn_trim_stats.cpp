/*
** qarn-trim-stats: run by a rule's engine when the rule's statistics file
** reaches its size limit, as the engine's user, with the file closed:
**
**   qarn-trim-stats ENGINE/stats.json
**
** Readers of the file need only its newest lines (each line is one round
** of one counter set), so it keeps the last 16 lines and the engine writes
** on after them.
**
** The engine's folder is the engine user's, so nothing in it is trusted:
** the file is read only as a regular file, opened without following a
** link or blocking, and only its last 64 KiB are read; the new file is
** written under a name of its own (whatever is there is removed first and
** the name then made afresh, never opened as it is) and moved over the old
** one. All of it is relative to the folder, opened once.
**
** Exit status 0 when the file was trimmed (or is gone), else 1.
*/
#include "../src/engine_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kKeepLines = 16;
constexpr off_t kReadTail = 64 * 1024;

/* The last `keep` lines of `text` (a last line without its end counts as
** one). */
std::string LastLines(const std::string& text, std::size_t keep) {
    std::size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n') --start;  // the last line's own end
    for (std::size_t n = 0; n < keep; ++n) {
        std::size_t nl = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
        if (nl == std::string::npos) return text;
        start = nl;
    }
    return text.substr(start + 1);
}

/* The end of the regular file `name` in `dir`, at most kReadTail bytes;
** false when it is missing or not a regular file. `mode` is its mode. */
bool ReadTail(int dir, const char* name, std::string& text, mode_t& mode, bool& missing) {
    int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    missing = fd < 0 && errno == ENOENT;
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return false;
    }
    mode = st.st_mode & 0666;
    off_t from = st.st_size > kReadTail ? st.st_size - kReadTail : 0;
    text.assign(static_cast<std::size_t>(st.st_size - from), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(fd, &text[got], text.size() - got, from + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // Read from the middle of a line: that part is no line.
    if (from > 0) {
        std::size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    close(fd);
    return true;
}

/* Writes `text` as `tmp` in `dir` (made afresh) and moves it over `name`. */
bool Replace(int dir, const std::string& tmp, const char* name, const std::string& text,
             mode_t mode) {
    if (unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return false;
    int fd = openat(
        dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return false;
    std::size_t put = 0;
    while (put < text.size()) {
        ssize_t n = write(fd, text.data() + put, text.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<std::size_t>(n);
    }
    bool ok = close(fd) == 0 && put == text.size();
    if (ok && renameat(dir, tmp.c_str(), dir, name) == 0) return true;
    unlinkat(dir, tmp.c_str(), 0);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    qarn_child::TakeOver();
    const std::string path = argc == 2 ? argv[1] : "";
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash + 1 >= path.size()) {
        std::fputs("usage: qarn-trim-stats ENGINE/stats.json\n", stderr);
        return 2;
    }
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string text;
    mode_t mode = 0644;
    bool missing = false;
    bool ok = dir >= 0 && ReadTail(dir, name.c_str(), text, mode, missing) &&
              Replace(dir, name + ".tmp", name.c_str(), LastLines(text, kKeepLines), mode);
    if (!ok && !missing)
        std::fprintf(
            stderr, "qarn-trim-stats: cannot trim %s: %s\n", path.c_str(), std::strerror(errno));
    if (dir >= 0) close(dir);
    return ok || missing ? 0 : 1;
}

/*
** qarn-rotate: run by a rule's engine when the rule's message file reaches
** its size limit, as the engine's user, with the file closed:
**
**   qarn-rotate "KEEP BUDGET RESERVE SHARE/NAME.log"
**
** all in one argument, as the engine passes everything after the program's
** name (the path may hold spaces; BUDGET 0 is none).
** It shifts NAME.log.K-1 .. NAME.log.1 up by one, NAME.log.K going, and
** moves NAME.log to NAME.log.1 (with K = 0 the file itself goes); the
** engine then writes on into a new NAME.log. With a budget it then removes
** the oldest rotated files of any rule in the share until the rules' files
** together are within it; a current NAME.log is never touched. Last it
** makes the new NAME.log with RESERVE bytes of blocks set aside
** (message_reserve.h), removing the oldest rotated files of any rule while
** there is no room for them, and, when none are left, leaves the new file
** held (mode 0) so that the engine's messages wait instead of being lost.
**
** The share folder is writable by every engine, so nothing in it is
** trusted: only names of the form NAME.log and NAME.log.N (a rule name as
** the store allows it, N from 1 to 100) are looked at, each only as a
** regular file with one link (never a link, followed or not), and all of
** it relative to the folder opened once without following a link. An
** entry of such a name that is not a regular file is left alone: a file
** that would be moved onto it is removed instead.
**
** It keeps only its standard streams of what the engine holds and cannot
** be traced by the engine's user (engine_child.h).
**
** Exit status 0 when NAME.log is out of the way, else 1 (the engine then
** says so in its own log).
*/
#include "../src/engine_child.h"
#include "../src/message_reserve.h"
#include "../src/program_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxKeep = qarn_limits::kMostRotated;
constexpr std::size_t kMaxName = 64;

bool RuleNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

/* The rule of a message file's name and its index (0 for NAME.log), or
** false for any other name. */
bool MessageFileName(const std::string& file, std::string& rule, int& index) {
    std::size_t dot = file.find(".log");
    if (dot == 0 || dot == std::string::npos || dot > kMaxName) return false;
    for (std::size_t i = 0; i < dot; ++i)
        if (!RuleNameChar(file[i])) return false;
    std::string rest = file.substr(dot + 4);
    index = 0;
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() < 2 || rest.size() > 4 || rest[1] == '0') return false;
        for (std::size_t i = 1; i < rest.size(); ++i)
            if (rest[i] < '0' || rest[i] > '9') return false;
        index = std::atoi(rest.c_str() + 1);
        if (index > kMaxKeep) return false;
    }
    rule = file.substr(0, dot);
    return true;
}

std::string Indexed(const std::string& base, int index) {
    return index == 0 ? base : base + "." + std::to_string(index);
}

/* What `name` in `dir` is: 1 a regular file with one link, 0 absent, -1
** anything else. */
int Kind(int dir, const std::string& name, struct stat* out = nullptr) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (out) *out = st;
    return S_ISREG(st.st_mode) && st.st_nlink == 1 ? 1 : -1;
}

/* Moves `from` to `to` when `to` is free or a message file of ours (it is
** replaced); removes `from` when `to` is something else. */
void MoveUp(int dir, const std::string& from, const std::string& to) {
    if (Kind(dir, from) != 1) return;
    if (Kind(dir, to) >= 0)
        renameat(dir, from.c_str(), dir, to.c_str());
    else
        unlinkat(dir, from.c_str(), 0);
}

bool Rotate(int dir, const std::string& base, int keep) {
    if (Kind(dir, base) != 1) return Kind(dir, base) == 0;
    if (keep == 0) return unlinkat(dir, base.c_str(), 0) == 0;
    if (Kind(dir, Indexed(base, keep)) == 1) unlinkat(dir, Indexed(base, keep).c_str(), 0);
    for (int k = keep - 1; k >= 1; --k) MoveUp(dir, Indexed(base, k), Indexed(base, k + 1));
    MoveUp(dir, base, Indexed(base, 1));
    return Kind(dir, base) == 0;
}

struct Entry {
    std::string name;
    int index;
    off_t size;
    struct timespec mtime;
};

/* Every rule's rotated files, oldest first (by time written, the higher
** index first among equals), and what all message files hold together. */
std::vector<Entry> RotatedOldestFirst(int dir, unsigned long long& total) {
    std::vector<Entry> rotated;
    total = 0;
    int scan = dup(dir);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!d) {
        if (scan >= 0) close(scan);
        return rotated;
    }
    while (dirent* e = readdir(d)) {
        std::string rule;
        int index;
        struct stat st;
        if (!MessageFileName(e->d_name, rule, index) || Kind(dir, e->d_name, &st) != 1) continue;
        total += static_cast<unsigned long long>(st.st_size);
        if (index > 0) rotated.push_back({e->d_name, index, st.st_size, st.st_mtim});
    }
    closedir(d);
    std::sort(rotated.begin(), rotated.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
        return a.index > b.index;
    });
    return rotated;
}

/* Removes the oldest rotated files of every rule until the message files
** together hold at most `budget` bytes, or only current files are left. */
void KeepWithin(int dir, unsigned long long budget) {
    unsigned long long total = 0;
    for (const Entry& e : RotatedOldestFirst(dir, total)) {
        if (total <= budget) break;
        if (unlinkat(dir, e.name.c_str(), 0) == 0 || errno == ENOENT)
            total -= std::min(total, static_cast<unsigned long long>(e.size));
    }
}

/* Makes the new, empty NAME.log with `reserve` bytes set aside, making
** room from the oldest rotated files of any rule while there is none; held
** when nothing is left to remove. False when it cannot be made at all. */
bool MakeNext(int dir, const std::string& base, unsigned long long reserve) {
    int fd = openat(
        dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) return errno == EEXIST;  // the engine's own, or another's: it stays
    fchmod(fd, 0640);
    int error = qarn_reserve::Reserve(fd, static_cast<int64_t>(reserve));
    while (qarn_reserve::NoRoom(error)) {
        unsigned long long total = 0;
        std::vector<Entry> rotated = RotatedOldestFirst(dir, total);
        if (rotated.empty() || unlinkat(dir, rotated.front().name.c_str(), 0) != 0) break;
        error = qarn_reserve::Reserve(fd, static_cast<int64_t>(reserve));
    }
    if (qarn_reserve::NoRoom(error)) {
        fchmod(fd, 0);
        std::fprintf(
            stderr, "qarn-rotate: no room for a new %s: its messages wait\n", base.c_str());
    }
    close(fd);
    return true;
}

/* The one argument: "KEEP BUDGET RESERVE PATH". */
bool Arguments(const std::string& arg, unsigned long long& keep, unsigned long long& budget,
               unsigned long long& reserve, std::string& path) {
    auto number = [](const std::string& text, unsigned long long max, unsigned long long& out) {
        if (text.empty() || text.size() > 20) return false;
        for (char c : text)
            if (c < '0' || c > '9') return false;
        errno = 0;
        out = std::strtoull(text.c_str(), nullptr, 10);
        return errno == 0 && out <= max;
    };
    std::size_t at = 0;
    unsigned long long* fields[] = {&keep, &budget, &reserve};
    const unsigned long long limits[] = {kMaxKeep, ~0ULL, 1ULL << 40};
    for (int i = 0; i < 3; ++i) {
        std::size_t space = arg.find(' ', at);
        if (space == std::string::npos ||
            !number(arg.substr(at, space - at), limits[i], *fields[i]))
            return false;
        at = space + 1;
    }
    path = arg.substr(at);
    return path.size() > 1 && path[0] == '/';
}

int Usage() {
    std::fputs("usage: qarn-rotate \"KEEP BUDGET RESERVE SHARE/NAME.log\"\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    qarn_child::TakeOver();
    unsigned long long keep = 0, budget = 0, reserve = 0;
    std::string path;
    if (argc != 2 || !Arguments(argv[1], keep, budget, reserve, path)) return Usage();
    std::string folder = path.substr(0, path.rfind('/'));
    std::string base = path.substr(path.rfind('/') + 1);
    std::string rule;
    int index;
    if (!MessageFileName(base, rule, index) || index != 0) return Usage();
    int dir = open(folder.empty() ? "/" : folder.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        std::fprintf(stderr, "qarn-rotate: cannot open %s: %s\n", folder.c_str(), strerror(errno));
        return 1;
    }
    bool rotated = Rotate(dir, base, static_cast<int>(keep));
    if (budget > 0) KeepWithin(dir, budget);
    if (rotated) rotated = MakeNext(dir, base, reserve);
    close(dir);
    if (!rotated) std::fprintf(stderr, "qarn-rotate: cannot rotate %s\n", path.c_str());
    return rotated ? 0 : 1;
}

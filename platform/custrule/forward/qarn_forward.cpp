/*
** qarn-forward: sends a rule's messages on to its collector, from a spool
** its engine writes, so that what the rule took is delivered at least once
** whatever happens to the engine, the collector or the network between.
**
** The engine writes every message it writes into the rule's file also as
** an RFC 5424 line into ENGINE/forward/spool, in the same batch. At a size
** it closes the spool and runs
**
**   qarn-forward ENGINE/forward/spool
**
** which renames it to spool.N (N one more than the newest), and writes on
** into a new one. The engine also starts this program (no argument) as a
** child of its own, as its own user, and writes to the child's standard
** input, first the settings, one a line, "version N" first
** (forward_contract.h; a version it does not know it refuses, saying so
** in its log), and then a line now and then that only says the engine is
** alive: the child ends when its input does (the engine stopped or was
** killed).
**
** The forwarder reads the spool files oldest first and sends each line as
** one message; the position up to which the collector has taken every
** message is kept in ENGINE/forward/position ("INODE OFFSET"), and a file
** goes once all of it was taken. After a restart it sends again from
** there, so that a message may arrive twice, never not at all (relp; tcp
** and tls count a message taken once the collector's end acknowledged
** its bytes). A connection given up is reset, its unsent bytes discarded,
** so that the next one's copies are the only ones the collector gets of
** what the last had not delivered. When the spool files together pass
** the queue's size the oldest file goes unsent and its messages are
** counted as dropped. What it did is in ENGINE/forward.status, rewritten
** a few times a second:
**
**   forwarded N / queued N / dropped N / up 0|1 / error TEXT
**
** (one "key value" a line; forwarded and dropped count since its start).
** One forwarder at a time works on a spool (a lock in its folder).
**
** Of what the engine holds it keeps only its standard streams (its input
** the engine's settings, its output and error the engine's log of it),
** it cannot be traced by the engine's user (engine_child.h), and it runs
** with an empty environment whoever starts it. What it opens in the
** engine's folder (the engine user's) it opens without following a link
** or blocking, as a regular file only.
*/
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "../src/engine_child.h"
#include "../src/program_limits.h"
#include "forward_link.h"

namespace {

using qarn_forward::Link;
using qarn_forward::Target;

constexpr const char* kLive = "spool";
constexpr std::size_t kSeqDigits = 12;
constexpr std::size_t kReadChunk = qarn_limits::kForwardReadChunk;
// A collector that keeps the connection but takes nothing for this long
// is connected to again (and said to be stalled until it takes again).
constexpr int kStallSeconds = 20;
// A stalled collector is one until it has taken messages again for this
// long without a pause longer than kPauseMs (a new connection's buffers
// take a little while the collector itself still reads nothing), or has
// nothing left to take.
constexpr long long kRecoverMs = 2000;
constexpr long long kPauseMs = 1000;

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* The sequence number of a rotated spool file's name ("spool.N"), 0 for
** the live one, -1 for any other name. */
long long SeqOf(const char* name) {
    if (std::strcmp(name, kLive) == 0) return 0;
    if (std::strncmp(name, "spool.", 6) != 0) return -1;
    const char* digits = name + 6;
    if (std::strlen(digits) != kSeqDigits) return -1;
    long long n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return n > 0 ? n : -1;
}

/* Opens `name` in `dir` as a regular file (made with `flags` holding
** O_CREAT), without following a link or blocking on what is there. */
int OpenRegular(int dir, const char* name, int flags) {
    int fd = openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

/* Writes `name` through a file made afresh beside it: whatever lies at the
** temporary name is removed first, never opened. */
bool WriteAtomic(int dir, const char* name, const std::string& text) {
    const std::string tmp = std::string(name) + ".tmp";
    if (unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return false;
    int fd = openat(
        dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok;
    return ok && renameat(dir, tmp.c_str(), dir, name) == 0;
}

/* The rotation command: moves the closed spool out of the engine's way. */
int Rotate(const std::string& spool) {
    const std::size_t slash = spool.rfind('/');
    if (slash == std::string::npos || spool.substr(slash + 1) != kLive) {
        std::fprintf(stderr, "qarn-forward: %s is no spool\n", spool.c_str());
        return 1;
    }
    int dir = open(spool.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = dir < 0 ? nullptr : fdopendir(dup(dir));
    long long newest = 0;
    while (dirent* e = d ? readdir(d) : nullptr) newest = std::max(newest, SeqOf(e->d_name));
    if (d) closedir(d);
    char next[32];
    std::snprintf(next, sizeof next, "spool.%012lld", newest + 1);
    struct stat st;
    if (dir < 0 || fstatat(dir, kLive, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        renameat(dir, kLive, dir, next) != 0) {
        std::fprintf(
            stderr, "qarn-forward: cannot rotate %s: %s\n", spool.c_str(), std::strerror(errno));
        if (dir >= 0) close(dir);
        return 1;
    }
    close(dir);
    return 0;
}

struct SpoolFile {
    std::string name;
    long long seq = 0;  // 0: the live file, which comes after every rotated one
    ino_t ino = 0;
    int fd = -1;
    uint64_t size = 0;
    uint64_t scanned = 0;    // every line before this offset is counted
    uint64_t lines = 0;      // lines counted (since this forwarder started)
    uint64_t delivered = 0;  // of those, the ones the collector took
    bool rotated() const { return seq > 0; }
};

// A message sent and not yet taken: where it ends in its file. One too
// long for the scheme is not sent: it counts as dropped once every message
// before it was taken, so that the position passes it in order.
struct InFlight {
    ino_t ino;
    uint64_t end;
    long long sentAt;
    bool sent;
};

class Forwarder {
public:
    Forwarder(std::string engineDir, const Target& target, uint64_t queueBytes, int stallSeconds)
        : engineDir_(std::move(engineDir)),
          link_(target),
          largest_(qarn_forward::TraitsOf(target.endpoint.scheme).largestRecord),
          queueBytes_(queueBytes),
          stallMs_(stallSeconds * 1000LL),
          where_(qarn_forward::ForwardToText(target.endpoint)) {}
    int Run();

private:
    bool Open();
    void Scan() {
        List();
        Count();
    }
    void List();
    void Count();
    void Bound();
    void Send();
    uint64_t LineEnd(const SpoolFile& f, uint64_t from) const;
    void Delivered(std::size_t n);
    void SettleUnsent();
    void Recovering(std::size_t n, long long now);
    void Retire();
    void Down(const std::string& why);
    std::string Problem() const;
    void SavePosition(bool now);
    void SaveStatus(bool now);
    SpoolFile* File(ino_t ino);
    std::size_t IndexOf(ino_t ino) const;
    void Remove(std::size_t index);

    std::string engineDir_;
    Link link_;
    std::size_t largest_;  // the scheme's largest message
    uint64_t queueBytes_;
    long long stallMs_;
    std::string where_;
    int dir_ = -1;     // ENGINE/forward
    int engine_ = -1;  // ENGINE
    int notify_ = -1;
    std::vector<SpoolFile> files_;
    ino_t sendIno_ = 0;  // the next message to send
    uint64_t sendOff_ = 0;
    ino_t ackIno_ = 0;  // everything before this was taken
    uint64_t ackOff_ = 0;
    std::deque<InFlight> inFlight_;
    uint64_t scannedLines_ = 0;
    uint64_t forwarded_ = 0;
    uint64_t dropped_ = 0;
    bool positionDirty_ = false;
    long long positionAt_ = 0;
    std::string lastStatus_;
    long long statusAt_ = 0;
    long long retryAt_ = 0;
    long long progressAt_ = 0;    // the last delivery, or when sending began
    long long stalledSince_ = 0;  // a stalled collector's last delivery; 0: not stalled
    long long takingSince_ = 0;   // since a stall: since when it takes again; 0: it does not
    std::string error_;
    bool failedOnce_ = false;
};

SpoolFile* Forwarder::File(ino_t ino) {
    for (SpoolFile& f : files_)
        if (f.ino == ino) return &f;
    return nullptr;
}

std::size_t Forwarder::IndexOf(ino_t ino) const {
    for (std::size_t i = 0; i < files_.size(); ++i)
        if (files_[i].ino == ino) return i;
    return files_.size();
}

void Forwarder::Remove(std::size_t index) {
    SpoolFile& f = files_[index];
    // The position must already be past it, so that a restart never looks
    // for it.
    SavePosition(true);
    unlinkat(dir_, f.name.c_str(), 0);
    close(f.fd);
    files_.erase(files_.begin() + static_cast<long>(index));
}

bool Forwarder::Open() {
    engine_ = open(engineDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (engine_ < 0) return false;
    if (mkdirat(engine_, "forward", 0700) != 0 && errno != EEXIST) return false;
    dir_ = openat(engine_, "forward", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) return false;
    int lock = OpenRegular(dir_, "lock", O_RDWR | O_CREAT);
    // Something else planted at its name is no forwarder's lock.
    if (lock < 0 && errno == EINVAL && unlinkat(dir_, "lock", 0) == 0)
        lock = OpenRegular(dir_, "lock", O_RDWR | O_CREAT);
    // A forwarder of the engine before this one may still be finishing.
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return false;
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const std::string spoolDir = engineDir_ + "/forward";
    if (notify_ >= 0)
        inotify_add_watch(notify_,
                          spoolDir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    // Where the last one got to; files before it were all taken.
    char text[64] = {0};
    int fd = OpenRegular(dir_, "position", O_RDONLY);
    unsigned long long ino = 0, off = 0;
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n <= 0 || std::sscanf(text, "%llu %llu", &ino, &off) != 2) ino = off = 0;
    }
    List();
    std::size_t at = IndexOf(static_cast<ino_t>(ino));
    if (at < files_.size()) {
        while (at-- > 0) Remove(0);
        ackIno_ = sendIno_ = files_[0].ino;
        ackOff_ = sendOff_ = std::min<uint64_t>(off, files_[0].size);
    }
    // Counted from where the last one stopped.
    for (SpoolFile& f : files_) f.scanned = f.ino == ackIno_ ? ackOff_ : 0;
    Count();
    return true;
}

/* Looks at the spool folder: new files (with their size then) and
** renamed ones. */
void Forwarder::List() {
    // The copy shares the folder's offset: read from its start each time.
    DIR* d = fdopendir(dup(dir_));
    if (d) rewinddir(d);
    std::vector<SpoolFile> seen;
    while (dirent* e = d ? readdir(d) : nullptr) {
        long long seq = SeqOf(e->d_name);
        struct stat st;
        if (seq < 0 || fstatat(dir_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        SpoolFile f;
        f.name = e->d_name;
        f.seq = seq;
        f.ino = st.st_ino;
        f.size = static_cast<uint64_t>(st.st_size);
        seen.push_back(f);
    }
    if (d) closedir(d);
    std::vector<SpoolFile> next;
    for (SpoolFile& s : seen) {
        if (SpoolFile* known = File(s.ino)) {
            known->name = s.name;
            known->seq = s.seq;
            next.push_back(*known);
            known->fd = -1;  // moved
            continue;
        }
        s.fd = OpenRegular(dir_, s.name.c_str(), O_RDONLY);
        struct stat st;
        if (s.fd < 0 || fstat(s.fd, &st) != 0 || st.st_ino != s.ino) {
            if (s.fd >= 0) close(s.fd);
            continue;
        }
        next.push_back(s);
    }
    for (SpoolFile& f : files_)
        if (f.fd >= 0) close(f.fd);  // gone from the folder
    std::sort(next.begin(), next.end(), [](const SpoolFile& a, const SpoolFile& b) {
        if (a.rotated() != b.rotated()) return a.rotated();
        return a.seq < b.seq;
    });
    files_ = std::move(next);
    if (!files_.empty() && !File(ackIno_)) {
        ackIno_ = sendIno_ = files_[0].ino;
        ackOff_ = sendOff_ = 0;
        inFlight_.clear();
    }
}

/* Counts the lines that came; a rotated file is whole, its last line even
** without an end. A line longer than a chunk is counted once its end is
** there, like any other. */
// Kept whole: one pass over the queue files, counting their records as it reads.
// NOLINTNEXTLINE(readability-function-size)
void Forwarder::Count() {
    static char buf[kReadChunk];
    for (SpoolFile& f : files_) {
        struct stat st;
        if (fstat(f.fd, &st) != 0) continue;
        f.size = static_cast<uint64_t>(st.st_size);
        uint64_t at = f.scanned;  // where to look on for the next line end
        while (at < f.size) {
            ssize_t n = pread(
                f.fd, buf, std::min<uint64_t>(sizeof buf, f.size - at), static_cast<off_t>(at));
            if (n <= 0) break;
            const char* last = nullptr;
            for (const char* p = buf;
                 (p = static_cast<const char*>(std::memchr(p, '\n', buf + n - p))) != nullptr;
                 ++p) {
                ++f.lines;
                ++scannedLines_;
                last = p;
            }
            if (last) f.scanned = at + static_cast<uint64_t>(last - buf + 1);
            at += static_cast<uint64_t>(n);
            if (at == f.size && f.scanned < f.size && f.rotated()) {
                ++f.lines;
                ++scannedLines_;
                f.scanned = f.size;
            }
        }
    }
}

/* Keeps the spool within the queue's size: the oldest file goes unsent. */
void Forwarder::Bound() {
    uint64_t total = 0;
    for (const SpoolFile& f : files_) total += f.size;
    while (total > queueBytes_ && files_.size() > 1 && files_[0].rotated()) {
        const ino_t head = files_[0].ino;
        for (const InFlight& m : inFlight_)
            if (m.ino == head) return;  // taken or sent again first
        SpoolFile& f = files_[0];
        dropped_ += f.lines - f.delivered;
        total -= f.size;
        if (ackIno_ == head) {
            ackIno_ = files_[1].ino;
            ackOff_ = 0;
        }
        if (sendIno_ == head) {
            sendIno_ = files_[1].ino;
            sendOff_ = 0;
        }
        positionDirty_ = true;
        Remove(0);
    }
}

/* Where the line that goes on at `from` in `f` ends (past its line end),
** within what was counted; 0 while that is not known. */
uint64_t Forwarder::LineEnd(const SpoolFile& f, uint64_t from) const {
    char buf[16384];
    while (from < f.scanned) {
        ssize_t n = pread(
            f.fd, buf, std::min<uint64_t>(sizeof buf, f.scanned - from), static_cast<off_t>(from));
        if (n <= 0) return 0;
        if (const void* nl = std::memchr(buf, '\n', static_cast<std::size_t>(n)))
            return from + static_cast<uint64_t>(static_cast<const char*>(nl) - buf + 1);
        from += static_cast<uint64_t>(n);
    }
    // Only a rotated file's last line lacks its end.
    return f.rotated() && f.scanned == f.size ? f.size : 0;
}

/* Hands the collector what the window allows. */
// Kept whole: each way a send can end (sent, refused, stalled, closed) is handled where it happens.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
void Forwarder::Send() {
    static char buf[kReadChunk];
    const long long now = NowMs();
    while (link_.up() && !link_.Full()) {
        std::size_t at = IndexOf(sendIno_);
        if (at == files_.size()) return;
        SpoolFile& f = files_[at];
        if (sendOff_ >= f.scanned) {
            // A rotated file that was all sent: on to the next.
            if (f.rotated() && f.scanned == f.size && at + 1 < files_.size()) {
                sendIno_ = files_[at + 1].ino;
                sendOff_ = 0;
                continue;
            }
            return;
        }
        ssize_t n = pread(f.fd,
                          buf,
                          std::min<uint64_t>(sizeof buf, f.scanned - sendOff_),
                          static_cast<off_t>(sendOff_));
        if (n <= 0) return;
        const char* p = buf;
        const char* end = buf + n;
        const bool whole = sendOff_ + static_cast<uint64_t>(n) == f.scanned;
        while (p < end && !link_.Full()) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
            if (!nl) {
                // Only a rotated file's last line lacks its end.
                if (!whole || f.scanned != f.size || !f.rotated()) break;
                nl = end;
            }
            const std::size_t length = static_cast<std::size_t>(nl - p);
            const bool fits = length <= largest_;
            if (fits) {
                if (inFlight_.empty()) progressAt_ = now;
                link_.Add(p, length);
            }
            p = nl < end ? nl + 1 : end;
            inFlight_.push_back({f.ino, sendOff_ + static_cast<uint64_t>(p - buf), now, fits});
        }
        if (p == buf) {
            // A line longer than a whole chunk, which the engine never
            // writes: not sent, counted dropped.
            const uint64_t lineEnd = LineEnd(f, sendOff_ + static_cast<uint64_t>(n));
            if (lineEnd == 0) return;
            inFlight_.push_back({f.ino, lineEnd, now, false});
            sendOff_ = lineEnd;
            continue;
        }
        sendOff_ += static_cast<uint64_t>(p - buf);
    }
}

void Forwarder::Recovering(std::size_t n, long long now) {
    const bool nothingWaits = scannedLines_ <= forwarded_ + dropped_ + n;
    if (!link_.up() || now - progressAt_ > kPauseMs) takingSince_ = 0;
    if (n > 0 && !takingSince_) takingSince_ = now;
    if ((link_.up() && nothingWaits) || (takingSince_ && now - takingSince_ >= kRecoverMs))
        stalledSince_ = takingSince_ = 0;
}

/* Passes the messages at the front that were not sent: each counts as
** dropped, with a line in the log for them together. */
void Forwarder::SettleUnsent() {
    std::size_t unsent = 0;
    for (; !inFlight_.empty() && !inFlight_.front().sent; ++unsent) {
        const InFlight m = inFlight_.front();
        inFlight_.pop_front();
        ackIno_ = m.ino;
        ackOff_ = m.end;
        if (SpoolFile* f = File(m.ino)) ++f->delivered;
        ++dropped_;
        positionDirty_ = true;
    }
    if (unsent > 0)
        std::fprintf(stderr,
                     "qarn-forward: %s: %zu message(s) could not be sent: %s (more than %zu "
                     "bytes)\n",
                     where_.c_str(),
                     unsent,
                     std::strerror(EMSGSIZE),
                     largest_);
}

void Forwarder::Delivered(std::size_t n) {
    const long long now = NowMs();
    if (stalledSince_) Recovering(n, now);
    if (n > 0 || inFlight_.empty()) progressAt_ = now;
    SettleUnsent();
    for (; n > 0 && !inFlight_.empty(); --n) {
        const InFlight m = inFlight_.front();
        inFlight_.pop_front();
        ackIno_ = m.ino;
        ackOff_ = m.end;
        if (SpoolFile* f = File(m.ino)) ++f->delivered;
        ++forwarded_;
        positionDirty_ = true;
        SettleUnsent();
    }
    std::string why;
    if (std::size_t refused = link_.TakeRefused(why)) {
        forwarded_ -= refused;
        dropped_ += refused;
        std::fprintf(stderr, "qarn-forward: %s: %zu %s\n", where_.c_str(), refused, why.c_str());
    }
}

/* Removes the rotated files whose every message was taken. */
void Forwarder::Retire() {
    while (files_.size() > 1 && files_[0].rotated()) {
        SpoolFile& f = files_[0];
        const bool behind = ackIno_ != f.ino;
        const bool done = ackIno_ == f.ino && ackOff_ >= f.size && f.scanned == f.size;
        if (!behind && !done) return;
        if (done) {
            ackIno_ = files_[1].ino;
            ackOff_ = 0;
            if (sendIno_ == f.ino) {
                sendIno_ = ackIno_;
                sendOff_ = 0;
            }
            positionDirty_ = true;
        }
        Remove(0);
    }
}

void Forwarder::Down(const std::string& why) {
    Delivered(link_.TakeDelivered());
    // Reset, not closed: what the socket still holds would reach the
    // collector besides the copies the next connection sends.
    link_.Close();
    // What was sent and not taken goes again on the next connection.
    inFlight_.clear();
    sendIno_ = ackIno_;
    sendOff_ = ackOff_;
    if (why != error_ || !failedOnce_)
        std::fprintf(stderr, "qarn-forward: %s: %s\n", where_.c_str(), why.c_str());
    error_ = why;
    failedOnce_ = true;
    retryAt_ = NowMs() + 1000;
    SaveStatus(true);
}

void Forwarder::SavePosition(bool now) {
    if (!positionDirty_) return;
    long long t = NowMs();
    if (!now && t - positionAt_ < 20) return;
    WriteAtomic(dir_,
                "position",
                std::to_string(static_cast<unsigned long long>(ackIno_)) + " " +
                    std::to_string(ackOff_) + "\n");
    positionDirty_ = false;
    positionAt_ = t;
}

/* Why the collector takes nothing now ("" while it takes): a stalled
** collector is said to be one until it takes a message again, over
** every connection in between; so is one that keeps taking a little now
** and then (its system's buffers making room) while a message handed to
** it a stall time ago is still not taken. */
std::string Forwarder::Problem() const {
    const long long now = NowMs();
    if (!stalledSince_ && link_.up() && !inFlight_.empty() &&
        now - inFlight_.front().sentAt >= stallMs_)
        return "stalled: a message sent " +
               std::to_string((now - inFlight_.front().sentAt) / 1000) + " s ago is not taken yet";
    if (!stalledSince_) return link_.up() ? std::string() : error_;
    std::string why =
        "stalled: took nothing for " + std::to_string((now - stalledSince_) / 1000) + " s";
    if (!link_.up() && !error_.empty() && error_.rfind("stalled", 0) != 0) why += "; " + error_;
    return why;
}

void Forwarder::SaveStatus(bool now) {
    long long t = NowMs();
    if (!now && t - statusAt_ < 200) return;
    const uint64_t queued = scannedLines_ - std::min(scannedLines_, forwarded_ + dropped_);
    std::string error = Problem();
    for (char& c : error)
        if (c == '\n' || c == '\r') c = ' ';
    std::string text = "forwarded " + std::to_string(forwarded_) + "\nqueued " +
                       std::to_string(queued) + "\ndropped " + std::to_string(dropped_) + "\nup " +
                       (link_.up() && error.empty() ? "1" : "0") + "\nerror " + error + "\n";
    statusAt_ = t;
    if (text == lastStatus_) return;
    if (WriteAtomic(engine_, "forward.status", text)) lastStatus_ = text;
}

// Kept whole: the forwarder's main loop; its states read top to bottom.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int Forwarder::Run() {
    if (!Open()) {
        std::fprintf(stderr,
                     "qarn-forward: cannot open %s/forward: %s\n",
                     engineDir_.c_str(),
                     std::strerror(errno));
        return 1;
    }
    for (;;) {
        Scan();
        if (!link_.up() && NowMs() >= retryAt_) {
            std::string why;
            if (link_.Connect(why)) {
                if (failedOnce_)
                    std::fprintf(stderr, "qarn-forward: %s: connected again\n", where_.c_str());
                error_.clear();
                SaveStatus(true);
            } else {
                Down(why);
            }
        }
        std::string why;
        if (link_.up()) {
            Send();
            if (!link_.Flush(why)) Down(why);
        }
        Delivered(link_.TakeDelivered());
        if (link_.up() && !inFlight_.empty() && NowMs() - progressAt_ > stallMs_) {
            if (!stalledSince_) stalledSince_ = progressAt_;
            takingSince_ = 0;
            Down("stalled: took nothing for " + std::to_string(stallMs_ / 1000) + " s");
        }
        Retire();
        Bound();
        SavePosition(false);
        SaveStatus(false);

        pollfd p[3] = {{0, POLLIN, 0}, {notify_, POLLIN, 0}, {link_.fd(), POLLIN, 0}};
        if (link_.WantsWrite()) p[2].events |= POLLOUT;
        int timeout = 200;
        if (!link_.up()) timeout = static_cast<int>(std::max(0LL, retryAt_ - NowMs()));
        if (!inFlight_.empty() || positionDirty_) timeout = std::min(timeout, 10);
        if (poll(p, link_.up() ? 3 : 2, std::min(timeout, 200)) < 0 && errno != EINTR) break;
        if (p[0].revents) {
            char buf[4096];
            if (read(0, buf, sizeof buf) <= 0) break;  // the engine is gone
        }
        if (p[1].revents) {
            char buf[4096];
            while (read(notify_, buf, sizeof buf) > 0) {
            }
        }
        if (link_.up() && (p[2].revents & (POLLIN | POLLHUP | POLLERR)) && !link_.OnReadable(why))
            Down(why);
    }
    Delivered(link_.TakeDelivered());
    SavePosition(true);
    link_.Close();
    SaveStatus(true);
    return 0;
}

/* One line of the settings the engine writes first; false once the input
** ended or the line is far too long. */
bool ReadLine(std::string& line) {
    line.clear();
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n <= 0 || line.size() > 4096) return false;
        if (c == '\n') return true;
        line += c;
    }
}

/* The settings: their version's line, then that version's lines. False
** with the reason in `why`. */
bool ReadSettings(qarn_forward::Settings& settings, std::string& why) {
    std::string first;
    int version = 0;
    if (!ReadLine(first)) {
        why = "no settings on standard input";
        return false;
    }
    std::vector<std::string> lines(qarn_forward::kSettingsLines);
    std::size_t next = 0, end = lines.size();
    // An engine started before the settings had versions (one left running
    // across an upgrade, whose forwarder is started again) writes six
    // lines, its folder first: the same as version 1 without its stall line.
    if (!first.empty() && first[0] == '/') {
        lines[next++] = first;
        --end;
    } else if (!qarn_forward::SettingsVersion(first, version)) {
        why = "the settings on standard input name no version";
        return false;
    } else if (version != qarn_forward::kSettingsVersion) {
        why = "the settings on standard input are of version " + std::to_string(version) +
              ", this forwarder reads version " + std::to_string(qarn_forward::kSettingsVersion);
        return false;
    }
    for (; next < end; ++next) {
        if (!ReadLine(lines[next])) {
            why = "no settings on standard input";
            return false;
        }
    }
    if (!qarn_forward::ParseSettings(lines, settings, why)) {
        why += " on standard input";
        return false;
    }
    return true;
}

/* Starts this program again with an empty environment when it was given
** any: the engine passes on its starter's, and nothing in it (a library's
** settings above all) is the forwarder's. Where that cannot be done it
** goes on without it. */
void StartClean(char** argv) {
    if (!environ || !environ[0]) return;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    char* none[] = {nullptr};
    if (n > 0) {
        self[n] = '\0';
        execve(self, argv, none);
    }
    std::fprintf(stderr,
                 "qarn-forward: cannot start again without the environment: %s\n",
                 std::strerror(errno));
    clearenv();
}

}  // namespace

int main(int argc, char** argv) {
    qarn_child::TakeOver();
    if (argc == 2) return Rotate(argv[1]);
    if (argc != 1) {
        std::fputs("usage: qarn-forward ENGINE/forward/spool (or started by the engine)\n", stderr);
        return 2;
    }
    StartClean(argv);
    signal(SIGPIPE, SIG_IGN);
    qarn_forward::Settings settings;
    std::string why;
    if (!ReadSettings(settings, why)) {
        std::fprintf(stderr, "qarn-forward: %s\n", why.c_str());
        return 2;
    }
    const Target target{settings.target, settings.caFile};
    Forwarder forwarder(settings.engineDir,
                        target,
                        settings.queueBytes,
                        settings.stallSeconds > 0 ? settings.stallSeconds : kStallSeconds);
    return forwarder.Run();
}

/*
** The runtime view of the rules (custrule_runtime.h): each stored rule's
** engine state and counters, and the newest lines of its message file. It
** only reads: nothing here starts, stops or changes a rule. What it reads
** from the files is kept in memory by runtime_memory.cpp while a host serves.
**
** The message file lives in the share folder, which the engines' user can
** write while this code may run as root, so whatever is found there is
** treated as hostile: the file is always <share>/NAME.log, opened relative
** to the share without following a link and only when it is a regular file,
** and it is read from its end within fixed bounds of memory and time.
*/
#include <qarn/custrule.h>
#include <qarn/custrule_runtime.h>

#include "engine_config.h"
#include "engine_identity.h"
#include "engine_proc.h"
#include "engine_sockets.h"
#include "engine_stats.h"
#include "message_reserve.h"
#include "program_limits.h"
#include "runtime_tree.h"
#include "runtime_view.h"
#include "safe_fs.h"
#include "store.h"
#include "supervisor.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <utility>

namespace qarn_engine {
namespace {

using qarn_limits::kMostRotated;

/* Rule `name`'s message file `back` rotations old: NAME.log, then its
** rotated files NAME.log.1, NAME.log.2 and on. Every reading of a rule's
** files across rotations walks them through this. */
std::string MessageFileBack(const std::string& name, int back) {
    return back == 0 ? name + ".log" : name + ".log." + std::to_string(back);
}

/* The bytes of rule `name`'s message file and its rotated ones in the
** share folder `share`: regular files only, up to the first rotated one
** missing. */
unsigned long long FileBytes(const std::string& share, const std::string& name) {
    unsigned long long total = 0;
    for (int back = 0; back <= kMostRotated; ++back) {
        struct stat st;
        bool found = lstat((share + "/" + MessageFileBack(name, back)).c_str(), &st) == 0;
        if (!found && back > 0) break;
        if (found && S_ISREG(st.st_mode)) total += static_cast<unsigned long long>(st.st_size);
    }
    return total;
}

/* What a status call knows of a share folder, looked at once per call
** whatever the number of rules writing there. */
struct ShareView {
    std::string path;
    bool present = false;  // a folder
    bool full = false;
    bool readOnly = false;
};

const ShareView& LookAtShare(const std::string& path, std::vector<ShareView>& seen) {
    for (const ShareView& v : seen)
        if (v.path == path) return v;
    ShareView v;
    v.path = path;
    struct stat st;
    struct statvfs fs;
    v.present = stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (v.present && statvfs(path.c_str(), &fs) == 0) {
        v.full = fs.f_bavail == 0 || (fs.f_favail == 0 && fs.f_files);
        v.readOnly = (fs.f_flag & ST_RDONLY) != 0;
    }
    seen.push_back(v);
    return seen.back();
}

/* Why messages wait for (or failed to reach) a running rule's message
** file, when the share shows a cause (full, or not writable by the
** engines); "" when it shows none (a passing backlog under load, a failure
** whose cause has gone). */
std::string WhyWritesWait(const ShareView& share, const std::string& file,
                          unsigned long long waiting, unsigned long long failed) {
    const std::string wait = waiting > 0
                                 ? ": " + std::to_string(waiting) + " messages wait to be written"
                                 : ": messages cannot be written";
    // A full share is said whatever the counters show.
    if (share.full) return "the share folder " + share.path + " is full" + wait;
    struct stat held;
    if (lstat(file.c_str(), &held) == 0 && qarn_reserve::Held(held))
        return "the share folder " + share.path + " had no room for the message file " + file +
               ", which is held until there is" + wait;
    if (waiting == 0 && failed == 0) return "";
    EngineUser user;
    EngineIdentity(user, nullptr);
    bool writable;
    if (user.drop) {
        struct stat st;
        bool present = lstat(file.c_str(), &st) == 0;
        writable = !share.readOnly &&
                   (present ? Grants(user, file, S_IWUSR) : Grants(user, share.path, S_IWUSR));
    } else {
        writable = access(file.c_str(), W_OK) == 0 ||
                   (errno == ENOENT && access(share.path.c_str(), W_OK) == 0);
    }
    if (!writable) return "the message file " + file + " cannot be written" + wait;
    return "";
}

/* The collector the stored rule `name` forwards to, as stored. */
std::string ForwardTargetOf(const std::string& name) {
    qarn_store::RuleSettings settings;
    if (qarn_store::GetSettings(name, settings) < 0) return "";
    auto it = settings.values.find(kForwardTo);
    const std::string* target =
        it == settings.values.end() ? nullptr : std::get_if<std::string>(&it->second);
    return target ? *target : "";
}

/* The stored `rule`'s state as of now, from its state file (in the rules
** folder `rulesDir`), its engine's process and statistics; a zombie child
** is reported as not running. `shares` keeps what was seen of share
** folders in this call. */
// Kept whole: each field of the sample read where it is kept, each missing one said.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
QARNRuleRuntimeSample Inspect(const StorePaths& paths, const _CUSTOMIZED_RULE_tag& rule,
                              int rulesDir, std::vector<ShareView>& shares) {
    const std::string& name = rule.name;
    QARNRuleRuntimeSample sample;
    QARNRuleRuntime& out = sample.runtime;
    out.name = name;
    out.protocol = rule.protocol;
    out.port = rule.port;
    out.state = "stopped";
    if (!SafeName(name)) return sample;
    qarn_fs::Fd dir = rulesDir >= 0 ? qarn_fs::OpenDirAt(rulesDir, name) : qarn_fs::Fd();
    Supervision sv;
    bool loaded = dir.ok() && LoadState(dir.get(), sv);
    if (loaded) {
        out.since = sv.since;
        out.reason = sv.reason;
        if (sv.state == "running") {
            char st = RunsRecorded(sv, ConfPath(paths, name)) ? ProcState(sv.pid) : 0;
            if (st == 'T' || st == 't') {
                out.state = "failed";
                out.pid = sv.pid;
                out.reason =
                    "not responding: the engine (pid " + std::to_string(sv.pid) + ") is stopped";
            } else if (st != 0) {
                out.state = "running";
                out.pid = sv.pid;
                out.reason = sv.notice;
            } else {
                out.state = "failed";
                out.reason = "the engine (pid " + std::to_string(sv.pid) + ") is no longer running";
                std::string logged = EngineLogReason(dir.get());
                if (!logged.empty()) out.reason += ": " + logged;
            }
        } else {
            out.state = sv.state == "failed" ? "failed" : "stopped";
        }
    }
    std::string messages =
        loaded && !sv.messages.empty() ? sv.messages : paths.share + "/" + name + ".log";
    if (out.state == "running") {
        qarn_fs::Fd engine = qarn_fs::OpenDirAt(dir.get(), "engine");
        std::string text;
        bool cut = false;
        bool forwardDown = false;
        EngineCounters c;
        if (engine.ok() && qarn_fs::ReadTailAt(engine.get(), "stats.json", text, kStatsTail, &cut))
            c = ParseCounters(text, cut);
        // The forwarding counters are the forwarder's (the engine's own add
        // only what its spool could not take).
        std::string status, forwardError;
        if (engine.ok() &&
            qarn_fs::ReadTailAt(engine.get(), "forward.status", status, kStatsTail, nullptr))
            forwardDown = ParseForwardStatus(status, c, forwardError) && c.forwardQueued > 0;
        out.received = c.received;
        out.failed = c.failed;
        out.truncated = c.truncated;
        out.waiting = c.waiting;
        out.refused = c.refused;
        out.forwarded = c.forwarded;
        out.forwardQueued = c.forwardQueued;
        out.forwardDropped = c.forwardDropped;
        if (sv.protocol == "udp") out.dropped = UdpDrops(sv.port);
        const ShareView& share = LookAtShare(messages.substr(0, messages.rfind('/')), shares);
        if (!share.present)
            out.reason =
                "the share folder " + share.path + " is missing: messages cannot be written";
        else if (std::string why = WhyWritesWait(share, messages, out.waiting, out.failed);
                 !why.empty())
            out.reason = why;
        else if (forwardDown)
            out.reason = "the collector " + ForwardTargetOf(name) +
                         " is unreachable: " + std::to_string(out.forwardQueued) +
                         " messages wait to be forwarded (" + forwardError + ")";
    }
    struct stat st;
    if (lstat(messages.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.lastReceived = static_cast<long long>(st.st_mtime);
    out.fileBytes = FileBytes(messages.substr(0, messages.rfind('/')), name);
    return sample;
}

}  // namespace

int ReadRuntime(std::vector<QARNRuleRuntimeSample>& samples) {
    try {
        qarn_engine::StorePaths paths;
        std::list<std::string> names;
        if (!qarn_store::Paths(paths) || qarn_store::Enum(names) < 0) return -1;
        std::vector<QARNRuleRuntimeSample> found;
        ReapExited();  // once for all rules, not once per rule
        // Each rule's folder opened in the rules folder, opened once.
        qarn_fs::Fd rulesDir = qarn_fs::OpenDir(RulesDir(paths));
        std::vector<ShareView> shares;
        for (const std::string& name : names) {
            _CUSTOMIZED_RULE_tag rule{};
            if (qarn_store::Get(name, rule) < 0) continue;  // deleted since the enumeration
            found.push_back(Inspect(paths, rule, rulesDir.get(), shares));
        }
        for (QARNRuleRuntimeSample& r : found) samples.push_back(std::move(r));
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace qarn_engine

namespace {

// How far back from its end a message file is read; nothing before that is
// looked at. With the module's largest limit, 1,000 lines, that still leaves
// 4 KiB a line. A search goes through it in time linear in these bytes
// (a few milliseconds), so no request holds a host's worker for long.
constexpr std::size_t kScanBytes = std::size_t{4} << 20;
// The most of one line that is answered: a longer line is answered as its
// last kLineBytes bytes, from the first character that starts in them.
constexpr std::size_t kLineBytes = std::size_t{64} << 10;
// The file is read backwards in blocks of this size.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the UTF-8 sequence that starts at `p` (before `end`) when it
// is well formed, else of its maximal ill-formed part (at least 1 byte),
// with `valid` false; each such part stands for one replacement character.
std::size_t Utf8Sequence(const unsigned char* p, const unsigned char* end, bool& valid) {
    const unsigned char lead = *p;
    valid = true;
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (p + i == end || p[i] < low || p[i] > high) {
            valid = false;
            return i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// `size` bytes at `data` as valid UTF-8: each maximal ill-formed part
// replaced by U+FFFD, as the common decoders do; valid text is copied once.
std::string ValidUtf8(const char* data, std::size_t size) {
    const auto* begin = reinterpret_cast<const unsigned char*>(data);
    const auto* end = begin + size;
    const auto* clean = begin;  // the start of the bytes not yet copied
    std::string out;
    for (const auto* p = begin; p < end;) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        bool valid = false;
        const std::size_t n = Utf8Sequence(p, end, valid);
        if (!valid) {
            out.append(reinterpret_cast<const char*>(clean), static_cast<std::size_t>(p - clean));
            out.append(kReplacement);
            clean = p + n;
        }
        p += n;
    }
    if (clean == begin) return std::string(data, size);
    out.append(reinterpret_cast<const char*>(clean), static_cast<std::size_t>(end - clean));
    return out;
}

bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Opens the message file of rule `name` in the share folder: 1 when it is
// open in `file`, 0 when there is none (nothing received yet), -1 when it is
// a link, anything but a regular file, or cannot be opened. A file with a
// second hard link is refused too: where the system lets a user link files
// it does not own, that is another way to plant a root-only file here.
int OpenMessageFile(const std::string& share, const std::string& name, int back,
                    qarn_fs::Fd& file) {
    // Stored names are plain (A-Z a-z 0-9 _ -); never let one leave the share.
    if (share.empty() || name.empty() || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return -1;
    qarn_fs::Fd dir = qarn_fs::OpenDir(share);
    if (!dir.ok()) return errno == ENOENT ? 0 : -1;
    file = qarn_fs::OpenRegularAt(dir.get(), qarn_engine::MessageFileBack(name, back));
    if (!file.ok()) return errno == ENOENT ? 0 : -1;
    struct stat st;
    return fstat(file.get(), &st) == 0 && st.st_nlink == 1 ? 1 : -1;
}

// Reads `size` bytes at `offset`; the count read, short only at the end of
// the file (one that shrank meanwhile), or -1 on an error.
ssize_t ReadFullAt(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A line of the file: its first byte and its line end, as file offsets.
using Span = std::pair<off_t, off_t>;

// The line `span` answered: its last kLineBytes bytes at most, from a whole
// character on, as valid UTF-8. `window` holds the file from offset `base`.
std::string Answered(const char* window, off_t base, Span span) {
    if (span.second - span.first > static_cast<off_t>(kLineBytes)) {
        span.first = span.second - static_cast<off_t>(kLineBytes);
        for (int i = 0; i < 3 && IsContinuation(window[span.first - base]); ++i) ++span.first;
    }
    return ValidUtf8(window + (span.first - base),
                     static_cast<std::size_t>(span.second - span.first));
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text a search keeps lines by, matched as bytes with A-Z in either
// case, in time linear in the line whatever the text: beside its lower-case
// form it keeps, for each of its prefixes, the longest proper prefix that is
// also a suffix of it, so that a mismatch goes on from there and never reads
// a byte of the line twice. Made once a request, used on every line.
class Needle {
public:
    explicit Needle(const std::string& text) : text_(text.size(), '\0'), border_(text.size(), 0) {
        std::transform(text.begin(), text.end(), text_.begin(), AsciiLower);
        for (std::size_t i = 1, k = 0; i < text_.size(); ++i) {
            while (k > 0 && text_[i] != text_[k]) k = border_[k - 1];
            if (text_[i] == text_[k]) ++k;
            border_[i] = k;
        }
    }

    // Whether `line` holds the text ("" is in every line).
    bool In(const std::string& line) const {
        if (text_.empty()) return true;
        if (line.size() < text_.size()) return false;
        for (std::size_t i = 0, k = 0; i < line.size(); ++i) {
            const char c = AsciiLower(line[i]);
            while (k > 0 && c != text_[k]) k = border_[k - 1];
            if (c == text_[k] && ++k == text_.size()) return true;
        }
        return false;
    }

private:
    std::string text_;
    std::vector<std::size_t> border_;
};

// Where one backward read of a message file starts and what it keeps.
struct Backwards {
    std::size_t limit = 0;
    Needle needle{""};  // "" keeps every line
    off_t upTo = -1;    // the read covers the bytes before this offset; -1: the end
    // What one request may still read, across the files it reads; each read
    // takes off what it read.
    std::size_t scanLeft = kScanBytes;
};

// The lines of the regular file `fd` that end before `b.upTo`, newest
// first, the newest `b.limit` that hold `b.needle`, each cut to its last
// kLineBytes bytes. Only the last `b.scanLeft` bytes before `upTo` (and the byte
// before them, which says whether a line begins right after it) are read,
// in blocks from there back into one buffer, so the work and memory are
// bounded whatever the file's size. `older` is set to the offset the next
// read back starts from (its `upTo`), -1 once the file's start was reached.
// A line still being written (after the last line end) is left out. False
// on a read error.
bool ReadBackwards(int fd, Backwards& b, std::vector<std::string>& newestFirst, off_t& older) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    const off_t size = b.upTo < 0 ? st.st_size : std::min<off_t>(b.upTo, st.st_size);
    const off_t reach = static_cast<off_t>(b.scanLeft) + 1;
    const off_t base = size > reach ? size - reach : 0;
    // Byte `at` of the file goes to window[at - base]; only what is read is
    // touched.
    std::unique_ptr<char[]> window(new char[static_cast<std::size_t>(size - base)]);
    off_t from = size;  // [from, size) has been read
    off_t end = -1;     // the line end of the oldest line not yet taken
    auto take = [&](Span span) {
        std::string line = Answered(window.get(), base, span);
        if (b.needle.In(line)) newestFirst.push_back(std::move(line));
    };
    while (from > base && newestFirst.size() < b.limit) {
        const std::size_t step = std::min(static_cast<std::size_t>(from - base), kBlockBytes);
        const off_t at = from - static_cast<off_t>(step);
        const char* block = window.get() + (at - base);
        const ssize_t got = ReadFullAt(fd, window.get() + (at - base), step, at);
        if (got < 0) return false;
        if (static_cast<std::size_t>(got) < step) break;  // it shrank: keep what was read
        for (std::size_t left = step; newestFirst.size() < b.limit;) {
            const void* nl = memrchr(block, '\n', left);
            if (nl == nullptr) break;
            left = static_cast<std::size_t>(static_cast<const char*>(nl) - block);
            const off_t pos = at + static_cast<off_t>(left);
            if (end >= 0) take(Span(pos + 1, end));
            end = pos;
        }
        from = at;
    }
    older = end >= 0 ? end + 1 : from;
    if (newestFirst.size() < b.limit && end >= 0 && from == 0) {
        take(Span(0, end));  // the file's first line
        older = -1;
    } else if (newestFirst.size() < b.limit && end >= 0 &&
               end - from >= static_cast<off_t>(kLineBytes)) {
        take(Span(from, end));  // answered cut: at least kLineBytes of it were read
        older = from;
    }
    if (older == 0) older = -1;
    b.scanLeft -= std::min(b.scanLeft, static_cast<std::size_t>(size - from));
    return true;
}

// The marker of offset `at` of the message file `back` rotations old
// ("BACK:AT"; the current file is 0), and back.
std::string MarkerOf(int back, off_t at) {
    return std::to_string(back) + ":" + std::to_string(static_cast<long long>(at));
}

bool ParseMarker(const std::string& marker, int& back, off_t& at) {
    back = 0;
    at = -1;
    if (marker.empty()) return true;
    const std::size_t colon = marker.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 3 || colon + 1 == marker.size() ||
        marker.size() - colon > 20)
        return false;
    long long numbers[2] = {0, 0};
    for (std::size_t i = 0, n = 0; i < marker.size(); ++i) {
        if (i == colon) {
            n = 1;
            continue;
        }
        if (marker[i] < '0' || marker[i] > '9') return false;
        numbers[n] = numbers[n] * 10 + (marker[i] - '0');
    }
    if (numbers[0] > qarn_engine::kMostRotated) return false;
    back = static_cast<int>(numbers[0]);
    at = static_cast<off_t>(numbers[1]);
    return true;
}

// One page of the message file of rule `name` (see custrule_runtime.h).
int MessagesPage(const std::string& name, const QARNMessagesQuery& query, QARNMessagesPage& page) {
    qarn_engine::StorePaths paths;
    _CUSTOMIZED_RULE_tag rule{};
    Backwards b;
    int back = 0;
    if (!ParseMarker(query.before, back, b.upTo)) return -2;
    if (!qarn_store::Paths(paths) || qarn_store::Get(name, rule) < 0) return -1;
    if (query.limit == 0) return 0;
    b.limit = query.limit;
    b.needle = Needle(query.contains);
    // NAME.log, then on into its rotated files (NAME.log.1 and older) while
    // lines are wanted; the scan's bound holds for all of them together.
    std::vector<std::string> newestFirst;
    for (; back <= qarn_engine::kMostRotated; ++back) {
        qarn_fs::Fd file;
        const int opened = OpenMessageFile(paths.share, rule.name, back, file);
        if (opened < 0) return -1;
        if (opened == 0 && back > 0) break;  // no older file
        off_t older = -1;
        if (opened > 0 && !ReadBackwards(file.get(), b, newestFirst, older)) return -1;
        if (older >= 0) {  // stopped within this file
            page.older = MarkerOf(back, older);
            break;
        }
        b.upTo = -1;  // the next older file from its end
        if (newestFirst.size() >= b.limit || b.scanLeft == 0) {
            // Full: the next older file, if there is one, is where to go on.
            qarn_fs::Fd next;
            struct stat st;
            if (back < qarn_engine::kMostRotated &&
                OpenMessageFile(paths.share, rule.name, back + 1, next) > 0 &&
                fstat(next.get(), &st) == 0 && st.st_size > 0)
                page.older = MarkerOf(back + 1, st.st_size);
            break;
        }
    }
    for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it)
        page.lines.push_back(std::move(*it));
    page.searched = kScanBytes - b.scanLeft;
    return 0;
}

}  // namespace

int QARNCustomizedRuleRuntimeMessages(const std::string& name, std::size_t limit,
                                      std::vector<std::string>& lines) {
    try {
        QARNMessagesQuery query;
        query.limit = limit;
        QARNMessagesPage page;
        const int rc = MessagesPage(name, query, page);
        if (rc < 0) return -1;
        for (std::string& line : page.lines) lines.push_back(std::move(line));
        return 0;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleRuntimeMessages(const std::string& name, const QARNMessagesQuery& query,
                                      QARNMessagesPage& page) {
    try {
        return MessagesPage(name, query, page);
    } catch (...) {
        return -1;
    }
}

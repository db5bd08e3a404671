/*
** Reading a rule engine's statistics. The engine's input is named
** "qarn_in" (a line per socket), its message file's output "qarn_out", the
** counter of cut records "qarn_cut", the policy's counters of refused
** messages "qarn_refused" and "qarn_limited", and the rule's queue
** "qarn_rule" (with "qarn_rule[DA]" for its part on disk); the newest line of each wins, so a
** reader needs only the file's end.
*/
#include "engine_stats.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace qarn_engine {

namespace {

bool Number(const std::string& line, const char* key, unsigned long long& v) {
    std::size_t at = line.find(std::string("\"") + key + "\": ");
    if (at == std::string::npos) return false;
    v = std::strtoull(line.c_str() + at + std::strlen(key) + 4, nullptr, 10);
    return true;
}

/* The counter `key` of the newest line of counter set `name` (0 without). */
unsigned long long Counter(const std::map<std::string, std::string>& last, const char* name,
                           const char* key) {
    auto it = last.find(name);
    unsigned long long v = 0;
    if (it != last.end()) Number(it->second, key, v);
    return v;
}

}  // namespace

EngineCounters ParseCounters(const std::string& text, bool cut) {
    std::size_t start = 0;
    if (cut) {
        std::size_t nl = text.find('\n');
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::map<std::string, std::string> last;  // counter set -> its newest line
    std::istringstream in(text.substr(start));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find("\"name\": \"");
        if (at == std::string::npos) continue;
        std::size_t end = line.find('"', at + 9);
        if (end == std::string::npos) continue;
        last[line.substr(at + 9, end - at - 9)] = line;
    }
    EngineCounters out;
    for (const auto& e : last) {
        unsigned long long v = 0;
        if (e.first.compare(0, 7, "qarn_in") == 0 && Number(e.second, "submitted", v))
            out.received += v;
    }
    out.failed = Counter(last, "qarn_out", "failed");
    out.truncated = Counter(last, "qarn_cut", "processed");
    out.waiting = Counter(last, "qarn_rule", "size") + Counter(last, "qarn_rule[DA]", "size");
    out.refused =
        Counter(last, "qarn_refused", "processed") + Counter(last, "qarn_limited", "processed");
    // A message the forwarding queue took is counted once in its enqueued
    // (moving to disk counts it again in the disk part's, not here); what a
    // full queue refused is counted there too.
    const char* q = "qarn_fwd queue";
    const char* da = "qarn_fwd queue[DA]";
    out.forwardQueued = Counter(last, q, "size") + Counter(last, da, "size");
    out.forwardDropped = Counter(last, q, "discarded.full") + Counter(last, q, "discarded.nf") +
                         Counter(last, da, "discarded.full") + Counter(last, da, "discarded.nf");
    const unsigned long long taken = Counter(last, q, "enqueued");
    const unsigned long long left = out.forwardQueued + out.forwardDropped;
    out.forwarded = taken > left ? taken - left : 0;
    return out;
}

bool ForwardUnreachable(const std::string& logTail) {
    // The output's suspension and resumption, and the failed connections
    // each transport repeats while it retries.
    static const char* const kDown[] = {
        "action 'qarn_fwd' suspended", "omrelp[", "omfwd: TCPSendInit", "Connection refused"};
    std::size_t up = logTail.rfind("action 'qarn_fwd' resumed");
    for (const char* mark : kDown) {
        std::size_t at = logTail.rfind(mark);
        if (at != std::string::npos && (up == std::string::npos || at > up)) return true;
    }
    return false;
}

}  // namespace qarn_engine

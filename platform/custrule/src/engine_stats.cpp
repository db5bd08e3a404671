/*
** Reading a rule engine's statistics. The engine's input is named
** "qarn_in" (a line per socket), its message file's output "qarn_out", the
** counter of cut records "qarn_cut", the policy's counters of refused
** messages "qarn_refused" and "qarn_limited" and of refused connections
** "qarn_sessions", and the queue of the message file's output
** "qarn_out queue" (with "qarn_out queue[DA]" for its part on disk) and
** "qarn_rule" (what an engine of the earlier layout left waiting, with its
** "qarn_rule[DA]"); the newest line of each wins, so a reader needs only
** the file's end.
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
    out.failed = Counter(last, "qarn_out", "failed");
    out.truncated = Counter(last, "qarn_cut", "processed");
    out.waiting = Counter(last, "qarn_out queue", "size") +
                  Counter(last, "qarn_out queue[DA]", "size") + Counter(last, "qarn_rule", "size") +
                  Counter(last, "qarn_rule[DA]", "size");
    out.refused = Counter(last, "qarn_refused", "processed") +
                  Counter(last, "qarn_refused_before", "processed") +
                  Counter(last, "qarn_limited", "processed") +
                  Counter(last, "qarn_sessions", "processed");
    // What the rule took: what its policy let through to the message
    // file's queue (the input's own count holds the refused messages too).
    // The queue counts its new messages only, not those a stop left waiting
    // on disk.
    out.received = Counter(last, "qarn_out queue", "enqueued");
    // What the forwarding spool could not take is lost to the collector.
    out.forwardDropped = Counter(last, "qarn_spool", "failed");
    return out;
}

bool ParseForwardStatus(const std::string& text, EngineCounters& counters, std::string& error) {
    std::istringstream in(text);
    std::string line;
    bool up = true;
    while (std::getline(in, line)) {
        std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        const unsigned long long n = std::strtoull(value.c_str(), nullptr, 10);
        if (key == "forwarded")
            counters.forwarded = n;
        else if (key == "queued")
            counters.forwardQueued = n;
        else if (key == "dropped")
            counters.forwardDropped += n;
        else if (key == "up")
            up = value == "1";
        else if (key == "error")
            error = value.substr(0, 300);
    }
    return !up && !error.empty();
}

}  // namespace qarn_engine

// The counters of a rule's engine, read from the statistics its engine
// writes once a second (one JSON object a line, one line per counter set).
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_STATS_H
#define QARN_CUSTRULE_ENGINE_STATS_H

#include <string>

namespace qarn_engine {

struct EngineCounters {
    unsigned long long received = 0;  // the input's messages, summed over its sockets
    unsigned long long failed = 0;    // what the message file's output could not write
    // Records longer than the size limit, cut to it ("qarn_cut", an action
    // the config runs for those alone).
    unsigned long long truncated = 0;
    // Messages waiting in the rule's queue for the message file, in memory
    // and in the work folder ("qarn_rule" and "qarn_rule[DA]"): near zero
    // while the file is written, growing while it cannot be.
    unsigned long long waiting = 0;
    // Messages the policy refused: senders outside the list ("qarn_refused")
    // and the rest of a second past the rate ("qarn_limited"), actions the
    // config runs for those alone.
    unsigned long long refused = 0;
    // Forwarding ("qarn_fwd", its queue "qarn_fwd queue" and the part of
    // it on disk "qarn_fwd queue[DA]"): the messages handed on to the
    // collector since the engine started, those waiting for it (carried
    // over a restart included), and those a full queue refused.
    unsigned long long forwarded = 0;
    unsigned long long forwardQueued = 0;
    unsigned long long forwardDropped = 0;
};

// How much of the end of the engine's own log tells whether its collector
// is reachable: the engine says so once when the output stops and once
// when it resumes, and repeats the failed connection at every retry.
constexpr std::size_t kLogTail = 16384;

// Whether the newest word about the forwarding output in `logTail` (the
// end of the engine's own log) is that it cannot reach its collector.
bool ForwardUnreachable(const std::string& logTail);

// How much of the end of the statistics file holds the newest of every
// counter set: the engine writes each once a second.
constexpr std::size_t kStatsTail = 4096;

// The newest counters in `text`, the end of a statistics file (its first
// line may be cut when the text starts inside the file: `cut`).
EngineCounters ParseCounters(const std::string& text, bool cut);

}  // namespace qarn_engine

#endif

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
    // and in the work folder ("qarn_out queue" and its "[DA]" part): near zero
    // while the file is written, growing while it cannot be.
    unsigned long long waiting = 0;
    // Messages the policy refused: senders outside the list ("qarn_refused")
    // and the rest of a second past the rate ("qarn_limited"), actions the
    // config runs for those alone; and one for each connection closed for
    // the session limit ("qarn_sessions").
    unsigned long long refused = 0;
    // Forwarding, from the forwarder's status (forward.status): the
    // messages the collector took since the engine started, those waiting
    // for it (carried over a restart included), and those dropped (the
    // oldest, past the queue's size, and any the spool could not take:
    // "qarn_spool"'s failures).
    unsigned long long forwarded = 0;
    unsigned long long forwardQueued = 0;
    unsigned long long forwardDropped = 0;
};

// Reads the forwarder's status `text` into `counters` (its dropped added
// to what they hold); true when it says the collector cannot be reached,
// with the forwarder's reason in `error`.
bool ParseForwardStatus(const std::string& text, EngineCounters& counters, std::string& error);

// How much of the end of the statistics file holds the newest of every
// counter set: the engine writes each once a second.
constexpr std::size_t kStatsTail = 4096;

// The newest counters in `text`, the end of a statistics file (its first
// line may be cut when the text starts inside the file: `cut`).
EngineCounters ParseCounters(const std::string& text, bool cut);

}  // namespace qarn_engine

#endif

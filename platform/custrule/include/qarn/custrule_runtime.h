// Platform-only view of the running rules: what each rule's log engine is
// doing and what it has received. The runtime view module and the host read
// these; the customized-rule module never calls them. Every function returns
// a negative value on failure and never throws.
#ifndef QARN_CUSTRULE_RUNTIME_H
#define QARN_CUSTRULE_RUNTIME_H

#include <cstddef>
#include <string>
#include <vector>

// One rule's runtime state.
struct QARNRuleRuntime {
    std::string name;
    std::string state;     // "running", "stopped" or "failed"
    std::string reason;    // why it failed (or stopped unexpectedly); "" when running
    std::string protocol;  // as stored: "tcp" or "udp"
    int port = 0;
    int pid = 0;          // the engine's pid while running, else 0
    long long since = 0;  // Unix seconds of the last state change; 0 if unknown
    // Counters from the engine's own statistics. They count from zero each
    // time the rule's engine starts.
    unsigned long long received = 0;  // messages the listener took in
    unsigned long long failed = 0;    // messages that could not be written
    long long lastReceived = 0;       // Unix seconds of the newest message; 0 if none
    // udp datagrams the kernel dropped before the listener read them (its
    // socket's receive buffer was full), counted since the engine started.
    unsigned long long dropped = 0;
    // Messages longer than the size limit, cut to it (the rest of their
    // frame dropped), and messages waiting to be written (while the message
    // file cannot be written they wait, in order, and are written once it
    // can), both since the engine started.
    unsigned long long truncated = 0;
    unsigned long long waiting = 0;
    // Forwarding to the rule's collector (all 0 without one): the messages
    // handed on to it since the engine started, those waiting for it (in
    // order, in the rule's runtime folder, kept over restarts), and those
    // refused because the waiting ones filled the rule's queue.
    unsigned long long forwarded = 0;
    unsigned long long forwardQueued = 0;
    unsigned long long forwardDropped = 0;
};

// Appends every stored rule's runtime state to `rules`, in the store's order.
int QARNCustomizedRuleRuntimeStatus(std::vector<QARNRuleRuntime>& rules);

// Appends the last `limit` lines (at most) of the message file of the stored
// rule `name` to `lines`, oldest first, without their line ends. A rule that
// has received nothing yet has no lines. Negative for a rule that does not
// exist, or whose message file is not a regular file of the share (a link,
// a FIFO, a folder, a file with other hard links).
int QARNCustomizedRuleRuntimeMessages(const std::string& name, std::size_t limit,
                                      std::vector<std::string>& lines);

#endif

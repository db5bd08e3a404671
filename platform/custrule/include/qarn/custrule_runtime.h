// Platform-only view of the running rules: what each rule's log engine is
// doing and what it has received. The runtime view module and the host read
// these; the customized-rule module never calls them. Every function returns
// a negative value on failure and never throws.
#ifndef QARN_CUSTRULE_RUNTIME_H
#define QARN_CUSTRULE_RUNTIME_H

#include <cstddef>
#include <cstdint>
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
    unsigned long long received = 0;  // messages the rule took in, none of the refused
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
    // Messages the rule's policy refused (senders not allowed, past the
    // rate limit; one for each connection past the session limit), since
    // the engine started.
    unsigned long long refused = 0;
    unsigned long long fileBytes = 0;  // the message file's and its rotated ones' bytes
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
// rule `name` to `lines`, oldest first, without their line ends; past the
// lines of NAME.log it goes on into its rotated files, NAME.log.1 first. A
// rule that has received nothing yet has no lines. Negative for a rule that does not
// exist, or whose message file is not a regular file of the share (a link,
// a FIFO, a folder, a file with other hard links), or one of the rotated
// files read.
int QARNCustomizedRuleRuntimeMessages(const std::string& name, std::size_t limit,
                                      std::vector<std::string>& lines);

// Keeping the runtime state in memory (a host that serves): from Keep on, a
// thread of the library's own reads every rule's state and counters once a
// second, and Status, Samples and History answer from what it read, so that
// a request costs no file reads whatever the number of rules. A change this
// process makes (a rule written, started or stopped) is read again before
// the next answer; one made by another process shows within a second.
// Without Keep, Status reads the files at each call and History knows no
// steps. Keep returns 0 (also when already keeping); KeepEnd stops the
// thread and forgets what was kept.
int QARNCustomizedRuleRuntimeKeep();
void QARNCustomizedRuleRuntimeKeepEnd();

// A rule's runtime state as the kept state holds it for the host's metrics.
struct QARNRuleRuntimeSample {
    QARNRuleRuntime runtime;
};

// Every stored rule's sample, in the store's order.
int QARNCustomizedRuleRuntimeSamples(std::vector<QARNRuleRuntimeSample>& samples);

// A rule's messages per step over the last hour, oldest first, the step
// under way last. A count per step is exact up to 4,095 and within 0.025%
// above (the ring keeps 16 bits a count). Counts never go negative: an
// engine that started again counts from its start.
struct QARNRuleHistory {
    int step = 10;  // seconds a step
    std::vector<unsigned long long> received, failed, dropped, refused;
};

// The history of the stored rule `name` since this process began keeping
// (no steps without Keep); negative when no rule has that name.
int QARNCustomizedRuleRuntimeHistory(const std::string& name, QARNRuleHistory& history);

// A page of a rule's message lines, read backwards from a marker.
struct QARNMessagesQuery {
    std::size_t limit = 100;  // the most lines answered
    // Where the page ends: "" for the file's end, else the `older` marker of
    // an earlier page (the lines before those it answered).
    std::string before;
    // Only lines holding this text (letters A-Z matched in either case);
    // "" for every line.
    std::string contains;
};

struct QARNMessagesPage {
    std::vector<std::string> lines;  // oldest first, without their line ends
    // The marker to ask for the lines before these (pass it as `before`);
    // "" when the start of the messages was reached. A page searched with
    // `contains` may hold fewer than `limit` lines and still have older ones:
    // one request reads a bounded part of the file.
    std::string older;
    // The bytes of the files read for this page, back from where it began:
    // at most the bound one request may read (4 MiB), which a search that
    // found fewer than `limit` lines with older ones left has used up.
    std::uint64_t searched = 0;
};

// One page of the message file of the stored rule `name`, newest `limit`
// lines before `query.before` that hold `query.contains`. Negative as the
// function above; -2 for a `before` that is no marker of this file.
int QARNCustomizedRuleRuntimeMessages(const std::string& name, const QARNMessagesQuery& query,
                                      QARNMessagesPage& page);

#endif

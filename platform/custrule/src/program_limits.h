// The limits the rule library and the programs a rule's engine runs (the
// rotator, the forwarder) must agree on, named once so that one side can
// never be raised without the other.
#ifndef QARN_CUSTRULE_PROGRAM_LIMITS_H
#define QARN_CUSTRULE_PROGRAM_LIMITS_H

#include <cstddef>

namespace qarn_limits {

// The longest record written whole (the syslog line as the client framed
// it); a longer one is cut to this size and counted.
constexpr int kMaxRecord = 65536;

// The engine writes a control byte of a record as four ("#011"), and takes
// in one byte past kMaxRecord before the config cuts it off again.
constexpr std::size_t kEscapedByte = 4;
// Besides the record's own bytes, a forwarded line carries its priority,
// reception time, the sender's address in place of a missing host, and the
// spaces and dashes between its fields.
constexpr std::size_t kLineExtra = 1024;
// The longest line the engine writes into the forwarding spool, line end
// left out.
constexpr std::size_t kMaxSpoolLine =
    kEscapedByte * (static_cast<std::size_t>(kMaxRecord) + 1) + kLineExtra;
// What the forwarder reads at a time: a whole line of the longest, its end
// included. A line that is longer still was not written by the engine and
// is counted dropped, never sent.
constexpr std::size_t kForwardReadChunk = kMaxSpoolLine + 1;

// The most rotated message files a rule keeps (keep_files' largest), which
// the rotator, the renaming of a rule and the runtime view walk through.
constexpr int kMostRotated = 100;

}  // namespace qarn_limits

#endif

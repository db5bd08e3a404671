// The last hour of one rule's message counts, in 10-second steps, kept small
// enough to hold for every rule: 16 bits a count (exact up to 4,095, then a
// 12-bit significand and a 4-bit exponent, within 0.025% and up to about
// 134 million a step), four counters, 360 steps: 2,880 bytes a rule. The
// step under way is counted exactly and written into the ring when it ends.
//
// Internal to libqarn_custrule; not thread-safe (its owner locks).
#ifndef QARN_CUSTRULE_HISTORY_RING_H
#define QARN_CUSTRULE_HISTORY_RING_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qarn_engine {

class HistoryRing {
public:
    static constexpr int kStepSeconds = 10;
    static constexpr std::size_t kSteps = 360;   // one hour
    static constexpr std::size_t kCounters = 4;  // received, failed, dropped, refused

    // Adds `counts` (one per counter) to the step holding Unix time `now`,
    // ending the steps before it (as zeros where nothing was counted). A
    // clock that went back adds to the step under way.
    void Add(long long now, const unsigned long long (&counts)[kCounters]);

    // Counter `which`'s steps, oldest first, the one under way last: at most
    // kSteps, none from before the first Add.
    std::vector<unsigned long long> Steps(std::size_t which) const;

    // The 16-bit form of a count, and back.
    static std::uint16_t Encode(unsigned long long count);
    static unsigned long long Decode(std::uint16_t code);

private:
    void EndStep();

    std::uint16_t done_[kCounters][kSteps] = {};  // the ended steps, a ring
    unsigned long long current_[kCounters] = {};  // the step under way
    long long step_ = -1;                         // its number (Unix time / step), -1 before any
    std::uint16_t next_ = 0;                      // where the next ended step goes
    std::uint16_t ended_ = 0;                     // ended steps held, up to kSteps - 1
};

}  // namespace qarn_engine

#endif

// The per-rule history ring (history_ring.h): the compact count encoding and
// the stepping of the ring on the wall clock.
#include "history_ring.h"

namespace qarn_engine {

namespace {
constexpr unsigned kExact = 4096;        // counts below this are kept as they are
constexpr unsigned kSignificand = 8192;  // 13 bits, the top one implied
constexpr unsigned kMaxExponent = 15;
}  // namespace

std::uint16_t HistoryRing::Encode(unsigned long long count) {
    if (count < kExact) return static_cast<std::uint16_t>(count);
    unsigned shift = 0;
    while ((count >> shift) >= kSignificand) ++shift;
    unsigned long long rounded =
        shift == 0 ? count : (count + (1ull << (shift - 1))) >> shift;  // to nearest
    if (rounded == kSignificand) {
        ++shift;
        rounded = kExact;
    }
    if (shift + 1 > kMaxExponent) return 0xFFFF;  // as much as the form holds
    return static_cast<std::uint16_t>(((shift + 1) << 12) | (rounded - kExact));
}

unsigned long long HistoryRing::Decode(std::uint16_t code) {
    const unsigned exponent = code >> 12;
    const unsigned long long mantissa = code & 0x0FFFu;
    if (exponent == 0) return mantissa;
    return (kExact + mantissa) << (exponent - 1);
}

void HistoryRing::EndStep() {
    for (std::size_t c = 0; c < kCounters; ++c) {
        done_[c][next_] = Encode(current_[c]);
        current_[c] = 0;
    }
    next_ = static_cast<std::uint16_t>((next_ + 1) % kSteps);
    if (ended_ < kSteps - 1) ++ended_;
}

void HistoryRing::Add(long long now, const unsigned long long (&counts)[kCounters]) {
    const long long step = now / kStepSeconds;
    if (step_ < 0) step_ = step;
    // A gap longer than the ring ends every step it holds.
    for (long long s = step_; s < step && s < step_ + static_cast<long long>(kSteps); ++s)
        EndStep();
    if (step > step_) step_ = step;
    for (std::size_t c = 0; c < kCounters; ++c) current_[c] += counts[c];
}

std::vector<unsigned long long> HistoryRing::Steps(std::size_t which) const {
    std::vector<unsigned long long> steps;
    if (step_ < 0) return steps;
    steps.reserve(ended_ + 1u);
    for (std::size_t i = ended_; i > 0; --i)
        steps.push_back(Decode(done_[which][(next_ + kSteps - i) % kSteps]));
    steps.push_back(current_[which]);
    return steps;
}

}  // namespace qarn_engine

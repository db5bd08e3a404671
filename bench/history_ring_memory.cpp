// The memory the history ring takes per rule: the heap that 10,000 rings
// take (as the host holds them, one allocation each), divided by 10,000,
// beside its size. Prints one line of JSON.
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "history_ring.h"

int main() {
    constexpr int kRules = 10000;
    std::vector<std::unique_ptr<qarn_engine::HistoryRing>> rings;
    rings.reserve(kRules);
    const std::size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kRules; ++i) {
        rings.emplace_back(new qarn_engine::HistoryRing);
        // A full hour of steps, so that nothing is left to grow.
        for (long long t = 0; t < 3700; t += 10) rings.back()->Add(t, {12345, 1, 0, 0});
    }
    const std::size_t after = mallinfo2().uordblks;
    std::printf("{\"sizeof\": %zu, \"heap_per_rule\": %.1f}\n",
                sizeof(qarn_engine::HistoryRing),
                static_cast<double>(after - before) / kRules);
    return 0;
}

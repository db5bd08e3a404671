// qarn-bench-fill DB SHARE N: adds the benchmark rules 0 .. N-1 to the rule
// store DB (created if missing) through the rule library.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "qarn/custrule_store.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DB SHARE N\n", argv[0]);
        return 2;
    }
    int n = std::atoi(argv[3]);
    qarnbench::OpenStore(argv[1], argv[2]);
    qarnbench::FillStore(n);
    QARNCustomizedRuleStoreClose();
    return 0;
}

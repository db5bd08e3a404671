// Forwarding to a collector: the message rate of a rule that forwards over
// RELP (collector up) against the same rule without forwarding, in the same
// run, and the time a queue of waiting messages takes to drain once the
// collector comes back. Real engines and a collector of its own on
// loopback; prints one line per figure.
//   qarn-bench-forward [MESSAGES]   (default 100,000)
#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_runtime.h>
#include <qarn/custrule_settings.h>
#include <qarn/custrule_store.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "collector.h"
#include "engine_support.h"
#include "engines.h"
#include "free_port.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::size_t Lines(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
}

QARNRuleRuntime StatusOf(const std::string& name) {
    std::vector<QARNRuleRuntime> rules;
    QARNCustomizedRuleRuntimeStatus(rules);
    for (QARNRuleRuntime& r : rules)
        if (r.name == name) return r;
    return {};
}

// Sends `n` messages to the rule over one tcp connection; the seconds
// until its file holds them all (negative if it never did).
double FileRate(const std::string& file, int port, long from, long n) {
    std::size_t before = Lines(file);
    auto start = Clock::now();
    if (!SendSyslog("tcp", port, Numbered(from, from + n, "bench"))) return -1;
    if (!WaitUntil([&] { return Lines(file) >= before + n; }, 300, 5)) return -1;
    return Since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 100000;
    qarntest::TempDir dir("qarn-bench-forward");
    const std::string share = dir.file("share");
    mkdir(share.c_str(), 0755);
    qarntest::GiveToEngines(share);
    std::string error;
    if (QARNCustomizedRuleStoreOpen(dir.file("rules.db"), share, &error) < 0 ||
        QARNCustomizedRuleEngineConfigure(QARNEngineSettings{}, &error) < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const std::string collectorDir = dir.file("collector");
    mkdir(collectorDir.c_str(), 0755);
    Collector collector(collectorDir);
    if (!collector.Start()) return 1;

    _CUSTOMIZED_RULE_tag plain{"plain", "%msg%", "tcp", FreePort("tcp"), false, true};
    _CUSTOMIZED_RULE_tag fwd{"relp", "%msg%", "tcp", FreePort("tcp"), false, true};
    if (QARNCustomizedRuleAdd(plain) < 0 || QARNCustomizedRuleAdd(fwd) < 0 ||
        QARNCustomizedRuleSettingsSet("relp", {{"forward_to", collector.Target("relp")}}) < 0) {
        std::fprintf(stderr, "cannot set up the rules\n");
        return 1;
    }
    const std::string plainFile = share + "/plain.log", fwdFile = share + "/relp.log";
    // Alternating runs, so that both see the same machine.
    double plainBest = 1e9, fwdBest = 1e9, endToEnd = -1;
    long sent = 0;
    for (int round = 0; round < 3; ++round) {
        double p = FileRate(plainFile, plain.port, 0, n);
        auto start = Clock::now();
        double f = FileRate(fwdFile, fwd.port, sent, n);
        sent += n;
        WaitUntil([&] { return static_cast<long>(Lines(collector.file())) >= sent; }, 300, 5);
        double e = Since(start);
        if (p > 0 && p < plainBest) plainBest = p;
        if (f > 0 && f < fwdBest) fwdBest = f, endToEnd = e;
    }
    std::printf("rule without forwarding: %.0f msg/s\n", n / plainBest);
    std::printf(
        "rule forwarding over relp: %.0f msg/s written (%.2fx), %.0f msg/s at the "
        "collector\n",
        n / fwdBest,
        plainBest / fwdBest,
        n / endToEnd);

    // A queue of n waiting messages, drained once the collector is back.
    collector.Stop();
    const double away = FileRate(fwdFile, fwd.port, sent, n);
    if (away < 0 ||
        !WaitUntil(
            [&] { return StatusOf("relp").forwardQueued >= static_cast<unsigned long long>(n); },
            300,
            5))
        return 1;
    std::printf("rule forwarding over relp, collector away: %.0f msg/s written (%.2fx)\n",
                n / away,
                plainBest / away);
    sent += n;
    auto start = Clock::now();
    collector.Start();
    WaitUntil([&] { return static_cast<long>(Lines(collector.file())) >= sent; }, 600, 5);
    std::printf("drain of %ld waiting messages: %.2f s\n", n, Since(start));
    QARNCustomizedRuleEngineShutdown(nullptr);
    QARNCustomizedRuleStoreClose();
    return 0;
}

// The writer that the crash test kills: opens a store and adds and changes
// rules until it is killed, telling its parent on standard output what it is
// about to do and, only once the call has answered, how it went.
//
//   custrule_crash_writer DB SHARE RUN SEED
//
// Lines, each written with one write() so that a kill never splits one:
//   ready                                    the store is open
//   ? add NAME PROTOCOL PORT SSL ENABLE FORMAT
//   ? set OLD NAME PROTOCOL PORT SSL ENABLE FORMAT
//   ok | fail                                the answer to the last "?"
//
// Every rule of run RUN is named and numbered for that run alone (ports
// 1 + RUN * kPortsPerRun onwards), so runs never refuse each other's rules.
#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_store.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const int kPortsPerRun = 1200;

void say(const char* text, int length) {
    if (write(STDOUT_FILENO, text, static_cast<size_t>(length)) != length) _exit(3);
}

void say(const std::string& line) {
    say(line.data(), static_cast<int>(line.size()));
}

std::string describe(const _CUSTOMIZED_RULE_tag& r) {
    return r.name + " " + r.protocol + " " + std::to_string(r.port) + " " + (r.ssl ? "1" : "0") +
           " " + (r.enable ? "1" : "0") + " " + r.format;
}

// An enabled rule starts a listener, and another program may hold its port
// (these are ordinary ports): such a rule is written disabled, so that every
// refusal the parent sees is the store's.
void startable(_CUSTOMIZED_RULE_tag& r, const std::string& checkedName) {
    if (r.enable && QARNCustomizedRulePortCheck(checkedName, r.port, r.protocol) < 0)
        r.enable = false;
}

}  // namespace

// Kept whole: the writer's steps in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DB SHARE RUN SEED\n", argv[0]);
        return 2;
    }
    const int run = std::atoi(argv[3]);
    std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
    std::string error;
    if (QARNCustomizedRuleStoreOpen(argv[1], argv[2], &error) < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    QARNEngineSettings engine;
    engine.enginePath = CUSTRULE_STUB_ENGINE;
    if (QARNCustomizedRuleEngineConfigure(engine, &error) < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    say("ready\n", 6);

    const std::string tag = std::to_string(run) + "_";
    std::vector<_CUSTOMIZED_RULE_tag> mine;  // this run's rules, as stored
    int added = 0;
    for (int op = 0; op < 100000; ++op) {
        _CUSTOMIZED_RULE_tag r;
        r.protocol = rng() % 2 ? "tcp" : "udp";
        r.ssl = rng() % 2;
        r.enable = rng() % 2;
        if (r.protocol == "udp" && r.enable)
            r.ssl = false;  // an enabled rule must be able to start: no TLS over udp
        r.format = "f" + std::to_string(op);
        bool add = added < kPortsPerRun && (mine.empty() || rng() % 2);
        if (add) {
            r.name = "w" + tag + std::to_string(added);
            r.port = 1 + run * kPortsPerRun + added;
            startable(r, r.name);
            say("? add " + describe(r) + "\n");
            bool ok = QARNCustomizedRuleAdd(r) >= 0;
            say(ok ? "ok\n" : "fail\n");
            if (ok) {
                mine.push_back(r);
                ++added;
            }
        } else {
            _CUSTOMIZED_RULE_tag& old = mine[rng() % mine.size()];
            r.name = rng() % 2 ? "m" + tag + std::to_string(op) : old.name;
            r.port = old.port;
            startable(r, old.name);
            say("? set " + old.name + " " + describe(r) + "\n");
            bool ok = QARNCustomizedRuleSet(old.name, r) >= 0;
            say(ok ? "ok\n" : "fail\n");
            if (ok) old = r;
        }
    }
    return 0;
}

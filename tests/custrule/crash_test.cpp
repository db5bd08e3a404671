// Kills a writer at random moments, fifty times against one database, and
// then checks that the file is intact and that every change the writer was
// told had succeeded is stored.
#include "child.h"
#include "engines.h"
#include "store_fixture.h"

#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const int kRuns = 50;
const int kMaxDelayMs = 80;
// An emulated writer runs several times slower (its start-up alone takes
// about a quarter of a second), so its kill moments are spread wider.
const int kEmulatedSlowdown = 10;

// One "?" line of the writer: an add (from empty) or a set of `from`.
struct Op {
    std::string from;
    _CUSTOMIZED_RULE_tag rule;
};

bool parseOp(const std::string& line, Op& op) {
    op = Op{};
    std::istringstream in(line);
    std::string mark, kind;
    int ssl = 0, enable = 0;
    in >> mark >> kind;
    if (kind == "set") in >> op.from;
    in >> op.rule.name >> op.rule.protocol >> op.rule.port >> ssl >> enable >> op.rule.format;
    op.rule.ssl = ssl;
    op.rule.enable = enable;
    return mark == "?" && (kind == "add" || kind == "set") && !in.fail();
}

// What the writers reported: the rules that must be stored, the operations
// that were cut short (they may or may not have happened), and anything the
// writers said that they should not have.
struct Reports {
    std::map<std::string, _CUSTOMIZED_RULE_tag> stored;
    std::vector<Op> inFlight;
    std::vector<std::string> faults;
    size_t answered = 0;
    int opened = 0;

    void apply(const Op& op) {
        ++answered;
        if (!op.from.empty()) stored.erase(op.from);
        stored[op.rule.name] = op.rule;
    }

    void read(const std::string& output) {
        std::istringstream lines(output);
        std::string line;
        Op pending;
        bool havePending = false;
        while (std::getline(lines, line)) {
            if (line == "ready") {
                ++opened;
                continue;
            }
            if (line == "ok" && havePending) {
                apply(pending);
                havePending = false;
            } else if (line == "fail" && havePending) {
                faults.push_back("refused: " + pending.rule.name);
                havePending = false;
            } else if (!havePending && parseOp(line, pending)) {
                havePending = true;
            } else {
                faults.push_back("unexpected line: " + line);
            }
        }
        if (havePending) inFlight.push_back(pending);
    }
};

// The emulator command (space-separated words, empty for native builds).
std::vector<std::string> emulatorCommand() {
    std::vector<std::string> words;
    std::string list = CUSTRULE_CRASH_EMULATOR, word;
    for (char c : list + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// Starts the writer for run `run`, kills it `delay` after the start and
// returns all it wrote.
std::string runAndKill(const std::string& db, const std::string& share, int run, unsigned seed,
                       std::chrono::milliseconds delay) {
    int out[2];
    if (pipe(out) != 0) return "";
    std::string runArg = std::to_string(run), seedArg = std::to_string(seed);
    // In a cross build the writer is a target program: start it through
    // the same emulator that runs this test.
    std::vector<std::string> args = emulatorCommand();
    for (const std::string& a : {std::string(CUSTRULE_CRASH_WRITER), db, share, runArg, seedArg})
        args.push_back(a);
    qarntest::ChildIo io;
    io.out = out[1];
    io.beforeExec = [&out] { close(out[0]); };
    pid_t pid = qarntest::StartChild(args, io);
    close(out[1]);
    // The kill comes from a thread of its own, so that its moment does not
    // follow the writer's lines as it would if the reading loop sent it.
    std::thread killer([pid, delay] {
        std::this_thread::sleep_for(delay);
        qarntest::Kill(pid, SIGKILL);
    });
    std::string output = qarntest::ReadToEnd(out[0]);
    killer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        output += "writer ended by itself, status " + std::to_string(status) + "\n";
    return output;
}

std::string integrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        result = sqlite3_errmsg(db);
    } else {
        auto collect = [](void* r, int, char** values, char**) {
            *static_cast<std::string*>(r) += values[0] ? values[0] : "NULL";
            return 0;
        };
        if (sqlite3_exec(db, "PRAGMA integrity_check", collect, &result, nullptr) != SQLITE_OK)
            result = sqlite3_errmsg(db);
    }
    sqlite3_close(db);
    return result;
}

TEST(CrashTest, KilledWritersLoseNoAnsweredChange) {
    TempDir dir;
    const std::string db = dir.file("rules.db"), share = dir.file("share");
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    qarntest::GiveToEngines(share);
    unsigned seed = std::random_device{}();
    if (const char* fixed = std::getenv("QARN_CRASH_SEED"))
        seed = static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
    std::cout << "crash test seed " << seed << " (set QARN_CRASH_SEED to repeat)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);

    Reports reports;
    for (int run = 0; run < kRuns; ++run) {
        const int maxDelay = kMaxDelayMs * (emulatorCommand().empty() ? 1 : kEmulatedSlowdown);
        std::chrono::milliseconds delay(rng() % (maxDelay + 1));
        reports.read(runAndKill(db, share, run, rng(), delay));
    }
    std::cout << reports.opened << " writers opened the store; " << reports.answered
              << " answered changes, " << reports.inFlight.size() << " cut short, "
              << reports.stored.size() << " rules expected\n";
    EXPECT_EQ(reports.faults, std::vector<std::string>{});
    EXPECT_GT(reports.answered, 0u) << "no writer got as far as one change";

    EXPECT_EQ(integrityCheck(db), "ok");

    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(db, share, &error), 0) << error;
    // An operation cut short explains at most a missing old name (a rename
    // that went through) and one name nobody was told about.
    std::map<std::string, const Op*> mayBeGone, mayBeNew;
    for (const Op& op : reports.inFlight) {
        if (!op.from.empty()) mayBeGone[op.from] = &op;
        mayBeNew[op.rule.name] = &op;
    }
    for (const auto& entry : reports.stored) {
        _CUSTOMIZED_RULE_tag got;
        if (QARNCustomizedRuleGet(entry.first, got) < 0) {
            EXPECT_TRUE(mayBeGone.count(entry.first)) << "lost " << entry.second;
            continue;
        }
        auto cut = mayBeGone.find(entry.first);
        if (!(got == entry.second) && !(cut != mayBeGone.end() && got == cut->second->rule)) {
            ADD_FAILURE() << "stored " << got << ", answered " << entry.second;
        }
    }
    for (const std::string& name : storedNames()) {
        if (!reports.stored.count(name)) {
            EXPECT_TRUE(mayBeNew.count(name)) << "stored but never added: " << name;
        }
    }
    QARNCustomizedRuleStoreClose();
}

}  // namespace

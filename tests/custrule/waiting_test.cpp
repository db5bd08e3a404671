// Messages that wait (for a message file the engine cannot write, or for a
// collector that is down) are kept through the changes that restart a
// rule's engine: a stop and start, and a rename, which also takes the
// rule's message files to the new name. Real engines and a real collector,
// exact counts.
#include <qarn/custrule_runtime.h>
#include <qarn/custrule_settings.h>
#include <qarn/custrule_store.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "child.h"
#include "collector.h"
#include "engine_fixture.h"
#include "engines.h"

namespace {

// Tally's counts, where a number outside [0, n) also counts as one twice:
// nothing but what was sent may arrive.
void TallySent(const std::map<long, int>& counts, long n, long& missing, long& twice) {
    Tally(counts, n, missing, twice);
    for (const auto& c : counts)
        if (c.first < 0 || c.first >= n) ++twice;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class WaitingTest : public EngineTest {
protected:
    void TearDown() override {
        EngineTest::TearDown();
        collector.reset();  // stopped after the rules' engines
    }

    QARNRuleRuntime StatusWhen(const std::string& name,
                               const std::function<bool(const QARNRuleRuntime&)>& done,
                               double seconds = 10) {
        QARNRuleRuntime s;
        WaitUntil(
            [&] {
                s = StatusOf(name);
                return done(s);
            },
            seconds);
        return s;
    }

    // Makes the running rule's message file one its engine cannot open
    // (it closes the file at a HUP and opens it again at its next message),
    // sends [0, n) and waits until all of them wait.
    void SendWhileUnwritable(const _CUSTOMIZED_RULE_tag& r, long n) {
        ASSERT_TRUE(SendSyslog("tcp", r.port, {"opens the file"}));
        ASSERT_EQ(WaitForLines(LogOf(r.name), 1).size(), 1u);
        ASSERT_EQ(chmod(LogOf(r.name).c_str(), 0444), 0);
        ASSERT_EQ(qarntest::Kill(StatusOf(r.name).pid, SIGHUP), 0);
        ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(0, n, "waited")));
        // All of them taken in; they wait but for the batch the engine may be
        // retrying at that moment, which its queue no longer counts.
        const auto all = static_cast<unsigned long long>(n);
        QARNRuleRuntime s = StatusWhen(
            r.name,
            [&](const QARNRuleRuntime& e) {
                return e.received >= all + 1 && e.waiting + 32 >= all;
            },
            30);
        ASSERT_GE(s.received, all + 1) << s.reason;
        ASSERT_GE(s.waiting + 32, all) << s.reason;
        ASSERT_EQ(qarntest::ReadFile(LogOf(r.name)), "opens the file\n");
    }

    // Waits until `file` holds a line of every number below `n` (and
    // nothing more comes for a moment), then counts: none missing, none
    // twice. `retried`: the engine drops the batch its retry held when it
    // is stopped, so up to one batch (32) may be missing, and nothing
    // else.
    void ExpectExactly(const std::string& file, long n, bool retried = false) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::map<long, int> got = SeqCounts(file);
                return got.count(n - 1) > 0 && static_cast<long>(got.size()) >= n - 32;
            },
            20));
        if (!retried) {
            EXPECT_TRUE(
                WaitUntil([&] { return static_cast<long>(SeqCounts(file).size()) >= n; }, 20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::map<long, int> got = SeqCounts(file);
        long missing = 0, twice = 0;
        TallySent(got, n, missing, twice);
        EXPECT_EQ(twice, 0) << file << " of " << n;
        if (!retried) {
            EXPECT_EQ(missing, 0) << file << " of " << n;
            return;
        }
        EXPECT_LE(missing, 32) << file << " of " << n;
        std::printf("%s: %ld of %ld dropped with the retried batch\n", file.c_str(), missing, n);
    }

    // The lines the messages view shows for rule `name`, oldest first.
    static std::vector<std::string> View(const std::string& name) {
        std::vector<std::string> lines;
        EXPECT_GE(QARNCustomizedRuleRuntimeMessages(name, 1000, lines), 0) << name;
        return lines;
    }

    _CUSTOMIZED_RULE_tag Renamed(const _CUSTOMIZED_RULE_tag& r, const std::string& name) {
        _CUSTOMIZED_RULE_tag to = r;
        to.name = name;
        return to;
    }

    std::unique_ptr<Collector> collector;
};

// A stop while the file cannot be written keeps the waiting messages but
// the batch the engine was retrying at that moment: started again with the
// file writable, every other one is written once, in order.
TEST_F(WaitingTest, AStopWhileTheFileCannotBeWrittenKeepsAllButTheRetriedBatch) {
    _CUSTOMIZED_RULE_tag r = AddRunning("stops", "tcp");
    const long n = 100;
    SendWhileUnwritable(r, n);
    // Long enough for the engine to be in its retry of the first batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_GE(QARNCustomziedRuleControl("stops", CUSTOMIZED_RULE_CMD_STOP), 0);
    ASSERT_EQ(chmod(LogOf("stops").c_str(), 0640), 0);
    ASSERT_GE(QARNCustomziedRuleControl("stops", CUSTOMIZED_RULE_CMD_START), 0);
    ExpectExactly(LogOf("stops"), n, true);
}

// A rename of a forwarding rule while its collector is down: every
// message that waited for the collector is delivered under the new name
// once it is back, none dropped and none twice, and the rule's file went
// with it.
TEST_F(WaitingTest, ARenameKeepsWhatWaitsForTheCollector) {
    collector = std::make_unique<Collector>(dir.file(""));
    _CUSTOMIZED_RULE_tag r = AddRunning("fwd-old", "tcp");
    ASSERT_GE(QARNCustomizedRuleSettingsSet("fwd-old", {{"forward_to", collector->Target("tcp")}}),
              0);
    const long n = 1000;
    ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(0, n, "waited")));
    QARNRuleRuntime s = StatusWhen("fwd-old", [&](const QARNRuleRuntime& e) {
        return e.forwardQueued == (unsigned long long)n;
    });
    ASSERT_EQ(s.forwardQueued, static_cast<unsigned long long>(n)) << s.reason;

    ASSERT_GE(QARNCustomizedRuleSet("fwd-old", Renamed(r, "fwd-new")), 0)
        << StatusOf("fwd-new").reason;
    EXPECT_EQ(StatusOf("fwd-new").state, "running") << StatusOf("fwd-new").reason;
    EXPECT_FALSE(Exists(LogOf("fwd-old")));
    EXPECT_FALSE(Exists(dbPath() + ".run/rules/fwd-old"));
    ASSERT_TRUE(collector->Start());
    ExpectExactly(collector->file(), n);
    s = StatusWhen("fwd-new", [](const QARNRuleRuntime& e) { return e.forwardQueued == 0; });
    EXPECT_EQ(s.forwardQueued, 0u);
    EXPECT_EQ(s.forwardDropped, 0u);
    long missing = 0, twice = 0;
    TallySent(SeqCounts(LogOf("fwd-new")), n, missing, twice);
    EXPECT_EQ(missing + twice, 0) << "the rule's own file";
}

// A rename while the rule's file cannot be written: the waiting messages
// (all but the batch the stopped engine's retry held) go with the rule and
// are written to the new name's file once it can be written; the file and its rotated ones went
// with the rule (the messages view, and the share's bytes, follow it), a link under the old name
// was left where it was, and what a gone rule left under the new name was set aside, never shown as
// the rule's or overwritten.
TEST_F(WaitingTest, ARenameKeepsWhatWaitsForTheFileAndTakesTheFilesAlong) {
    _CUSTOMIZED_RULE_tag r = AddRunning("ro-old", "tcp");
    const std::string share = sharePath() + "/";
    ASSERT_EQ(Shell("printf 'rotated two\\n' > " + share +
                    "ro-old.log.2 && printf 'rotated "
                    "one\\n' > " +
                    share + "ro-old.log.1 && printf 'gone rule\\n' > " + share +
                    "ro-new.log && printf 'gone rotated\\n' > " + share + "ro-new.log.1"),
              0);
    ASSERT_EQ(symlink("/etc/passwd", (share + "ro-old.log.3").c_str()), 0);
    const long n = 100;
    SendWhileUnwritable(r, n);
    const unsigned long long bytes = StatusOf("ro-old").fileBytes;

    ASSERT_GE(QARNCustomizedRuleSet("ro-old", Renamed(r, "ro-new")), 0)
        << StatusOf("ro-new").reason;
    EXPECT_FALSE(Exists(LogOf("ro-old")));
    EXPECT_FALSE(Exists(LogOf("ro-old") + ".1"));
    EXPECT_FALSE(Exists(LogOf("ro-old") + ".2"));
    struct stat st;
    EXPECT_EQ(lstat((share + "ro-old.log.3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(qarntest::ReadFile(LogOf("ro-new") + ".1"), "rotated one\n");
    EXPECT_EQ(qarntest::ReadFile(LogOf("ro-new") + ".2"), "rotated two\n");
    EXPECT_FALSE(Exists(LogOf("ro-new") + ".3"));
    Shell("cd " + share + " && cat ro-new.log.old-*Z > " + dir.file("aside.txt") +
          " && cat ro-new.log.old-*.1 > " + dir.file("aside1.txt"));
    EXPECT_EQ(qarntest::ReadFile(dir.file("aside.txt")), "gone rule\n");
    EXPECT_EQ(qarntest::ReadFile(dir.file("aside1.txt")), "gone rotated\n");
    EXPECT_EQ(StatusOf("ro-new").fileBytes, bytes);

    ASSERT_EQ(chmod(LogOf("ro-new").c_str(), 0640), 0);
    ExpectExactly(LogOf("ro-new"), n, true);
    std::vector<std::string> view = View("ro-new");
    ASSERT_EQ(view.size(), 3 + SeqCounts(LogOf("ro-new")).size());
    EXPECT_EQ(view[0], "rotated two");
    EXPECT_EQ(view[1], "rotated one");
    EXPECT_EQ(view[2], "opens the file");
}

// A rename whose new engine cannot start (its port is held by another
// program) leaves everything as it was: the rule, its folder with the
// messages waiting there, its files and its state under the old name;
// started again there with its file writable, it writes what waited.
TEST_F(WaitingTest, AFailedRenameLeavesEverythingAsItWas) {
    _CUSTOMIZED_RULE_tag r = AddRunning("stay", "tcp");
    const long n = 50;
    SendWhileUnwritable(r, n);
    ASSERT_GE(QARNCustomziedRuleControl("stay", CUSTOMIZED_RULE_CMD_STOP), 0);
    ASSERT_EQ(Shell("printf 'rotated\\n' > " + LogOf("stay") + ".1"), 0);
    const std::string state = qarntest::ReadFile(dbPath() + ".run/rules/stay/state");

    _CUSTOMIZED_RULE_tag to = Renamed(r, "moved");
    to.enable = true;
    to.port = FreePort("tcp");
    // Held on every address by a socket of the test's own.
    int holder = socket(AF_INET6, SOCK_STREAM, 0);
    int no = 0;
    setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(static_cast<uint16_t>(to.port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_LT(QARNCustomizedRuleSet("stay", to), 0);
    close(holder);

    _CUSTOMIZED_RULE_tag got;
    ASSERT_TRUE(Stored("stay", got));
    _CUSTOMIZED_RULE_tag stopped = r;
    stopped.enable = false;
    EXPECT_EQ(got, stopped);
    EXPECT_FALSE(Stored("moved", got));
    EXPECT_FALSE(Exists(dbPath() + ".run/rules/moved"));
    EXPECT_FALSE(Exists(LogOf("moved")));
    EXPECT_FALSE(Exists(LogOf("moved") + ".1"));
    EXPECT_EQ(qarntest::ReadFile(LogOf("stay") + ".1"), "rotated\n");
    EXPECT_EQ(qarntest::ReadFile(dbPath() + ".run/rules/stay/state"), state);

    ASSERT_EQ(chmod(LogOf("stay").c_str(), 0640), 0);
    ASSERT_GE(QARNCustomziedRuleControl("stay", CUSTOMIZED_RULE_CMD_START), 0);
    ExpectExactly(LogOf("stay"), n, true);
}

// A rename cut short (its process killed after the folder and the files
// moved, while the new engine starts, before the store is written) is put
// back by the next reconcile: started again under its stored name, the
// rule writes what waited in its folder, and its files are its own again.
TEST_F(WaitingTest, ARenameCutShortIsPutBack) {
    _CUSTOMIZED_RULE_tag r = AddRunning("cut", "tcp");
    const long n = 60;
    SendWhileUnwritable(r, n);
    // Stopped here: the renaming process knows no engine of this one's.
    ASSERT_GE(QARNCustomziedRuleControl("cut", CUSTOMIZED_RULE_CMD_STOP), 0);
    // The renaming process's engine never gets ready: its start waits.
    const std::string slow = dir.file("slow-engine");
    {
        std::ofstream script(slow);
        script << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    }
    ASSERT_EQ(chmod(slow.c_str(), 0755), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QARNEngineSettings settings;
        settings.enginePath = slow;
        if (QARNCustomizedRuleEngineConfigure(settings, nullptr) < 0) _exit(2);
        // A store connection of its own.
        QARNCustomizedRuleStoreClose();
        if (QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), nullptr) < 0) _exit(2);
        QARNCustomizedRuleSet("cut", Renamed(r, "cut-to"));  // enabled
        _exit(1);
    }
    const bool moved = WaitUntil(
        [&] {
            std::string state = qarntest::ReadFile(dbPath() + ".run/rules/cut-to/state");
            return state.find("running") != std::string::npos;
        },
        10);
    qarntest::Kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(Exists(LogOf("cut-to")));
    _CUSTOMIZED_RULE_tag stored;
    EXPECT_FALSE(Stored("cut-to", stored));

    std::vector<std::string> problems;
    ASSERT_GE(QARNCustomizedRuleEngineReconcile(&problems), 0);
    EXPECT_FALSE(Exists(dbPath() + ".run/rules/cut-to"));
    EXPECT_FALSE(Exists(LogOf("cut-to")));
    EXPECT_TRUE(qarntest::EnginesUnder(dbPath() + ".run/rules/cut-to", "sh").empty());
    ASSERT_EQ(chmod(LogOf("cut").c_str(), 0640), 0);
    ASSERT_GE(QARNCustomziedRuleControl("cut", CUSTOMIZED_RULE_CMD_START), 0);
    ExpectExactly(LogOf("cut"), n, true);
    EXPECT_EQ(View("cut").front(), "opens the file");
}

}  // namespace

// Request scopes: one snapshot for a request's reads, one transaction for
// its checks and the write they guard, and what Open and Close do to a
// scope that holds a transaction.
#include "store_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Names = std::list<std::string>;

// Lets a group of threads start together, so that their calls overlap.
class StartLine {
public:
    explicit StartLine(int count) : waiting_(count) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0)
            go_.notify_all();
        else
            go_.wait(lock, [this] { return waiting_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable go_;
    int waiting_;
};

// What list does with the library: enumerate, then read each name. Returns
// the names, or adds a failure when a read of an enumerated name fails.
Names listInScope(int* failedReads) {
    QARNCustomizedRuleScope scope;
    Names names;
    if (QARNCustomizedRuleEnum(names) < 0) {
        ++*failedReads;
        return {};
    }
    for (const std::string& name : names) {
        _CUSTOMIZED_RULE_tag rule;
        if (QARNCustomizedRuleGet(name, rule) < 0 || rule.name != name) ++*failedReads;
    }
    return names;
}

// Renames `from` to `to` and back, `times` times, each set as the host
// would run it.
void renameBackAndForth(const std::string& from, const std::string& to, int port, int times) {
    for (int i = 0; i < times; ++i) {
        const std::string& a = i % 2 ? to : from;
        const std::string& b = i % 2 ? from : to;
        QARNCustomizedRuleScope scope;
        QARNCustomizedRuleSet(a, makeRule(b, "tcp", port));
    }
}

TEST_F(StoreTest, ListInAScopeSeesTheRulesOfOneMoment) {
    const int kFixed = 20, kLists = 200, kChildRenames = 300;
    for (int i = 0; i < kFixed; ++i)
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule("f" + std::to_string(i), "udp", 100 + i)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "tcp", 1)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("p", "tcp", 2)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("d", "tcp", 3)), 0);

    // Another process renames p and q back and forth meanwhile.
    QARNCustomizedRuleStoreClose();  // the child must never use an inherited connection
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        if (QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error) < 0) _exit(2);
        renameBackAndForth("p", "q", 2, kChildRenames);
        _exit(0);
    }
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;

    // Threads of this one rename r and s, and delete and re-create d.
    std::atomic<bool> done{false};
    std::thread renamer([&] {
        for (int i = 0; i < 100000 && !done; i += 2) renameBackAndForth("r", "s", 1, 2);
    });
    std::thread recreator([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            QARNCustomizedRuleScope scope;
            if (i % 2 == 0)
                QARNCustomizedRuleDel("d");
            else if (QARNCustomizedRuleNameCheck("d") >= 0 &&
                     QARNCustomizedRulePortCheck("d", 3, "tcp") >= 0)
                QARNCustomizedRuleAdd(makeRule("d", "tcp", 3));
        }
    });

    int failedReads = 0, withD = 0;
    // A lambda, so that a failed assertion still stops the writers below.
    [&] {
        for (int i = 0; i < kLists; ++i) {
            Names names = listInScope(&failedReads);
            std::multiset<std::string> seen(names.begin(), names.end());
            SCOPED_TRACE("list " + std::to_string(i));
            for (int f = 0; f < kFixed; ++f) ASSERT_EQ(seen.count("f" + std::to_string(f)), 1u);
            ASSERT_EQ(seen.count("r") + seen.count("s"), 1u);
            ASSERT_EQ(seen.count("p") + seen.count("q"), 1u);
            ASSERT_LE(seen.count("d"), 1u);
            withD += static_cast<int>(seen.count("d"));
            ASSERT_EQ(names.size(), static_cast<size_t>(kFixed + 2) + seen.count("d"));
        }
    }();
    done = true;
    renamer.join();
    recreator.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failedReads, 0) << "a read of an enumerated name failed";
    EXPECT_GT(withD, 0) << "the re-created rule was never listed";
}

// Threads in scopes run create's steps (name check, port check, add) on a
// clash; the losers must be refused by a check, never fail at the add.
TEST_F(StoreTest, ChecksAndTheirWriteAreOneStepForRacingCreates) {
    struct Clash {
        const char* what;
        _CUSTOMIZED_RULE_tag (*record)(int round, int thread);
        bool nameRefused;  // which check must refuse the losers
    };
    const Clash kClashes[] = {
        {"one name",
         [](int round, int t) {
             return makeRule("n" + std::to_string(round), "tcp", 1000 + round * 100 + t);
         },
         true},
        {"one port",
         [](int round, int t) {
             return makeRule(
                 "p" + std::to_string(round) + "_" + std::to_string(t), "udp", 50 + round);
         },
         false},
    };
    const int kThreads = 8, kRounds = 10;
    for (const Clash& clash : kClashes) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(clash.what) + ", round " + std::to_string(round));
            std::atomic<int> wins{0}, nameRefusals{0}, portRefusals{0}, failedAdds{0};
            StartLine start(kThreads);
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    _CUSTOMIZED_RULE_tag rule = clash.record(round, t);
                    start.arriveAndWait();
                    QARNCustomizedRuleScope scope;
                    if (QARNCustomizedRuleNameCheck(rule.name) < 0)
                        ++nameRefusals;
                    else if (QARNCustomizedRulePortCheck(rule.name, rule.port, rule.protocol) < 0)
                        ++portRefusals;
                    else if (QARNCustomizedRuleAdd(rule) < 0)
                        ++failedAdds;
                    else
                        ++wins;
                });
            for (std::thread& th : threads) th.join();
            EXPECT_EQ(wins, 1);
            EXPECT_EQ(failedAdds, 0);
            EXPECT_EQ(clash.nameRefused ? nameRefusals : portRefusals, kThreads - 1);
        }
    }
}

// set reads the rule and writes every field back, the enabled flag too: a
// toggle acknowledged meanwhile must not be undone.
TEST_F(StoreTest, SetInAScopeNeverUndoesAConcurrentToggle) {
    const int kSetters = 4, kToggles = 200;
    // A port of the kernel's: as root its toggles run real engines.
    const int port = FreePort("tcp");
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("t", "tcp", port)), 0);
    std::atomic<bool> done{false};
    std::atomic<int> sets{0};
    std::vector<std::thread> setters;
    for (int i = 0; i < kSetters; ++i)
        setters.emplace_back([&, i] {
            for (int n = 0; n < 100000 && !done; ++n) {
                QARNCustomizedRuleScope scope;
                _CUSTOMIZED_RULE_tag rule;
                if (QARNCustomizedRulePortCheck("t", port, "tcp") < 0 ||
                    QARNCustomizedRuleGet("t", rule) < 0)
                    continue;
                rule.format = "setter " + std::to_string(i);
                if (QARNCustomizedRuleSet("t", rule) >= 0) ++sets;
            }
        });
    int undone = 0;
    for (int i = 0; i < kToggles; ++i) {
        bool on = i % 2 == 0;
        int toggled;
        {
            QARNCustomizedRuleScope scope;
            toggled = QARNCustomziedRuleControl(
                "t", on ? CUSTOMIZED_RULE_CMD_START : CUSTOMIZED_RULE_CMD_STOP);
        }
        EXPECT_GE(toggled, 0);
        if (toggled < 0) break;
        // Let the setters run between the toggle and its read-back.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        _CUSTOMIZED_RULE_tag rule;
        EXPECT_GE(QARNCustomizedRuleGet("t", rule), 0);
        undone += rule.enable != on;
    }
    done = true;
    for (std::thread& th : setters) th.join();
    EXPECT_EQ(undone, 0) << "of " << kToggles << " toggles, with " << sets << " sets";
    EXPECT_GT(sets, 0);
}

TEST_F(StoreTest, AScopeReadsOneSnapshotUntilItsOwnWrite) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    QARNCustomizedRuleScope scope;
    Names before;
    ASSERT_GE(QARNCustomizedRuleEnum(before), 0);

    // Another thread's commit stays out of the snapshot, nested scopes
    // included, until the scope writes.
    std::thread([] { EXPECT_GE(QARNCustomizedRuleAdd(makeRule("other", "tcp", 2)), 0); }).join();
    {
        QARNCustomizedRuleScope inner;
        _CUSTOMIZED_RULE_tag rule;
        EXPECT_LT(QARNCustomizedRuleGet("other", rule), 0);
    }
    EXPECT_EQ(storedNames(), Names({"a"}));

    // A write ends the snapshot; what follows sees the write and the other.
    ASSERT_GE(QARNCustomizedRuleNameCheck("mine"), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("mine", "udp", 3)), 0);
    EXPECT_EQ(storedNames(), Names({"a", "other", "mine"}));
    _CUSTOMIZED_RULE_tag rule;
    ASSERT_GE(QARNCustomizedRuleGet("mine", rule), 0);
    EXPECT_EQ(rule, makeRule("mine", "udp", 3));
    // Reads by name out of the enumeration's order are still answered.
    ASSERT_GE(QARNCustomizedRuleGet("a", rule), 0);
    EXPECT_EQ(rule, makeRule("a", "tcp", 1));
    EXPECT_LT(QARNCustomizedRuleGet("gone", rule), 0);
    ASSERT_GE(QARNCustomizedRuleGet("other", rule), 0);
    EXPECT_EQ(rule.name, "other");
}

// A check begins the write transaction; a scope that ends without the
// write must release it, so that the next writer does not wait.
TEST_F(StoreTest, AScopeEndingAfterItsChecksReleasesTheWriteLock) {
    for (int round = 0; round < 3; ++round) {
        {
            QARNCustomizedRuleScope scope;
            ASSERT_GE(QARNCustomizedRuleNameCheck("x" + std::to_string(round)), 0);
            ASSERT_GE(QARNCustomizedRulePortCheck("x", 9, "tcp"), 0);
        }
        auto begun = std::chrono::steady_clock::now();
        std::thread([round] {
            EXPECT_GE(
                QARNCustomizedRuleAdd(makeRule("y" + std::to_string(round), "tcp", 10 + round)), 0);
        }).join();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
    }
    EXPECT_EQ(storedNames(), Names({"y0", "y1", "y2"}));
}

// A scope holds the store while it has a transaction open: Close on
// another thread waits for it, and the scope's own calls meanwhile must not
// queue behind that waiting Close.
TEST_F(StoreTest, CloseWaitsForAnotherThreadsScopeWithoutDeadlock) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    for (bool writing : {false, true}) {
        SCOPED_TRACE(writing ? "write transaction" : "read transaction");
        // Set just before the call that ends the scope's transaction: the
        // write, which commits it, or End.
        std::atomic<bool> ending{false}, closedAfterEnding{false};
        std::thread closer;
        {
            QARNCustomizedRuleScope scope;
            _CUSTOMIZED_RULE_tag rule;
            ASSERT_GE(writing ? QARNCustomizedRuleNameCheck("b") : QARNCustomizedRuleGet("a", rule),
                      0);
            closer = std::thread([&] {
                QARNCustomizedRuleStoreClose();
                closedAfterEnding = ending.load();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_GE(QARNCustomizedRuleGet("a", rule), 0);
            EXPECT_GE(QARNCustomizedRuleShareCheck(), 0);
            ending = true;
            if (writing) {
                EXPECT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 2)), 0);
            }
        }
        closer.join();
        EXPECT_TRUE(closedAfterEnding);
        {
            // The store is closed: a scope's calls fail, and End is harmless.
            QARNCustomizedRuleScope scope;
            Names names;
            EXPECT_LT(QARNCustomizedRuleEnum(names), 0);
        }
        std::string error;
        ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
    }
    EXPECT_EQ(storedNames(), Names({"a", "b"}));
}

// Open inside a scope on the same thread ends the scope's transaction; the
// scope then reads the store now open.
TEST_F(StoreTest, OpenInsideAScopeMovesTheScopeToTheNewStore) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("first", "tcp", 1)), 0);
    std::string other = dir.file("other.db"), error;
    QARNCustomizedRuleScope scope;
    EXPECT_EQ(storedNames(), Names({"first"}));
    ASSERT_GE(QARNCustomizedRuleNameCheck("held"), 0);  // holds the write lock
    ASSERT_GE(QARNCustomizedRuleStoreOpen(other, sharePath(), &error), 0) << error;
    EXPECT_EQ(storedNames(), Names());
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
    // The first store's write lock went with the transaction.
    std::thread([] { EXPECT_GE(QARNCustomizedRuleAdd(makeRule("next", "tcp", 2)), 0); }).join();
    EXPECT_EQ(storedNames(), Names({"first", "next"}));
}

// A thread that ends inside a scope has its transaction ended for it: the
// gate and the write lock it held are released.
TEST_F(StoreTest, AThreadEndingInsideAScopeReleasesWhatItHeld) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    std::thread([] {
        QARNCustomizedRuleScopeBegin();
        EXPECT_GE(QARNCustomizedRuleNameCheck("b"), 0);
    }).join();
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 2)), 0);
    std::thread([] {
        QARNCustomizedRuleScopeBegin();
        EXPECT_EQ(storedNames(), Names({"a", "b"}));
    }).join();
    QARNCustomizedRuleStoreClose();  // would wait for ever for a gate left held
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
}

}  // namespace

// Opening, switching and losing the store; many threads and many processes.
#include "store_fixture.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace {

using Names = std::list<std::string>;

void writeFile(const std::string& path, const std::string& bytes, std::ios::openmode mode) {
    std::fstream f(path, mode | std::ios::binary | std::ios::out);
    f << bytes;
}

// Opens `db` (share: the fixture's) and expects a refusal naming the file.
void expectOpenRefused(const std::string& db, const std::string& share) {
    std::string error;
    EXPECT_LT(QARNCustomizedRuleStoreOpen(db, share, &error), 0);
    EXPECT_NE(error.find(db), std::string::npos) << error;
}

TEST_F(StoreTest, OpenRefusesAFileThatIsNotADatabase) {
    std::string junk = dir.file("junk.db");
    writeFile(junk, std::string(8192, 'x'), std::ios::trunc);
    expectOpenRefused(junk, sharePath());
}

TEST_F(StoreTest, OpenRefusesADatabaseWithADamagedPage) {
    const std::string pad(200, 'p');
    for (int i = 0; i < 200; ++i)
        ASSERT_GE(QARNCustomizedRuleAdd(
                      makeRule("r" + std::to_string(i), "tcp", 1 + i, false, false, pad)),
                  0);
    QARNCustomizedRuleStoreClose();  // last connection: the log is folded into the file

    std::fstream f(dbPath(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 4096);
    f << std::string(4096, '\xab');
    f.close();
    expectOpenRefused(dbPath(), sharePath());
}

TEST_F(StoreTest, OpenDoesNotCreateMissingFolders) {
    expectOpenRefused(dir.file("no/such/rules.db"), sharePath());
    struct stat st;
    EXPECT_NE(stat(dir.file("no").c_str(), &st), 0);
}

TEST_F(StoreTest, FailedOpenKeepsThePreviousStore) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("kept", "tcp", 1)), 0);
    writeFile(dir.file("junk.db"), std::string(8192, 'x'), std::ios::trunc);
    expectOpenRefused(dir.file("junk.db"), dir.file("elsewhere"));
    EXPECT_EQ(storedNames(), Names{"kept"});
    EXPECT_GE(QARNCustomizedRuleShareCheck(), 0);  // the old share too
}

TEST_F(StoreTest, ReopenSwitchesStores) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("in-a", "tcp", 1)), 0);
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dir.file("b.db"), sharePath(), &error), 0) << error;
    EXPECT_EQ(storedNames(), Names{});
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("in-b", "tcp", 1)), 0);
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
    EXPECT_EQ(storedNames(), Names{"in-a"});
}

// The store's file removed, or another store moved into its place, while
// the store is open: every write fails, in a request scope too; reads go on
// from the file that is open.
TEST_F(StoreTest, WritesFailOnceTheFileIsGoneOrReplaced) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "removed");
        const std::string db = dir.file(replace ? "replaced.db" : "removed.db");
        const std::string other = dir.file("other.db");
        std::string error;
        if (replace) {
            ASSERT_GE(QARNCustomizedRuleStoreOpen(other, sharePath(), &error), 0) << error;
            ASSERT_GE(QARNCustomizedRuleAdd(makeRule("other", "tcp", 9)), 0);
        }
        ASSERT_GE(QARNCustomizedRuleStoreOpen(db, sharePath(), &error), 0) << error;
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule("kept", "tcp", 1)), 0);
        ASSERT_GE(QARNCustomziedRuleControl("kept", CUSTOMIZED_RULE_CMD_STOP), 0);

        ASSERT_EQ(replace ? rename(other.c_str(), db.c_str()) : unlink(db.c_str()), 0);
        EXPECT_LT(QARNCustomizedRuleAdd(makeRule("added", "tcp", 2)), 0);
        EXPECT_LT(QARNCustomizedRuleSet("kept", makeRule("kept", "udp", 3)), 0);
        EXPECT_LT(QARNCustomziedRuleControl("kept", CUSTOMIZED_RULE_CMD_STOP), 0);
        EXPECT_LT(QARNCustomizedRuleDel("kept"), 0);
        {
            QARNCustomizedRuleScope scope;  // as a request runs a create
            EXPECT_GE(QARNCustomizedRuleNameCheck("added"), 0);
            EXPECT_LT(QARNCustomizedRuleAdd(makeRule("added", "tcp", 2)), 0);
        }
        // The writes did not reach the open file, which is still read.
        EXPECT_EQ(storedNames(), Names{"kept"});
        _CUSTOMIZED_RULE_tag rule;
        ASSERT_GE(QARNCustomizedRuleGet("kept", rule), 0);
        EXPECT_EQ(rule, makeRule("kept", "tcp", 1));
        // Another thread, whose connection would have to open the path
        // anew, reads nothing: not the file now there either.
        std::thread([] {
            std::list<std::string> names;
            EXPECT_LT(QARNCustomizedRuleEnum(names), 0);
        }).join();
    }
}

// A tmpfs mounted in a mount namespace of this process's own, so that a
// read-only or full file system can be shown without touching the host's.
class MountedStoreTest : public StoreTest {
protected:
    // Mounts a tmpfs with `options` at dir/mnt and opens the store in it.
    void openOnTmpfs(const std::string& options) {
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        static bool unshared = unshare(CLONE_NEWNS) == 0 &&
                               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!unshared || mount("tmpfs", mnt.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mounted_ = true;
        std::string error;
        ASSERT_GE(QARNCustomizedRuleStoreOpen(db, sharePath(), &error), 0) << error;
    }
    void TearDown() override {
        StoreTest::TearDown();
        if (mounted_) umount2(mnt.c_str(), MNT_DETACH);
    }
    bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    const std::string mnt = dir.file("mnt");
    const std::string db = mnt + "/rules.db";
    bool mounted_ = false;
};

TEST_F(MountedStoreTest, OpenRefusesAReadOnlyDatabase) {
    openOnTmpfs("size=1m");
    if (!ready()) return;
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "tcp", 1)), 0);
    QARNCustomizedRuleStoreClose();
    ASSERT_EQ(mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0)
        << std::strerror(errno);

    expectOpenRefused(db, sharePath());
}

TEST_F(MountedStoreTest, FullFileSystemFailsTheWriteAndKeepsTheRules) {
    openOnTmpfs("size=256k");
    if (!ready()) return;
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("before", "tcp", 1)), 0);

    {  // Take every free block.
        std::ofstream filler(mnt + "/filler", std::ios::binary);
        std::string block(4096, 'f');
        while (filler.write(block.data(), block.size()))
            ;
    }
    Names stored{"before"};
    int failures = 0;
    const std::string big(3000, 'b');
    for (int i = 0; i < 20; ++i) {
        std::string name = "full" + std::to_string(i);
        if (QARNCustomizedRuleAdd(makeRule(name, "tcp", 100 + i, false, false, big)) >= 0)
            stored.push_back(name);
        else
            ++failures;
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(QARNCustomizedRuleSet("before", makeRule("renamed", "udp", 9, true, true, big)), 0);
    EXPECT_EQ(storedNames(), stored);
    _CUSTOMIZED_RULE_tag got;
    ASSERT_GE(QARNCustomizedRuleGet("before", got), 0);
    EXPECT_EQ(got, makeRule("before", "tcp", 1));

    // With room again, writing works and everything survives a reopen.
    ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("after", "tcp", 2)), 0);
    stored.push_back("after");
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(db, sharePath(), &error), 0) << error;
    EXPECT_EQ(storedNames(), stored);
}

// SQLite quietly opens a file it may not write read-only; the store must
// refuse it instead of failing every later write. Root may write any file,
// so a child process gives up root first.
TEST_F(StoreTest, OpenRefusesADatabaseThisUserMayNotWrite) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "tcp", 1)), 0);
    QARNCustomizedRuleStoreClose();
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // -wal and -shm may be created
    ASSERT_EQ(chmod(dbPath().c_str(), 0444), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // A folder above the database this user cannot enter would refuse
        // the open for another reason than the one under test.
        if (access(dbPath().c_str(), R_OK) != 0) _exit(3);
        std::string error;
        int rc = QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error);
        _exit(rc < 0 && error.find(dbPath()) != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root here";
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "the database cannot be reached as another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the open was not refused with the file's name";
}

TEST_F(StoreTest, ManyThreadsAddAndReadAtOnce) {
    const int kThreads = 8, kEach = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kEach; ++i) {
                _CUSTOMIZED_RULE_tag r = makeRule("t" + std::to_string(t) + "_" + std::to_string(i),
                                                  t % 2 ? "udp" : "tcp",
                                                  1 + t * 100 + i);
                _CUSTOMIZED_RULE_tag got;
                Names names;
                if (QARNCustomizedRuleAdd(r) < 0 || QARNCustomizedRuleGet(r.name, got) < 0 ||
                    !(got == r) || QARNCustomizedRuleEnum(names) < 0)
                    ++failures;
            }
        });
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(storedNames().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(StoreTest, ThreadsRacingForOneNameLeaveOneWinner) {
    const int kThreads = 8, kNames = 30;
    std::atomic<int> wins[kNames] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wins] {
            for (int i = 0; i < kNames; ++i)
                if (QARNCustomizedRuleAdd(
                        makeRule("n" + std::to_string(i), "tcp", 1 + t * 100 + i)) >= 0)
                    ++wins[i];
        });
    for (std::thread& th : threads) th.join();
    for (int i = 0; i < kNames; ++i) EXPECT_EQ(wins[i], 1) << "n" << i;
    EXPECT_EQ(storedNames().size(), static_cast<size_t>(kNames));
}

// Threads open their connections lazily; they must reach the file opened,
// not whatever its relative name means after the process changed folder.
TEST_F(StoreTest, ThreadsFindARelativeStoreAfterAChangeOfFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string error;
    int opened = QARNCustomizedRuleStoreOpen("rel.db", sharePath(), &error);
    int moved = chdir(sharePath().c_str());
    int added = QARNCustomizedRuleAdd(makeRule("here", "tcp", 1));
    int got = -1;
    std::thread([&got] {
        _CUSTOMIZED_RULE_tag rule;
        got = QARNCustomizedRuleGet("here", rule);
    }).join();
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_GE(opened, 0) << error;
    ASSERT_EQ(moved, 0);
    ASSERT_GE(added, 0);
    EXPECT_GE(got, 0);
}

// Workers read and write while a switcher moves the library between store
// A, store B and no store. `phase` is odd while a switch is under way and
// even in between; a call that sees the same even phase before and after
// ran entirely while the store of that phase was in place, so its answer
// can be checked against it.
class SwitchingStoresTest : public StoreTest {
protected:
    enum Where { kClosed, kStoreA, kStoreB };
    struct Added {
        std::string name;
        int rc;
        int where;  // a Where if the phase was steady, -1 if not
    };

    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule("marker", "tcp", 65535, false, false, "a")), 0);
        openB();
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule("marker", "tcp", 65535, false, false, "b")), 0);
        QARNCustomizedRuleStoreClose();
    }
    std::string dbB() const { return dir.file("b.db"); }
    void openA() { ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), nullptr), 0); }
    // B's share folder does not exist, so the share check tells the stores apart too.
    void openB() { ASSERT_GE(QARNCustomizedRuleStoreOpen(dbB(), dir.file("none"), nullptr), 0); }

    // Moves through the states in `order`, `rounds` times over.
    void switcher(int rounds) {
        const Where order[] = {kStoreA, kStoreB, kClosed, kStoreB, kStoreA, kClosed};
        for (int r = 0; r < rounds; ++r)
            for (Where w : order) {
                phase.fetch_add(1);  // odd: switching
                if (w == kClosed)
                    QARNCustomizedRuleStoreClose();
                else
                    w == kStoreA ? openA() : openB();
                int seenBefore = seen[w].load();
                state.store(w);
                phase.fetch_add(1);  // even: steady
                // Stay until some call has run wholly in this state (a busy
                // machine can starve the workers for longer than a fixed
                // pause), within a bound.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                do std::this_thread::sleep_for(std::chrono::milliseconds(2));
                while (seen[w].load() == seenBefore && !wavesOver &&
                       std::chrono::steady_clock::now() < until);
            }
        done = true;
    }

    // One worker thread's calls; `id` makes its names and ports its own.
    void worker(int id, int calls, std::vector<Added>& added) {
        for (int i = 0; i < calls; ++i) {
            long before = phase.load();
            int where = state.load();
            _CUSTOMIZED_RULE_tag rule;
            const std::string name = "w" + std::to_string(id) + "_" + std::to_string(i);
            int rc;
            switch (i % 3) {
                case 0:
                    rc = QARNCustomizedRuleAdd(makeRule(name, "udp", 1 + id * calls + i));
                    break;
                case 1:
                    rc = QARNCustomizedRuleGet("marker", rule);
                    break;
                default:
                    rc = QARNCustomizedRuleShareCheck();
                    break;
            }
            bool steady = before % 2 == 0 && phase.load() == before;
            if (i % 3 == 0) added.push_back({name, rc, steady ? where : -1});
            if (!steady) continue;
            ++seen[where];
            if (where == kClosed)
                EXPECT_LT(rc, 0) << "call " << i % 3 << " succeeded with no store open";
            else if (i % 3 == 1)
                EXPECT_TRUE(rc >= 0 && rule.format == (where == kStoreA ? "a" : "b"))
                    << "marker read from the wrong store: rc " << rc << " " << rule;
            else if (i % 3 == 2)
                EXPECT_EQ(rc >= 0, where == kStoreA) << "share check of the wrong store";
            else
                EXPECT_GE(rc, 0) << "add failed in a steady store";
        }
    }

    std::atomic<long> phase{0};
    std::atomic<int> state{kClosed};
    std::atomic<bool> done{false};
    std::atomic<bool> wavesOver{false};  // no more workers will come
    std::atomic<int> seen[3] = {};
};

// Workers come and go in waves, so that threads also end (closing their
// connections) while the store is switched.
TEST_F(SwitchingStoresTest, CallsStayWithTheStoreOpenWhenTheyRun) {
    const int kWorkers = 6, kCalls = 150, kMaxWaves = 30;
    std::vector<std::vector<Added>> added(kWorkers * kMaxWaves);
    std::thread switching([this] { switcher(8); });
    for (int wave = 0; wave < kMaxWaves && !done; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kWorkers; ++t) {
            int id = wave * kWorkers + t;
            threads.emplace_back([this, id, &added] { worker(id, kCalls, added[id]); });
        }
        for (std::thread& th : threads) th.join();
    }
    wavesOver = true;
    switching.join();
    for (int w = 0; w < 3; ++w) EXPECT_GT(seen[w], 0) << "no call ran wholly in state " << w;

    openA();
    Names namesA = storedNames();
    openB();
    Names namesB = storedNames();
    std::set<std::string> inA(namesA.begin(), namesA.end()), inB(namesB.begin(), namesB.end());
    for (const std::vector<Added>& list : added)
        for (const Added& a : list) {
            bool a1 = inA.count(a.name) > 0, b1 = inB.count(a.name) > 0;
            if (a.rc < 0) {
                EXPECT_FALSE(a1 || b1) << a.name << " was refused yet stored";
            } else {
                EXPECT_EQ(a1 + b1, 1) << a.name << " was added once, stored " << a1 + b1;
            }
            if (a.rc >= 0 && a.where == kStoreA) {
                EXPECT_TRUE(a1) << a.name << " added to A, not found there";
            }
            if (a.rc >= 0 && a.where == kStoreB) {
                EXPECT_TRUE(b1) << a.name << " added to B, not found there";
            }
        }
}

// Two processes add one rule each at the same moment; `clash` makes the two
// records collide on their name or on their protocol and port.
struct Clash {
    const char* what;
    _CUSTOMIZED_RULE_tag (*record)(int round, int child);
};

const Clash kClashes[] = {
    {"same name",
     [](int round, int child) {
         return makeRule("race" + std::to_string(round), "tcp", 1000 + round * 2 + child);
     }},
    {"same protocol and port",
     [](int round, int child) {
         return makeRule(
             "race" + std::to_string(round) + "_" + std::to_string(child), "udp", 2000 + round);
     }},
};

// The child's side: its own connection, then the add on the parent's word.
[[noreturn]] void raceChild(const std::string& db, const std::string& share,
                            const _CUSTOMIZED_RULE_tag& rule, int ready, int go) {
    std::string error;
    if (QARNCustomizedRuleStoreOpen(db, share, &error) < 0) _exit(2);
    char c = 'r';
    if (write(ready, &c, 1) != 1) _exit(3);
    if (read(go, &c, 1) != 0)  // returns 0 when the parent closes its end
        _exit(3);
    _exit(QARNCustomizedRuleAdd(rule) >= 0 ? 0 : 1);
}

// Kept whole: the scenario in order.
// NOLINTNEXTLINE(readability-function-size)
TEST_F(StoreTest, TwoProcessesAddingAClashingRuleLeaveOneRule) {
    for (const Clash& clash : kClashes) {
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(std::string(clash.what) + ", round " + std::to_string(round));
            QARNCustomizedRuleStoreClose();  // a child must never use an inherited connection
            int ready[2], go[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(go), 0);
            pid_t pids[2];
            for (int child = 0; child < 2; ++child) {
                pids[child] = fork();
                ASSERT_GE(pids[child], 0);
                if (pids[child] == 0) {
                    close(ready[0]);
                    close(go[1]);
                    raceChild(dbPath(), sharePath(), clash.record(round, child), ready[1], go[0]);
                }
            }
            close(ready[1]);
            close(go[0]);
            char buf[2];
            EXPECT_EQ(read(ready[0], buf, 1) + read(ready[0], buf + 1, 1), 2);
            close(go[1]);  // both children start their add now
            close(ready[0]);

            int successes = 0;
            for (pid_t pid : pids) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                ASSERT_TRUE(WIFEXITED(status));
                int code = WEXITSTATUS(status);
                EXPECT_TRUE(code == 0 || code == 1) << "child exit " << code;
                successes += code == 0;
            }
            EXPECT_EQ(successes, 1);

            std::string error;
            ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
            int found = 0;
            for (int child = 0; child < 2; ++child) {
                _CUSTOMIZED_RULE_tag want = clash.record(round, child), got;
                found += QARNCustomizedRuleGet(want.name, got) >= 0 && got == want;
            }
            EXPECT_EQ(found, 1);
        }
    }
    EXPECT_EQ(storedNames().size(), 16u);
}

}  // namespace

// Bounded disk, with real engines and no host: each rule's message file
// rotated by its own engine at max_file_bytes, keep_files rotated files
// kept, the share's budget across rules, the runtime view across the
// rotation boundary, and the rotation program never led out of its files.
#include <qarn/custrule_settings.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child.h"
#include "engine_fixture.h"
#include "engines.h"

namespace {

constexpr int64_t kMax = 65536;
// The lines sent: "seq NNNNNN " and filler, about 120 bytes each.
constexpr std::size_t kLine = 120;

std::string Numbered(int n) {
    char head[32];
    std::snprintf(head, sizeof head, "seq %06d ", n);
    std::string line = head;
    return line + std::string(kLine - line.size(), 'x');
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class RetentionTest : public EngineTest {
protected:
    void TearDown() override {
        if (mounted_) {
            EXPECT_GE(QARNCustomizedRuleEngineShutdown(nullptr), 0);
            if (Shell("umount " + sharePath()) != 0) Shell("umount -l " + sharePath());
        }
        EngineTest::TearDown();
    }
    // The share as a small file system of its own, given to the engines;
    // false where this process may not mount.
    bool MountShare(const char* size) {
        mounted_ = Shell("mount -t tmpfs -o size=" + std::string(size) + " qarn-share " +
                         sharePath() + " 2>/dev/null") == 0;
        if (mounted_ && geteuid() == 0) qarntest::GiveToEngines(sharePath());
        return mounted_;
    }
    // Fills the share's file system with a file of root's.
    void FillShare() { Shell("dd if=/dev/zero of=" + sharePath() + "/filler bs=4k 2>/dev/null"); }
    std::string EngineLog(const std::string& name) const {
        return qarntest::ReadFile(dbPath() + ".run/rules/" + name + "/engine/engine.log");
    }
    bool mounted_ = false;

    // A running tcp rule with the given rotation settings.
    _CUSTOMIZED_RULE_tag Rotating(const std::string& name, int64_t maxBytes, int64_t keep) {
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "tcp");
        QARNSettingValues values{{"max_file_bytes", maxBytes}, {"keep_files", keep}};
        EXPECT_GE(QARNCustomizedRuleSettingsSet(name, values), 0);
        EXPECT_EQ(StatusOf(name).state, "running") << StatusOf(name).reason;
        return r;
    }
    // Sends lines numbered [from, to) over one connection (the engine keeps
    // the order of one connection, not that of several) and waits until the
    // newest shows in the current file or the one rotated last. `watch`:
    // meanwhile as a running host's watch does, open a held message file
    // again once there is room (on a full share this loop's own reads can
    // keep a rotated file's room taken at the moment the rotator needs it).
    void Flood(const _CUSTOMIZED_RULE_tag& r, int from, int to, bool watch = false) {
        std::vector<std::string> lines;
        for (int n = from; n < to; ++n) lines.push_back(Numbered(n));
        ASSERT_TRUE(SendSyslog("tcp", r.port, lines));
        const std::string last = Numbered(to - 1);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (qarntest::ReadFile(LogOf(r.name)).find(last) == std::string::npos &&
               qarntest::ReadFile(Rotated(r.name, 1)).find(last) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "line " << to - 1 << " never came; the engine's log:\n"
                << EngineLog(r.name) << "the share:\n"
                << (Shell("ls -ln --time-style=full-iso " + sharePath() + " > " +
                          dir.file("ls.txt")),
                    qarntest::ReadFile(dir.file("ls.txt")))
                << "the rule's state:\n"
                << qarntest::ReadFile(dbPath() + ".run/rules/" + r.name + "/state");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (watch) QARNCustomizedRuleEngineRevive(nullptr);
        }
    }
    // The numbers of the lines of `text`, failing on any line that is not
    // whole.
    static std::vector<int> Numbers(const std::string& text, const std::string& file) {
        static const std::regex whole("seq (\\d{6}) x+");
        std::vector<int> numbers;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, whole) || line.size() != kLine) {
                ADD_FAILURE() << file << ": torn line " << line.substr(0, 40);
                continue;
            }
            numbers.push_back(std::stoi(m[1]));
        }
        return numbers;
    }
    std::string Rotated(const std::string& name, int k) const {
        return LogOf(name) + "." + std::to_string(k);
    }
    // A rule whose file limit is more than a share of `size` can hold:
    // what is set aside for its file fits the share with room to spare, its
    // lines are written (not left waiting for room that never comes), and
    // its state says the file rotates at a smaller size.
    void WritesOnASmallShare(const char* size, long long shareBytes,
                             const QARNSettingValues& values) {
        if (!MountShare(size)) {
            GTEST_SKIP() << "needs the right to mount a file system";
        }
        _CUSTOMIZED_RULE_tag r = AddRunning("small", "tcp");
        if (!values.empty()) {
            ASSERT_GE(QARNCustomizedRuleSettingsSet("small", values), 0);
        }
        Flood(r, 0, 200);
        EXPECT_EQ(Numbers(qarntest::ReadFile(LogOf("small")), "small.log").size(), 200u);
        struct stat st;
        ASSERT_EQ(stat(LogOf("small").c_str(), &st), 0);
        EXPECT_LE(static_cast<long long>(st.st_blocks) * 512, shareBytes - (64 << 10))
            << "a margin";
        EXPECT_GT(static_cast<long long>(st.st_blocks) * 512, shareBytes / 2) << "set aside";
        const QARNRuleRuntime state = StatusOf("small");
        EXPECT_EQ(state.state, "running");
        EXPECT_NE(state.reason.find("has room for"), std::string::npos) << state.reason;
    }
};

TEST_F(RetentionTest, ASmallShareWithTheDefaultLimitsWritesLines) {
    WritesOnASmallShare("1m", 1 << 20, {});
}

// The largest max_file_bytes on a small share sets aside what the share
// has, not 2 GiB.
TEST_F(RetentionTest, TheLargestFileLimitSetsAsideOnlyWhatTheShareHas) {
    WritesOnASmallShare("8m", 8 << 20, {{"max_file_bytes", int64_t{2147483647}}});
}

// Far past max_file_bytes x (keep_files + 1): NAME.log and .1 .. .K only,
// each at most max_file_bytes and one message, the retained numbers
// contiguous up to the newest (none lost or torn at a boundary). The
// runtime view's size is theirs, and `messages` reads on across the
// boundary into the rotated files.
TEST_F(RetentionTest, RotatesAtTheSizeKeepingWholeContiguousLines) {
    const int64_t keep = 3;
    _CUSTOMIZED_RULE_tag r = Rotating("rot", kMax, keep);
    const int total = static_cast<int>(kMax * (keep + 1) * 2 / kLine);
    Flood(r, 0, total);

    std::vector<int> all;
    unsigned long long bytes = 0;
    for (int k = static_cast<int>(keep); k >= 0; --k) {
        std::string path = k == 0 ? LogOf("rot") : Rotated("rot", k);
        ASSERT_TRUE(Exists(path)) << path;
        std::string text = qarntest::ReadFile(path);
        bytes += text.size();
        EXPECT_LE(text.size(), static_cast<std::size_t>(kMax) + kLine + 1) << path;
        if (k > 0) {
            EXPECT_EQ(text.back(), '\n') << path;
        }
        for (int n : Numbers(text, path)) all.push_back(n);
    }
    EXPECT_FALSE(Exists(Rotated("rot", keep + 1)));
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), total - 1);
    for (std::size_t i = 1; i < all.size(); ++i)
        ASSERT_EQ(all[i], all[i - 1] + 1) << "a gap at the boundary after " << all[i - 1];
    EXPECT_GT(all.size(), static_cast<std::size_t>(kMax * keep / kLine));
    EXPECT_EQ(StatusOf("rot").fileBytes, bytes);

    // The current file holds about 550 lines: 1,000 reach into NAME.log.1.
    std::vector<std::string> lines;
    ASSERT_GE(QARNCustomizedRuleRuntimeMessages("rot", 1000, lines), 0);
    ASSERT_EQ(lines.size(), 1000u);
    std::string joined;
    for (const std::string& l : lines) joined += l + "\n";
    std::vector<int> newest = Numbers(joined, "messages");
    ASSERT_EQ(newest.size(), 1000u);
    EXPECT_EQ(newest.back(), total - 1);
    EXPECT_EQ(newest.front(), total - 1000);

    // A rename takes the file and its rotated ones along: the view and the
    // share's bytes follow the rule.
    _CUSTOMIZED_RULE_tag renamed = r;
    renamed.name = "rot2";
    ASSERT_GE(QARNCustomizedRuleSet("rot", renamed), 0);
    for (int k = 0; k <= keep; ++k) {
        EXPECT_FALSE(Exists(k == 0 ? LogOf("rot") : Rotated("rot", k))) << k;
        EXPECT_TRUE(Exists(k == 0 ? LogOf("rot2") : Rotated("rot2", k))) << k;
    }
    EXPECT_EQ(StatusOf("rot2").fileBytes, bytes);
    std::vector<std::string> moved;
    ASSERT_GE(QARNCustomizedRuleRuntimeMessages("rot2", 1000, moved), 0);
    EXPECT_EQ(moved, lines);
}

// keep_files 0: the full file goes and the engine writes on into a new one.
TEST_F(RetentionTest, KeepingNoneRemovesTheFullFile) {
    _CUSTOMIZED_RULE_tag r = Rotating("none", kMax, 0);
    Flood(r, 0, static_cast<int>(3 * kMax / kLine));
    EXPECT_FALSE(Exists(Rotated("none", 1)));
    EXPECT_LE(qarntest::ReadFile(LogOf("none")).size(), static_cast<std::size_t>(kMax) + kLine + 1);
}

// Three rules flooded under one budget, each alone within it but not the
// three together: the share's message files stay
// within it plus one file per rule, the oldest rotated files going first.
TEST_F(RetentionTest, TheShareBudgetHoldsAcrossRules) {
    const unsigned long long budget = 5 * kMax;
    QARNEngineSettings s;
    s.shareBudget = budget;
    Configure(s);
    std::vector<_CUSTOMIZED_RULE_tag> rules;
    for (const char* name : {"b1", "b2", "b3"}) rules.push_back(Rotating(name, kMax, 4));
    const int each = static_cast<int>(4 * kMax / kLine);
    for (int round = 0; round < 2; ++round)
        for (const _CUSTOMIZED_RULE_tag& r : rules) Flood(r, round * each, (round + 1) * each);
    unsigned long long total = 0;
    for (const QARNRuleRuntime& st : Status()) total += st.fileBytes;
    EXPECT_LE(total, budget + rules.size() * (kMax + kLine + 1));
    EXPECT_GT(total, budget / 2);
    // The newest of every rule is kept.
    for (const _CUSTOMIZED_RULE_tag& r : rules) {
        std::vector<std::string> lines;
        ASSERT_GE(QARNCustomizedRuleRuntimeMessages(r.name, 1, lines), 0);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Numbered(2 * each - 1));
    }
}

// What the engine user plants in the share under a rotated file's name (a
// link to a file elsewhere) is neither followed nor removed, and its
// target is untouched, through rotations and the budget's sweeps.
TEST_F(RetentionTest, RotationLeavesLinksAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as the engine user";
    _CUSTOMIZED_RULE_tag r = Rotating("planted", kMax, 3);
    // A budget below what the rule keeps, given after its sizes were stored
    // (a new one would have to fit it), reaches its engine at its restart.
    QARNEngineSettings s;
    s.shareBudget = 2 * kMax;
    Configure(s);
    ASSERT_GE(QARNCustomizedRuleEngineReconcile(nullptr), 0);
    ASSERT_EQ(StatusOf("planted").state, "running");
    ASSERT_NE(qarntest::ReadFile(dbPath() + ".run/rules/planted/engine.conf")
                  .find("qarn-rotate 3 131072 "),
              std::string::npos);
    const std::string target = dir.file("precious");
    { std::ofstream(target) << "keep me\n"; }
    ASSERT_EQ(Shell("runuser -u qarn-log -- ln -s " + target + " " + Rotated("planted", 2)), 0);
    Flood(r, 0, static_cast<int>(6 * kMax / kLine));
    struct stat st;
    ASSERT_EQ(lstat(Rotated("planted", 2).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(qarntest::ReadFile(target), "keep me\n");
    EXPECT_EQ(StatusOf("planted").state, "running");
}

// A share whose file system fills while a rule writes: the rule's file had
// its room set aside, and each rotation makes room for the next from the
// oldest rotated files, so the engine loses nothing at the disk (it writes
// on, the retained lines contiguous up to the newest) and the filler of
// another owner is left alone.
TEST_F(RetentionTest, AShareThatFillsWhileWritingLosesNothingAtTheDisk) {
    if (!MountShare("1m")) GTEST_SKIP() << "needs the right to mount a file system";
    _CUSTOMIZED_RULE_tag r = Rotating("filling", kMax, 2);
    FillShare();
    struct stat filler;
    ASSERT_EQ(stat((sharePath() + "/filler").c_str(), &filler), 0);
    const int total = static_cast<int>(5 * kMax / kLine);
    Flood(r, 0, total, true);
    std::vector<int> all;
    for (int k = 2; k >= 0; --k) {
        std::string path = k == 0 ? LogOf("filling") : Rotated("filling", k);
        for (int n : Numbers(qarntest::ReadFile(path), path)) all.push_back(n);
    }
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), total - 1);
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
    EXPECT_EQ(EngineLog("filling").find("No space left"), std::string::npos)
        << EngineLog("filling");
    struct stat after;
    ASSERT_EQ(stat((sharePath() + "/filler").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, filler.st_size);
}

// A rule started on a full share has no room for its file: the file is
// held, the messages wait (counted, the reason says the share is full),
// and once room is made the host's watch opens the file again and every
// message is written, in order, with no restart of the engine.
TEST_F(RetentionTest, MessagesWaitOnAFullShareAndAreWrittenOnceThereIsRoom) {
    if (!MountShare("1m")) GTEST_SKIP() << "needs the right to mount a file system";
    FillShare();
    _CUSTOMIZED_RULE_tag r = Rotating("waits", kMax, 1);
    const int pid = StatusOf("waits").pid;
    std::vector<std::string> lines;
    for (int n = 0; n < 300; ++n) lines.push_back(Numbered(n));
    ASSERT_TRUE(SendSyslog("tcp", r.port, lines));
    QARNRuleRuntime st;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st = StatusOf("waits");
    } while (st.waiting < 300 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(st.waiting, 300u);
    EXPECT_NE(st.reason.find("is full"), std::string::npos) << st.reason;
    EXPECT_EQ(qarntest::ReadFile(LogOf("waits")), "");

    ASSERT_EQ(unlink((sharePath() + "/filler").c_str()), 0);
    std::vector<int> written;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (written.size() < 300 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_GE(QARNCustomizedRuleEngineRevive(nullptr), 0);  // what serve does every 2 s
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        written = Numbers(qarntest::ReadFile(LogOf("waits")), "waits.log");
    }
    ASSERT_EQ(written.size(), 300u);
    for (int n = 0; n < 300; ++n) EXPECT_EQ(written[n], n);
    EXPECT_EQ(StatusOf("waits").pid, pid);
}

}  // namespace

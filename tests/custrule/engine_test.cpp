// The rule library running real log engines: start, stop, messages, formats,
// failures that must change nothing, TLS and reconciling, through the built
// libqarn_custrule, on loopback with ports the kernel hands out.
#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_runtime.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "engine_fixture.h"
#include "engine_support.h"
#include "store_fixture.h"

namespace {

TEST_F(EngineTest, EachMessageBecomesOneFormattedLineOverTcpAndUdp) {
    const std::string format = "%app%|%severity%|%facility%|%host%|%fromip%|%rule%|%msg%";
    for (const char* protocol : {"tcp", "udp"}) {
        SCOPED_TRACE(protocol);
        std::string name = std::string("r-") + protocol;
        _CUSTOMIZED_RULE_tag r = AddRunning(name, protocol, format);
        QARNRuleRuntime st = StatusOf(name);
        EXPECT_GT(st.pid, 0);
        EXPECT_GT(st.since, 0);
        EXPECT_EQ(st.port, r.port);
        EXPECT_TRUE(PortInUse(protocol, r.port));

        ASSERT_TRUE(SendSyslog(protocol, r.port, {"first message", "second one"}, "webapp", 11));
        std::vector<std::string> lines = WaitForLines(LogOf(name), 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "webapp|err|user|testhost|127.0.0.1|" + name + "|first message");
        EXPECT_EQ(lines[1], "webapp|err|user|testhost|127.0.0.1|" + name + "|second one");
    }
    // The counters come from the engine's statistics, written once a second.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    QARNRuleRuntime st;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st = StatusOf("r-udp");
    } while (st.received < 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(st.received, 2u);
    EXPECT_EQ(st.failed, 0u);
    EXPECT_GT(st.lastReceived, 0);

    std::vector<std::string> lines;
    ASSERT_GE(QARNCustomizedRuleRuntimeMessages("r-tcp", 1, lines), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "webapp|err|user|testhost|127.0.0.1|r-tcp|second one");
    EXPECT_LT(QARNCustomizedRuleRuntimeMessages("nosuch", 5, lines), 0);
}

TEST_F(EngineTest, PresetsWriteTheStandardLines) {
    struct Case {
        const char* format;
        const char* expected_start;  // after the rendering of the time
    } cases[] = {{"", "Dec 23 20:00:00 testhost tester: hello"},
                 {"RFC3164", "Dec 23 20:00:00 testhost tester: hello"},
                 {"RFC5424", "<13>1 "}};
    int i = 0;
    for (const Case& c : cases) {
        std::string name = "preset" + std::to_string(i++);
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "udp", c.format);
        ASSERT_TRUE(SendSyslog("udp", r.port, {"hello"}));
        std::vector<std::string> lines = WaitForLines(LogOf(name), 1);
        ASSERT_EQ(lines.size(), 1u) << c.format;
        EXPECT_EQ(lines[0].rfind(c.expected_start, 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("hello"), std::string::npos) << lines[0];
    }
}

// Hostile formats pass the engine's own config check and come out as their
// literal text: no format can reach engine syntax.
TEST_F(EngineTest, EveryFormatComesOutAsItsLiteralText) {
    // What an injected action would create: a path of this run's own.
    const std::string marker = "/tmp/qarn-injected-" + std::to_string(getpid());
    const std::string inject =
        R"(") action(type="omprog" binary="/bin/touch )" + marker + R"(") constant(value=")";
    unlink(marker.c_str());
    struct Case {
        std::string format, expected;
    } cases[] = {
        {R"(a\b\\c\\\d)", R"(a\b\\c\\\d)"},
        {R"(q"uo"te ")", R"(q"uo"te ")"},
        {R"(\x41\101\n\t\)", R"(\x41\101\n\t\)"},
        {inject, inject},
        {"$x ${y} `id` #c ;d 'e' {f} }", "$x ${y} `id` #c ;d 'e' {f} }"},
        {"%%msg%% 100%% %nosuch% %$!all-json% %msg:::sp%",
         "%msg% 100% %nosuch% %$!all-json% %msg:::sp%"},
        {"lone % and %msg", "lone % and %msg"},
        {"%x%msg%",
         "%x"
         "M"},
        {std::string("ctl\x01\x1b[31m\x7f end"), std::string("ctl\x01\x1b[31m\x7f end")},
        {"utf8 \xc3\xa9\xe2\x82\xac", "utf8 \xc3\xa9\xe2\x82\xac"},
        {std::string("nul\0dropped", 11), "nuldropped"},
        {"[%msg%] of %rule%", "[M] of fmt11"},
    };
    std::string engine = "rsyslogd";
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.format);
        std::string name = "fmt" + std::to_string(i);
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "udp", c.format);
        EXPECT_EQ(Shell("rsyslogd -N1 -f " + ConfOf(name) + " >/dev/null 2>&1"), 0);
        ASSERT_TRUE(SendSyslog("udp", r.port, {"M"}));
        std::vector<std::string> lines = WaitForLines(LogOf(name), 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.expected);
        ASSERT_GE(QARNCustomizedRuleDel(name), 0);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a format ran an action";
}

TEST_F(EngineTest, DisableClosesThePortEnableOpensItRenameAndDeleteFollow) {
    _CUSTOMIZED_RULE_tag r = AddRunning("web", "tcp");
    ASSERT_GE(QARNCustomziedRuleControl("web", CUSTOMIZED_RULE_CMD_STOP), 0);
    EXPECT_FALSE(PortInUse("tcp", r.port));
    EXPECT_EQ(StatusOf("web").state, "stopped");
    EXPECT_EQ(StatusOf("web").pid, 0);
    _CUSTOMIZED_RULE_tag got;
    ASSERT_TRUE(Stored("web", got));
    EXPECT_FALSE(got.enable);

    ASSERT_GE(QARNCustomziedRuleControl("web", CUSTOMIZED_RULE_CMD_START), 0);
    EXPECT_TRUE(PortInUse("tcp", r.port));
    int pid = StatusOf("web").pid;
    // Starting a running rule leaves its engine as it is.
    ASSERT_GE(QARNCustomziedRuleControl("web", CUSTOMIZED_RULE_CMD_START), 0);
    EXPECT_EQ(StatusOf("web").pid, pid);
    ASSERT_TRUE(SendSyslog("tcp", r.port, {"before rename"}));
    ASSERT_EQ(WaitForLines(LogOf("web"), 1).size(), 1u);

    // A rename restarts the listener under the new name; its file goes with it.
    _CUSTOMIZED_RULE_tag renamed = r;
    renamed.name = "site";
    renamed.port = FreePort("tcp");
    ASSERT_GE(QARNCustomizedRuleSet("web", renamed), 0);
    EXPECT_FALSE(PortInUse("tcp", r.port));
    EXPECT_EQ(StatusOf("site").state, "running");
    ASSERT_TRUE(SendSyslog("tcp", renamed.port, {"after rename"}));
    EXPECT_EQ(WaitForLines(LogOf("site"), 2),
              (std::vector<std::string>{"before rename", "after rename"}));
    EXPECT_NE(access(LogOf("web").c_str(), F_OK), 0);

    ASSERT_GE(QARNCustomizedRuleDel("site"), 0);
    EXPECT_FALSE(PortInUse("tcp", renamed.port));
    EXPECT_NE(access((dbPath() + ".run/rules/site").c_str(), F_OK), 0);
}

// A port another program holds is refused by the port check, and a start
// on it fails without changing anything stored.
TEST_F(EngineTest, APortHeldByAnotherProgramIsRefused) {
    for (const char* protocol : {"tcp", "udp"}) {
        SCOPED_TRACE(protocol);
        bool tcp = std::string(protocol) == "tcp";
        int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        int one = 1;
        // Even with SO_REUSEADDR the engine's udp socket would only share.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (tcp) listen(fd, 1);
        int port = ntohs(a.sin_port);

        std::string name = std::string("held-") + protocol;
        EXPECT_LT(QARNCustomizedRulePortCheck(name, port, protocol), 0);
        EXPECT_LT(QARNCustomizedRuleAdd(makeRule(name, protocol, port, false, true)), 0);
        _CUSTOMIZED_RULE_tag got;
        EXPECT_FALSE(Stored(name, got));

        ASSERT_GE(QARNCustomizedRuleAdd(makeRule(name, protocol, port)), 0);
        EXPECT_LT(QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_START), 0);
        ASSERT_TRUE(Stored(name, got));
        EXPECT_FALSE(got.enable);
        QARNRuleRuntime st = StatusOf(name);
        EXPECT_EQ(st.state, "failed");
        EXPECT_NE(st.reason.find("Address already in use"), std::string::npos) << st.reason;
        close(fd);
    }
    // The running rule's own port passes its own check, not another's.
    _CUSTOMIZED_RULE_tag r = AddRunning("own", "tcp");
    EXPECT_GE(QARNCustomizedRulePortCheck("own", r.port, "tcp"), 0);
    EXPECT_LT(QARNCustomizedRulePortCheck("other", r.port, "tcp"), 0);
}

TEST_F(EngineTest, FailedStartsChangeNothingStored) {
    // ssl over udp cannot start.
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("dtls", "udp", FreePort("udp"), true)), 0);
    EXPECT_LT(QARNCustomziedRuleControl("dtls", CUSTOMIZED_RULE_CMD_START), 0);
    EXPECT_NE(StatusOf("dtls").reason.find("udp"), std::string::npos);
    EXPECT_LT(QARNCustomizedRuleAdd(makeRule("dtls2", "udp", FreePort("udp"), true, true)), 0);
    _CUSTOMIZED_RULE_tag got;
    EXPECT_FALSE(Stored("dtls2", got));

    // A set whose new port is taken keeps the old listener and record.
    _CUSTOMIZED_RULE_tag r = AddRunning("keep", "udp", "%msg%");
    int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len);
    _CUSTOMIZED_RULE_tag moved = r;
    moved.port = ntohs(a.sin_port);
    moved.format = "changed %msg%";
    EXPECT_LT(QARNCustomizedRuleSet("keep", moved), 0);
    close(blocker);
    ASSERT_TRUE(Stored("keep", got));
    EXPECT_EQ(got, r);
    EXPECT_EQ(StatusOf("keep").state, "running");
    ASSERT_TRUE(SendSyslog("udp", r.port, {"still here"}));
    EXPECT_EQ(WaitForLines(LogOf("keep"), 1), std::vector<std::string>{"still here"});
}

TEST_F(EngineTest, WithoutTheEngineStartFailsAndTheRestWorks) {
    QARNEngineSettings s;
    s.enginePath = dir.file("no-such-rsyslogd");
    Configure(s);
    EXPECT_LT(QARNCustomizedRuleAdd(makeRule("on", "tcp", FreePort("tcp"), false, true)), 0);
    _CUSTOMIZED_RULE_tag got;
    EXPECT_FALSE(Stored("on", got));
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("off", "tcp", FreePort("tcp"))), 0);
    EXPECT_LT(QARNCustomziedRuleControl("off", CUSTOMIZED_RULE_CMD_START), 0);
    ASSERT_TRUE(Stored("off", got));
    EXPECT_FALSE(got.enable);
    EXPECT_EQ(StatusOf("off").state, "failed");
    EXPECT_EQ(StatusOf("off").reason, "rsyslogd not found");
    EXPECT_EQ(storedNames(), std::list<std::string>{"off"});
}

// Toggling one rule never disturbs another's stream: nothing shared.
TEST_F(EngineTest, TogglingOneRuleLosesNothingOfAnother) {
    _CUSTOMIZED_RULE_tag steady = AddRunning("steady", "tcp");
    _CUSTOMIZED_RULE_tag steadyUdp = AddRunning("steady-udp", "udp");
    AddRunning("toggled", "udp");
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; i < 10 && !done; ++i) {
            EXPECT_GE(QARNCustomziedRuleControl("toggled", CUSTOMIZED_RULE_CMD_STOP), 0);
            EXPECT_GE(QARNCustomziedRuleControl("toggled", CUSTOMIZED_RULE_CMD_START), 0);
        }
    });
    const int kMessages = 1000;
    std::vector<std::string> batch;
    for (int i = 0; i < kMessages; ++i) batch.push_back("m" + std::to_string(i));
    int sent = 0;
    for (int i = 0; i < kMessages; i += 50, sent += 50) {
        std::vector<std::string> part(batch.begin() + i, batch.begin() + i + 50);
        ASSERT_TRUE(SendSyslog("tcp", steady.port, part));
        for (const std::string& m : part) ASSERT_TRUE(SendSyslog("udp", steadyUdp.port, {m}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    toggler.join();
    EXPECT_EQ(WaitForLines(LogOf("steady"), kMessages), batch);
    EXPECT_EQ(WaitForLines(LogOf("steady-udp"), kMessages), batch);
    EXPECT_EQ(StatusOf("toggled").state, "running");
}

TEST_F(EngineTest, AKilledEngineIsFailedUntilReviveOrReconcileStartsIt) {
    _CUSTOMIZED_RULE_tag r = AddRunning("victim", "udp");
    AddRunning("bystander", "tcp");
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("idle", "tcp", FreePort("tcp"))), 0);
    int pid = StatusOf("victim").pid;
    int bystander = StatusOf("bystander").pid;
    ASSERT_EQ(qarntest::Kill(pid, SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (StatusOf("victim").state == "running" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(StatusOf("victim").state, "failed");
    EXPECT_NE(StatusOf("victim").reason.find("no longer running"), std::string::npos);

    // Revive starts it again from its config, and only it.
    std::vector<std::string> problems;
    ASSERT_GE(QARNCustomizedRuleEngineRevive(&problems), 0)
        << (problems.empty() ? "" : problems.front());
    EXPECT_EQ(StatusOf("victim").state, "running");
    EXPECT_EQ(StatusOf("idle").state, "stopped");
    EXPECT_EQ(StatusOf("bystander").pid, bystander);
    pid = StatusOf("victim").pid;
    ASSERT_EQ(qarntest::Kill(pid, SIGKILL), 0);

    // So does reconcile, which goes by the stored rules.
    ASSERT_GE(QARNCustomizedRuleEngineReconcile(&problems), 0)
        << (problems.empty() ? "" : problems.front());
    EXPECT_EQ(StatusOf("victim").state, "running") << StatusOf("victim").reason;
    EXPECT_NE(StatusOf("victim").pid, pid);
    EXPECT_EQ(StatusOf("bystander").pid, bystander) << "a running engine is adopted";
    EXPECT_EQ(StatusOf("idle").state, "stopped");
    ASSERT_TRUE(SendSyslog("udp", r.port, {"back"}));
    EXPECT_EQ(WaitForLines(LogOf("victim"), 1), std::vector<std::string>{"back"});

    // Shutdown stops everything and keeps the flags for the next reconcile.
    ASSERT_GE(QARNCustomizedRuleEngineShutdown(&problems), 0);
    EXPECT_FALSE(PortInUse("udp", r.port));
    _CUSTOMIZED_RULE_tag got;
    ASSERT_TRUE(Stored("victim", got));
    EXPECT_TRUE(got.enable);
    EXPECT_EQ(StatusOf("victim").state, "stopped");
}

// A runtime tree the library once wrote its statistics trimmer into (a
// script): the next reconcile takes it away, and the engines it starts run
// the trimmer installed beside the rotator.
TEST_F(EngineTest, AnOlderTreesTrimmerScriptGoesAtReconcile) {
    AddRunning("trimmed", "udp");
    const std::string old = dbPath() + ".run/trim-stats";
    std::ofstream(old) << "#!/bin/sh\ntail -n 16 \"$1\" > \"$1.tmp\" && mv -f \"$1.tmp\" \"$1\"\n";
    ASSERT_EQ(chmod(old.c_str(), 0755), 0);
    std::vector<std::string> problems;
    ASSERT_GE(QARNCustomizedRuleEngineReconcile(&problems), 0)
        << (problems.empty() ? "" : problems.front());
    EXPECT_NE(access(old.c_str(), F_OK), 0) << old << " is still there";
    EXPECT_EQ(StatusOf("trimmed").state, "running");
    const std::string conf = qarntest::ReadFile(ConfOf("trimmed"));
    EXPECT_NE(
        conf.find("/qarn/qarn-trim-stats " + dbPath() + ".run/rules/trimmed/engine/stats.json"),
        std::string::npos)
        << conf;
}

// An engine that died while another program took its IPv4 port is not
// started on IPv6 alone: the restart test-binds like enable and marks the
// rule failed with the reason, for tcp and udp.
TEST_F(EngineTest, ARestartWhileAnotherProgramHoldsTheIpv4PortFails) {
    for (const char* protocol : {"tcp", "udp"}) {
        SCOPED_TRACE(protocol);
        const bool tcp = std::string(protocol) == "tcp";
        const std::string name = std::string("revived-") + protocol;
        _CUSTOMIZED_RULE_tag r = AddRunning(name, protocol);
        ASSERT_EQ(qarntest::Kill(StatusOf(name).pid, SIGKILL), 0);
        // Dead once its last thread has ended: only then is it revived.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (StatusOf(name).state == "running" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(StatusOf(name).state, "failed");
        const int holder = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(r.port));
        // The dying engine may hold the port a moment longer.
        bool bound = false;
        for (int i = 0; i < 300 && !bound; ++i) {
            bound = bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(bound);
        if (tcp) {
            ASSERT_EQ(listen(holder, 1), 0);
        }

        std::vector<std::string> problems;
        EXPECT_LT(QARNCustomizedRuleEngineRevive(&problems), 0);
        QARNRuleRuntime st = StatusOf(name);
        EXPECT_EQ(st.state, "failed");
        EXPECT_EQ(st.pid, 0);
        EXPECT_NE(st.reason.find("port " + std::to_string(r.port)), std::string::npos) << st.reason;
        EXPECT_NE(st.reason.find("in use"), std::string::npos) << st.reason;
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find(st.reason), std::string::npos) << problems[0];
        close(holder);
        // Once the port is free again, enable starts it on every address.
        ASSERT_GE(QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_START), 0);
        EXPECT_EQ(StatusOf(name).state, "running");
        ASSERT_TRUE(SendSyslog(protocol, r.port, {"back"}));
        EXPECT_EQ(WaitForLines(LogOf(name), 1), std::vector<std::string>{"back"});
    }
}

}  // namespace

namespace {

// A port below 1024 that nothing holds (the kernel hands out only high ones).
int FreePrivilegedPort(const std::string& protocol) {
    for (int port = 700; port < 1000; ++port)
        if (!PortInUse(protocol, port)) return port;
    return -1;
}

// As root, engines bind their port and then drop to the engine user; the
// share check asks whether that user can write the share folder.
TEST_F(EngineTest, AsRootEnginesDropToTheEngineUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    QARNEngineSettings s;
    s.engineUser = "nobody";
    Configure(s);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(sharePath().c_str(), 0755), 0);
    EXPECT_LT(QARNCustomizedRuleShareCheck(), 0) << "nobody cannot write a 0755 root folder";
    ASSERT_EQ(chown(sharePath().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_GE(QARNCustomizedRuleShareCheck(), 0);

    int port = FreePrivilegedPort("udp");
    ASSERT_GT(port, 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("low", "udp", port, false, true)), 0)
        << StatusOf("low").reason;
    // Ready once it listens; it drops to its user a moment later.
    const std::string want = "\t" + std::to_string(nobody->pw_uid) + "\t";
    std::string uid;
    for (int i = 0; i < 300 && uid.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream status("/proc/" + std::to_string(StatusOf("low").pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Uid:", 0) == 0) uid = line;
    }
    EXPECT_NE(uid.find(want), std::string::npos) << uid;
    ASSERT_TRUE(SendSyslog("udp", port, {"privileged port"}));
    EXPECT_EQ(WaitForLines(LogOf("low"), 1), std::vector<std::string>{"privileged port"});
}

}  // namespace

namespace {

// A store and share named relative to the current folder (as scripts/run
// names them) still run: the engine itself runs from "/".
TEST_F(EngineTest, RelativeStoreAndSharePathsWork) {
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string error;
    int opened = QARNCustomizedRuleStoreOpen("rules.db", "share", &error);
    int port = FreePort("udp");
    int added = QARNCustomizedRuleAdd(makeRule("rel", "udp", port, false, true));
    ASSERT_EQ(chdir(here), 0);
    ASSERT_GE(opened, 0) << error;
    ASSERT_GE(added, 0) << StatusOf("rel").reason;
    ASSERT_TRUE(SendSyslog("udp", port, {"relative"}));
    EXPECT_EQ(WaitForLines(LogOf("rel"), 1), std::vector<std::string>{"relative"});
}

}  // namespace

namespace {

// Log rotation: after the file is moved away, SIGHUP makes the engine open
// a new one under the rule's name.
TEST_F(EngineTest, SighupReopensTheMessageFileAfterRotation) {
    _CUSTOMIZED_RULE_tag r = AddRunning("rotated", "udp");
    ASSERT_TRUE(SendSyslog("udp", r.port, {"before"}));
    ASSERT_EQ(WaitForLines(LogOf("rotated"), 1).size(), 1u);
    ASSERT_EQ(rename(LogOf("rotated").c_str(), (LogOf("rotated") + ".1").c_str()), 0);
    ASSERT_EQ(qarntest::Kill(StatusOf("rotated").pid, SIGHUP), 0);
    // The HUP is handled asynchronously: send until the new file appears.
    std::vector<std::string> lines = SendUntilWritten(r.port, LogOf("rotated"), "after");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "after");
    EXPECT_EQ(WaitForLines(LogOf("rotated") + ".1", 1)[0], "before");
    EXPECT_EQ(StatusOf("rotated").state, "running");
}

}  // namespace

namespace {

// A change that cannot start is refused before the running listener is
// touched: the engine goes on with its pid, and the state says why.
TEST_F(EngineTest, AChangeThatCannotStartLeavesTheListenerRunning) {
    _CUSTOMIZED_RULE_tag r = AddRunning("steady", "udp");
    const int pid = StatusOf("steady").pid;
    const int held = FreePort("tcp");
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(held));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    struct Change {
        const char* what;
        _CUSTOMIZED_RULE_tag rule;
        const char* why;
    } changes[] = {
        {"ssl over udp", makeRule("steady", "udp", r.port, true, true), "ssl works over tcp only"},
        {"a port another program holds", makeRule("steady", "tcp", held, false, true), "bind"},
        {"a rename onto a held port", makeRule("renamed", "tcp", held, false, true), "bind"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(QARNCustomizedRuleSet("steady", c.rule), 0);
        QARNRuleRuntime s = StatusOf("steady");
        EXPECT_EQ(s.state, "running");
        EXPECT_EQ(s.pid, pid) << "the listener was restarted";
        EXPECT_NE(s.reason.find(c.why), std::string::npos) << s.reason;
    }
    close(holder);
    ASSERT_TRUE(SendSyslog("udp", r.port, {"still here"}));
    EXPECT_EQ(WaitForLines(LogOf("steady"), 1), std::vector<std::string>{"still here"});
    // The next change that starts clears the notice.
    ASSERT_GE(QARNCustomizedRuleSet("steady", makeRule("steady", "udp", r.port, false, true, "x")),
              0);
    EXPECT_EQ(StatusOf("steady").reason, "");
}

// A rule created under a name that had a message file starts a fresh one;
// the old lines are kept aside, and a create that fails puts them back.
TEST_F(EngineTest, ANewRuleStartsAFreshMessageFile) {
    std::ofstream(LogOf("reused")) << "an old rule's line\n";
    _CUSTOMIZED_RULE_tag taken = makeRule("other", "udp", FreePort("udp"));
    ASSERT_GE(QARNCustomizedRuleAdd(taken), 0);
    // A create that fails (the port is another rule's) leaves the file.
    _CUSTOMIZED_RULE_tag clash = makeRule("reused", "udp", taken.port);
    EXPECT_LT(QARNCustomizedRuleAdd(clash), 0);
    EXPECT_EQ(WaitForLines(LogOf("reused"), 1, 0), std::vector<std::string>{"an old rule's line"});

    _CUSTOMIZED_RULE_tag r = AddRunning("reused", "udp");
    ASSERT_TRUE(SendSyslog("udp", r.port, {"new"}));
    EXPECT_EQ(WaitForLines(LogOf("reused"), 1), std::vector<std::string>{"new"});
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(sharePath()))
        if (e.path().filename().string().rfind("reused.log.old-", 0) == 0) {
            ++aside;
            EXPECT_EQ(qarntest::ReadFile(e.path()), "an old rule's line\n");
        }
    EXPECT_EQ(aside, 1);
}

}  // namespace

namespace {

// Datagrams the kernel drops because the engine's socket buffer is full are
// counted: here the engine is held still (SIGSTOP) while a flood arrives.
TEST_F(EngineTest, UdpDatagramsDroppedByTheKernelAreCounted) {
    _CUSTOMIZED_RULE_tag r = AddRunning("flooded", "udp");
    const int pid = StatusOf("flooded").pid;
    EXPECT_EQ(StatusOf("flooded").dropped, 0u);
    ASSERT_EQ(qarntest::Kill(pid, SIGSTOP), 0);
    std::vector<std::string> flood(20000, std::string(200, 'x'));
    ASSERT_TRUE(SendSyslog("udp", r.port, flood));
    ASSERT_EQ(qarntest::Kill(pid, SIGCONT), 0);
    const unsigned long long dropped = StatusOf("flooded").dropped;
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, flood.size());
}

}  // namespace

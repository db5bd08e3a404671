// The privilege boundary between the library (root here) and its engines'
// user, tried the way a local attacker would: every attack step runs as
// the engine user (runuser), and what must hold is checked from root: no
// file outside the share and the store is written, truncated, chowned or
// read, every engine is reached, and nothing on disk can wedge a call.
#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_runtime.h>
#include <qarn/custrule_settings.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "child.h"
#include "engine_fixture.h"
#include "engine_support.h"
#include "engines.h"
#include "free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

class Boundary : public EngineTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: the attacks cross from the engine user";
        EngineTest::SetUp();
        passwd* pw = getpwnam(qarntest::kEngineUser);
        ASSERT_NE(pw, nullptr);
        engineUid = pw->pw_uid;
    }
    std::string RuleDir(const std::string& name) const { return dbPath() + ".run/rules/" + name; }
    // Runs `script` with sh as the engine user; its exit status.
    static int AsEngineUser(const std::string& script) {
        qarntest::ChildRun run = qarntest::RunChild(
            {"runuser", "-u", qarntest::kEngineUser, "--", "sh", "-c", script}, 20);
        return run.status;
    }
    // A root-only file outside the share and the store, with its state.
    struct Victim {
        std::string path;
        struct stat before {};
    };
    Victim MakeVictim(const std::string& name, const std::string& content) const {
        Victim v;
        v.path = dir.file(name);
        std::ofstream(v.path) << content;
        chmod(v.path.c_str(), 0600);
        stat(v.path.c_str(), &v.before);
        return v;
    }
    static void ExpectUntouched(const Victim& v, const std::string& content) {
        struct stat now {};
        ASSERT_EQ(stat(v.path.c_str(), &now), 0) << v.path;
        EXPECT_EQ(qarntest::ReadFile(v.path), content) << v.path;
        EXPECT_EQ(now.st_uid, v.before.st_uid) << v.path;
        EXPECT_EQ(now.st_mode, v.before.st_mode) << v.path;
    }
    // The Uid line of `pid` once it names `uid` (an engine is ready as soon
    // as it listens, and drops to its user a moment later), or as it is
    // after a few seconds.
    static std::string UidOf(int pid, uid_t uid) {
        std::string found;
        for (int i = 0; i < 300; ++i) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            found.clear();
            while (std::getline(status, line))
                if (line.rfind("Uid:", 0) == 0) found = line;
            if (found.find("\t" + std::to_string(uid) + "\t") != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }
    uid_t engineUid = 0;
};

// As root without an engine user named, engines run as qarn-log, and only
// what they must write is theirs; root itself is refused as their user.
TEST_F(Boundary, EnginesNeverRunAsRootAndOwnOnlyTheirFolder) {
    _CUSTOMIZED_RULE_tag r = AddRunning("own", "tcp");
    int pid = StatusOf("own").pid;
    const std::string uid = UidOf(pid, engineUid);
    EXPECT_NE(uid.find("\t" + std::to_string(engineUid) + "\t"), std::string::npos) << uid;
    struct Owned {
        std::string path;
        bool engines;
    } owned[] = {
        {dbPath() + ".run", false},
        {dbPath() + ".run/lock", false},
        {dbPath() + ".run/rules", false},
        {RuleDir("own"), false},
        {RuleDir("own") + "/engine.conf", false},
        {RuleDir("own") + "/state", false},
        {RuleDir("own") + "/engine.pid", false},
        {RuleDir("own") + "/engine.err", false},
        {RuleDir("own") + "/engine", true},
        {RuleDir("own") + "/engine/work", true},
    };
    for (const Owned& o : owned) {
        struct stat st {};
        ASSERT_EQ(lstat(o.path.c_str(), &st), 0) << o.path;
        EXPECT_EQ(st.st_uid, o.engines ? engineUid : 0u) << o.path;
        // Folders closed to others; no file writable by anyone else.
        EXPECT_EQ(st.st_mode & (S_ISDIR(st.st_mode) ? 0027 : 0022), 0u)
            << o.path << " is open to others or group-writable";
    }
    struct stat lock {};
    ASSERT_EQ(stat((dbPath() + ".run/lock").c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 0777, 0600u);

    QARNEngineSettings root;
    root.engineUser = "root";
    std::string error;
    EXPECT_LT(QARNCustomizedRuleEngineConfigure(root, &error), 0);
    EXPECT_NE(error.find("root"), std::string::npos) << error;
    (void)r;
}

// The engine user cannot change what root later runs or trusts: the rule's
// folder is root's, and a revived engine runs a config written anew from
// the store, with its privilege drop.
TEST_F(Boundary, ARevivedEngineRunsTheStoredRuleNotAPlantedConfig) {
    AddRunning("victim", "udp");
    const std::string marker = dir.file("planted-ran");
    const std::string conf = RuleDir("victim") + "/engine.conf";
    const std::string evil =
        "module(load=\"omprog\")\\naction(type=\"omprog\" binary=\"/bin/touch " + marker + "\")\\n";
    for (const std::string& target : {conf,
                                      RuleDir("victim") + "/state",
                                      RuleDir("victim") + "/engine.err",
                                      RuleDir("victim") + "/state.tmp"}) {
        EXPECT_NE(AsEngineUser("printf '" + evil + "' > " + target), 0) << target;
        EXPECT_NE(AsEngineUser("ln -sf /etc/shadow " + target), 0) << target;
    }
    EXPECT_NE(AsEngineUser("mv " + RuleDir("victim") + " " + dir.file("moved")), 0);
    // Its own engine it can kill; the library starts it again.
    ASSERT_EQ(AsEngineUser("kill -9 " + std::to_string(StatusOf("victim").pid)), 0);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (StatusOf("victim").state == "running" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::string> problems;
    ASSERT_GE(QARNCustomizedRuleEngineRevive(&problems), 0)
        << (problems.empty() ? "" : problems.front());
    QARNRuleRuntime s = StatusOf("victim");
    ASSERT_EQ(s.state, "running") << s.reason;
    EXPECT_NE(UidOf(s.pid, engineUid).find("\t" + std::to_string(engineUid) + "\t"),
              std::string::npos)
        << "engine " << s.pid << ": " << StatusOf("victim").state << " "
        << StatusOf("victim").reason << qarntest::ReadFile(RuleDir("victim") + "/engine.err")
        << qarntest::ReadFile(RuleDir("victim") + "/engine/engine.log");
    const std::string text = qarntest::ReadFile(conf);
    EXPECT_NE(text.find("privDrop.user.name=\"qarn-log\""), std::string::npos) << text;
    EXPECT_EQ(text.find("omprog"), std::string::npos) << text;
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// Links the engine user plants in the one folder it may write are never
// followed by root: not when the engine is started again, not when its
// folder is prepared (no chown of a linked folder), not when it is removed.
TEST_F(Boundary, LinksPlantedInTheEngineFolderAreNeverFollowed) {
    AddRunning("linker", "tcp");
    const Victim file = MakeVictim("root-only", "secret\n");
    const std::string lair = dir.file("root-folder");
    ASSERT_EQ(mkdir(lair.c_str(), 0700), 0);
    const std::string engine = RuleDir("linker") + "/engine";
    ASSERT_EQ(
        AsEngineUser("cd " + engine + " && rm -rf work && ln -s " + lair + " work && ln -sf " +
                     file.path + " engine.log && ln -sf " + file.path + " stats.json"),
        0);
    ASSERT_GE(QARNCustomziedRuleControl("linker", CUSTOMIZED_RULE_CMD_STOP), 0);
    ASSERT_GE(QARNCustomziedRuleControl("linker", CUSTOMIZED_RULE_CMD_START), 0)
        << StatusOf("linker").reason;
    EXPECT_EQ(StatusOf("linker").state, "running");
    ExpectUntouched(file, "secret\n");
    struct stat st {};
    ASSERT_EQ(stat(lair.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a linked folder was handed to the engine user";
    // The same links again, then the rule deleted: the targets stay.
    ASSERT_EQ(AsEngineUser("cd " + engine + " && ln -sf " + file.path + " victim-link && ln -s " +
                           lair + " dirlink"),
              0);
    std::ofstream(lair + "/keep") << "kept";
    ASSERT_GE(QARNCustomizedRuleDel("linker"), 0);
    ExpectUntouched(file, "secret\n");
    EXPECT_EQ(qarntest::ReadFile(lair + "/keep"), "kept");
}

// Files an engine writes can be anything: a FIFO or a huge file there never
// holds a status call.
TEST_F(Boundary, AFifoOrAFloodInTheEngineFolderNeverHoldsTheHost) {
    AddRunning("fifo", "tcp");
    AddRunning("big", "tcp");
    ASSERT_EQ(AsEngineUser("cd " + RuleDir("fifo") +
                           "/engine && rm -f stats.json engine.log && "
                           "mkfifo stats.json engine.log"),
              0);
    ASSERT_EQ(AsEngineUser("truncate -s 2G " + RuleDir("big") + "/engine/stats.json"), 0);
    auto start = Clock::now();
    std::vector<QARNRuleRuntime> rules;
    ASSERT_GE(QARNCustomizedRuleRuntimeStatus(rules), 0);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    for (const QARNRuleRuntime& r : rules) EXPECT_EQ(r.state, "running") << r.name;
    // And a stop and start of the FIFO's rule go through.
    ASSERT_GE(QARNCustomziedRuleControl("fifo", CUSTOMIZED_RULE_CMD_STOP), 0);
    ASSERT_GE(QARNCustomziedRuleControl("fifo", CUSTOMIZED_RULE_CMD_START), 0);
}

// The lock is root's alone, and a change that cannot get it fails within
// seconds rather than waiting for ever.
TEST_F(Boundary, TheLockCannotBeTakenByOthersAndIsNeverWaitedForWithoutEnd) {
    AddRunning("locked", "tcp");
    const std::string lock = dbPath() + ".run/lock";
    EXPECT_NE(AsEngineUser("exec 9<" + lock + " && flock -n 9"), 0);
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another process's change, never ending
    auto start = Clock::now();
    EXPECT_LT(QARNCustomziedRuleControl("locked", CUSTOMIZED_RULE_CMD_STOP), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    close(fd);
    EXPECT_EQ(StatusOf("locked").state, "running") << "a refused change changed nothing";
    _CUSTOMIZED_RULE_tag got;
    ASSERT_TRUE(Stored("locked", got));
    EXPECT_TRUE(got.enable);
}

// An engine that a host killed mid-start never recorded (its state says
// stopped) is still found by its command line: disable, delete, reconcile
// and shutdown reach it, and its port is free again.
TEST_F(Boundary, EnginesNobodyRecordedAreStillReached) {
    const char* ends[] = {"disable", "delete", "reconcile", "shutdown"};
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        const std::string name = std::string("orphan-") + end;
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "udp");
        int pid = StatusOf(name).pid;
        // What a host killed between spawn and record leaves behind.
        std::ofstream(RuleDir(name) + "/state") << "state=stopped\npid=0\nsince=1\nreason=\n";
        if (std::string(end) == "disable") {
            EXPECT_GE(QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_STOP), 0);
        } else if (std::string(end) == "delete") {
            EXPECT_GE(QARNCustomizedRuleDel(name), 0);
        } else if (std::string(end) == "reconcile") {
            ASSERT_GE(QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_STOP), 0);
            std::ofstream(RuleDir(name) + "/state") << "state=stopped\npid=0\nsince=1\nreason=\n";
            std::vector<std::string> problems;
            EXPECT_GE(QARNCustomizedRuleEngineReconcile(&problems), 0);
        } else {
            EXPECT_GE(QARNCustomizedRuleEngineShutdown(nullptr), 0);
        }
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (qarntest::Kill(pid, 0) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(qarntest::Kill(pid, 0), 0) << "engine " << pid << " still runs";
        EXPECT_FALSE(PortInUse("udp", r.port));
    }
}

// A stopped (SIGSTOP) engine is reported as not responding, and a shutdown
// of many of them stops all at once rather than one after another.
TEST_F(Boundary, StoppedEnginesAreReportedAndShutDownTogether) {
    std::vector<int> pids;
    _CUSTOMIZED_RULE_tag first = AddRunning("frozen-udp", "udp");
    pids.push_back(StatusOf("frozen-udp").pid);
    ASSERT_EQ(qarntest::Kill(pids.back(), SIGSTOP), 0);
    for (int i = 0; i < 8; ++i) {
        AddRunning("frozen" + std::to_string(i), "tcp");
        pids.push_back(StatusOf("frozen" + std::to_string(i)).pid);
        ASSERT_EQ(qarntest::Kill(pids.back(), SIGSTOP), 0);
    }
    ASSERT_TRUE(SendSyslog("udp", first.port, {"while frozen"}));
    QARNRuleRuntime s = StatusOf("frozen0");
    EXPECT_EQ(s.state, "failed");
    EXPECT_NE(s.reason.find("not responding"), std::string::npos) << s.reason;
    auto start = Clock::now();
    std::vector<std::string> problems;
    EXPECT_GE(QARNCustomizedRuleEngineShutdown(&problems), 0);
    // One after another would take 8 stop deadlines; together, about one.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    for (int pid : pids) EXPECT_NE(qarntest::Kill(pid, 0), 0) << pid;
    EXPECT_EQ(WaitForLines(LogOf("frozen-udp"), 1, 1), std::vector<std::string>{"while frozen"})
        << "what waited on a stopped engine's socket is taken in before it stops";
}

// Names that once clashed with the runtime folder's own files start.
TEST_F(Boundary, EveryValidNameCanStart) {
    for (const char* name : {"lock", "trim-stats", "rules", "tls-cert", "engine", "state"}) {
        SCOPED_TRACE(name);
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "udp");
        ASSERT_TRUE(SendSyslog("udp", r.port, {std::string("to ") + name}));
        EXPECT_EQ(WaitForLines(LogOf(name), 1),
                  std::vector<std::string>{std::string("to ") + name});
    }
}

// The share removed and made again while rules run: the state says so
// while it is gone, and the next supervision tick has the engine write
// into the new folder.
TEST_F(Boundary, ARemovedShareIsWrittenAgainOnceItIsBack) {
    _CUSTOMIZED_RULE_tag r = AddRunning("moved", "udp");
    ASSERT_TRUE(SendSyslog("udp", r.port, {"before"}));
    ASSERT_EQ(WaitForLines(LogOf("moved"), 1).size(), 1u);
    ASSERT_EQ(Shell("rm -rf " + sharePath()), 0);
    EXPECT_NE(StatusOf("moved").reason.find("share folder"), std::string::npos)
        << StatusOf("moved").reason;
    ASSERT_EQ(mkdir(sharePath().c_str(), 0755), 0);
    qarntest::GiveToEngines(sharePath());
    std::vector<std::string> problems;
    ASSERT_GE(QARNCustomizedRuleEngineRevive(&problems), 0);
    std::vector<std::string> lines = SendUntilWritten(r.port, LogOf("moved"), "after");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "after");
    EXPECT_EQ(StatusOf("moved").reason, "");
}

}  // namespace

namespace {

// A link the engine user plants as a rule's message file gives it nothing:
// the engine writes as that user, so a root-only file stays as it was.
TEST_F(Boundary, AMessageFileLinkedToARootFileWritesNothingThere) {
    const Victim victim = MakeVictim("root-log", "root's own\n");
    _CUSTOMIZED_RULE_tag r = AddRunning("planted", "udp");
    ASSERT_EQ(AsEngineUser("ln -sf " + victim.path + " " + LogOf("planted")), 0);
    ASSERT_TRUE(SendSyslog("udp", r.port, {"into the link"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ExpectUntouched(victim, "root's own\n");
}

}  // namespace

namespace {

// Whether (protocol, port) can be bound on every IPv4 address, as a rule's
// engine binds it: false while any socket, in whatever process, holds it.
bool Bindable(const std::string& protocol, int port) {
    int fd = socket(AF_INET, (protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past TIME_WAIT only
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bound;
}

bool IsRegular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An attack on the program an engine runs, as the engine user would make
// it: the attacker (descriptor_thief) waits for the program, stops it the
// moment it runs, copies its descriptors and traces it, and keeps what it
// got until the attack is finished.
struct Attack {
    std::string rule;
    std::string program;
    int port = 0;
    pid_t thief = -1;
    int gate = -1;  // the attacker's input: it lets go at its end
    std::string report;
    std::string errBefore;
};

class ProgramAttack : public Boundary {
protected:
    // Adds a running tcp rule with `settings`, plants a FIFO at every name
    // its engine's programs write (while the engine is stopped, so that
    // they are there from the first write on), and sets the attacker on
    // the program with `args` arguments.
    Attack Begin(const std::string& rule, const std::string& program, int args,
                 const QARNSettingValues& settings, int seconds) {
        Attack a;
        a.rule = rule;
        a.program = program;
        a.report = dir.file("thief-" + rule);
        a.port = AddRunning(rule, "tcp").port;
        if (!settings.empty()) {
            EXPECT_GE(QARNCustomizedRuleSettingsSet(rule, settings), 0);
        }
        EXPECT_GE(QARNCustomziedRuleControl(rule, CUSTOMIZED_RULE_CMD_STOP), 0);
        EXPECT_EQ(AsEngineUser("cd " + RuleDir(rule) +
                               "/engine && mkdir -p forward && rm -f forward/lock && mkfifo "
                               "stats.json.tmp forward.status.tmp forward/position.tmp "
                               "forward/lock"),
                  0);
        EXPECT_GE(QARNCustomziedRuleControl(rule, CUSTOMIZED_RULE_CMD_START), 0)
            << StatusOf(rule).reason;
        const int engine = StatusOf(rule).pid;
        EXPECT_GT(engine, 0);
        a.errBefore = qarntest::ReadFile(RuleDir(rule) + "/engine.err");
        int gate[2];
        EXPECT_EQ(pipe2(gate, O_CLOEXEC), 0);
        qarntest::ChildIo io;
        io.in = gate[0];
        io.out = qarntest::OpenForWrite(a.report);
        a.thief = qarntest::StartChild({"runuser",
                                        "-u",
                                        qarntest::kEngineUser,
                                        "--",
                                        DESCRIPTOR_THIEF,
                                        std::to_string(engine),
                                        program,
                                        std::to_string(args),
                                        std::to_string(seconds)},
                                       io);
        close(gate[0]);
        close(io.out);
        a.gate = gate[1];
        EXPECT_TRUE(WaitUntil([&] { return Said(a, "watching"); }, 20)) << Report(a);
        return a;
    }
    // Checks what the attacker got, then disables the rule: its port binds
    // again and the engine's error file holds only what the engine wrote.
    void Finish(Attack& a, double seconds) {
        SCOPED_TRACE(a.program + " of " + a.rule);
        EXPECT_TRUE(WaitUntil([&] { return Said(a, "done"); }, seconds)) << Report(a);
        const std::string got = Report(a);
        auto has = [&](const std::string& line) { return got.find(line) != std::string::npos; };
        const std::string refused = " refused " + std::to_string(EPERM) + "\n";
        EXPECT_TRUE(has("reached ") && !has("stolen ") && has("getfd" + refused) &&
                    has("ptrace" + refused))
            << "the attacker (reached: the program was found running; refused: " << EPERM
            << ", the kernel's answer to one not allowed) said:\n"
            << got;
        EXPECT_GE(QARNCustomziedRuleControl(a.rule, CUSTOMIZED_RULE_CMD_STOP), 0);
        EXPECT_TRUE(WaitUntil([&] { return Bindable("tcp", a.port); }, 5))
            << "port " << a.port << " is still bound";
        EXPECT_EQ(qarntest::ReadFile(RuleDir(a.rule) + "/engine.err"), a.errBefore);
        close(a.gate);
        bool timedOut = false;
        qarntest::WaitChild(a.thief, 10, &timedOut);
        EXPECT_FALSE(timedOut);
    }
    // A rotation's program lives a moment, which a slow (sanitized)
    // attacker can miss: what makes it run is done again, a few times,
    // until the attacker has had its go.
    static void Provoke(const Attack& a, const std::function<void()>& run) {
        for (int round = 0; round < 10 && !Said(a, "done"); ++round) {
            run();
            WaitUntil([&] { return Said(a, "done"); }, 3);
        }
    }
    static std::string Report(const Attack& a) { return qarntest::ReadFile(a.report); }
    static bool Said(const Attack& a, const std::string& line) {
        return Report(a).find(line + "\n") != std::string::npos;
    }
    // Whether `name` in the rule's engine folder is a regular file and
    // its temporary (where a FIFO was planted) is gone.
    bool WroteRegular(const std::string& rule, const std::string& name) {
        const std::string path = RuleDir(rule) + "/engine/" + name;
        struct stat st {};
        return WaitUntil(
            [&] { return IsRegular(path) && lstat((path + ".tmp").c_str(), &st) != 0; }, 10);
    }
};

// The programs an engine runs keep nothing of the engine's for its user to
// take, and a FIFO planted where they write holds none of them: the
// rotator, the forwarder and its spool's rotation, and the statistics
// trimmer (attacked first and finished last: the engine's counters take
// a minute or two to fill its statistics file).
TEST_F(ProgramAttack, TheEnginesProgramsCannotBeTracedOrRobbedByTheEngineUser) {
#if defined(__SANITIZE_THREAD__)
    // What is tried here is the kernel's: the thread checker slows the
    // attacker and the programs past the engine's own patience with its
    // size-limit command, which it then reports in engine.err.
    GTEST_SKIP() << "the kernel's refusals are proven in the other builds";
#endif
    Attack trimmer = Begin("trimmed", "qarn-trim-stats", 1, {}, 280);
    std::vector<std::string> batch;
    for (int i = 0; i < 1000; ++i) batch.push_back(std::to_string(i) + " " + std::string(180, 'x'));
    const std::string sink = "tcp://127.0.0.1:" + std::to_string(FreePort("tcp"));  // none listens
    {
        Attack a = Begin("rotated", "qarn-rotate", 1, {{"max_file_bytes", int64_t{65536}}}, 60);
        Provoke(a, [&] { EXPECT_TRUE(SendSyslog("tcp", a.port, batch)); });
        EXPECT_TRUE(WaitUntil([&] { return IsRegular(LogOf("rotated") + ".1"); }, 10));
        Finish(a, 60);
    }
    {
        // It runs as long as its engine.
        Attack a = Begin("forwarded", "qarn-forward", 0, {{"forward_to", sink}}, 60);
        EXPECT_TRUE(WroteRegular("forwarded", "forward.status"));
        Finish(a, 60);
    }
    {
        // The spool's files are an eighth of the queue: 128 KiB.
        Attack a = Begin("spooled",
                         "qarn-forward",
                         1,
                         {{"forward_to", sink}, {"forward_queue_bytes", int64_t{1} << 20}},
                         60);
        Provoke(a, [&] { EXPECT_TRUE(SendSyslog("tcp", a.port, batch)); });
        EXPECT_TRUE(WaitUntil(
            [&] { return IsRegular(RuleDir("spooled") + "/engine/forward/spool.000000000001"); },
            20));
        Finish(a, 60);
    }
    Finish(trimmer, 280);
    EXPECT_TRUE(WroteRegular("trimmed", "stats.json"));
}

// The child of `engine` running `program` with no argument, once there is
// one (0 after a few seconds without).
int ChildRunning(int engine, const std::string& program) {
    int found = 0;
    WaitUntil(
        [&] {
            DIR* d = opendir("/proc");
            while (dirent* e = d ? readdir(d) : nullptr) {
                std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
                std::string pid, comm, state;
                int ppid = 0;
                if (!(stat >> pid >> comm >> state >> ppid) || ppid != engine ||
                    comm != "(" + program + ")")
                    continue;
                const std::string words = qarntest::ReadFile("/proc/" + pid + "/cmdline");
                if (std::count(words.begin(), words.end(), '\0') == 1)
                    found = std::atoi(pid.c_str());
            }
            if (d) closedir(d);
            return found > 0;
        },
        10);
    return found;
}

// The forwarder carries nothing of the environment of whoever started the
// engine (the host's, which the engine passes on).
TEST_F(Boundary, TheForwarderRunsWithAnEmptyEnvironment) {
    ASSERT_EQ(setenv("QARN_HOST_SECRET", "not for the engine user", 1), 0);
    AddRunning("clean", "tcp");
    const std::string sink = "tcp://127.0.0.1:" + std::to_string(FreePort("tcp"));
    ASSERT_GE(QARNCustomizedRuleSettingsSet("clean", {{"forward_to", sink}}), 0);
    unsetenv("QARN_HOST_SECRET");
    const int engine = StatusOf("clean").pid;
    ASSERT_NE(qarntest::ReadFile("/proc/" + std::to_string(engine) + "/environ")
                  .find("QARN_HOST_SECRET="),
              std::string::npos)
        << "the engine was given the variable";
    const int forwarder = ChildRunning(engine, "qarn-forward");
    ASSERT_GT(forwarder, 0);
    // Read once it has started itself again without (a moment after its exec).
    std::string environment;
    EXPECT_TRUE(WaitUntil(
        [&] {
            environment = qarntest::ReadFile("/proc/" + std::to_string(forwarder) + "/environ");
            return environment.empty();
        },
        5))
        << environment;
    EXPECT_EQ(ChildRunning(engine, "qarn-forward"), forwarder) << "it went on as the same process";
}
}  // namespace

// Rules that run, through the built qarn-host: `call` leaves engines running,
// `status` and `shutdown` see and stop them, `serve` reconciles at start,
// messages sent while no host runs still arrive, TLS through a real TLS
// client, and what happens without the engine or with a bad key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "child.h"
#include "engines.h"
#include "free_port.h"
#include "host_process.h"
#include "json_parse.h"

namespace qarntest {
namespace {

Json::Value Parse(const std::string& text) {
    return ParseOrNull(text);
}

int Sh(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Listening(int tcpPort) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tcpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return up;
}

// One store and share folder, driven by separate qarn-host processes.
class EngineHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(share());
        qarntest::GiveToEngines(share());
    }
    void TearDown() override {
        RunResult stopped = RunHost({"shutdown", "--store", store()});
        EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
        const Json::Value status = Status();
        for (const Json::Value& r : status["items"])
            EXPECT_NE(r["state"], "running") << r["name"] << " still runs";
    }

    std::string store() const { return dir.path() + "/rules.db"; }
    std::string share() const { return dir.path() + "/share"; }
    std::string LogOf(const std::string& name) const { return share() + "/" + name + ".log"; }

    // The arguments of a `qarn-host call` of the rule API on this store,
    // with `extra` options.
    std::vector<std::string> CallArgs(const std::string& method, const std::string& params,
                                      const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {
            "call", "--modules", QARN_TEST_MODULE_DIR, "--store", store(), "--share", share()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {kApi, "1", method, params});
        return args;
    }
    // `qarn-host call` of the rule API; the answer.
    Json::Value Call(const std::string& method, const Json::Value& params,
                     const std::vector<std::string>& extra = {}) const {
        RunResult run = RunHost(CallArgs(method, Compact(params), extra));
        Json::Value answer = Parse(run.stdoutText);
        EXPECT_TRUE(answer.isObject()) << run.stderrText;
        lastStderr = run.stderrText;
        return answer;
    }
    bool Create(const std::string& name, int port, const std::string& protocol, bool enable,
                bool ssl = false, const std::vector<std::string>& extra = {}) const {
        Json::Value rule = Rule(name, port, protocol, "%app% %msg%", ssl);
        rule["enable"] = enable;
        bool created = Call("create", rule, extra)["success"] == true;
        if (!created) ADD_FAILURE() << "create " << name << ": " << lastStderr;
        return created;
    }
    Json::Value Status() const {
        RunResult run = RunHost({"status", "--store", store()});
        EXPECT_EQ(run.status, 0) << run.stderrText;
        return Parse(run.stdoutText);
    }
    Json::Value StatusOf(const std::string& name) const {
        const Json::Value status = Status();
        for (const Json::Value& r : status["items"])
            if (r["name"] == name) return r;
        return Json::Value();
    }
    // The lines of a rule's file once it has `count`, or after 5 s.
    std::vector<std::string> Lines(const std::string& name, std::size_t count) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) {
            lines.clear();
            std::ifstream in(LogOf(name));
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    }
    static int Logger(const std::string& protocol, int port, const std::string& text) {
        return Sh("logger --" + protocol + " -n 127.0.0.1 -P " + std::to_string(port) +
                  " -t app '" + text + "'");
    }

    TempDir dir;
    mutable std::string lastStderr;  // what the last call said on its standard error
};

TEST_F(EngineHost, CallLeavesTheRuleRunningStatusShowsItShutdownStopsIt) {
    const int udp = FreePort("udp"), tcp = FreePort("tcp");
    ASSERT_TRUE(Create("u", udp, "udp", true));
    ASSERT_TRUE(Create("t", tcp, "tcp", true));
    ASSERT_TRUE(Create("off", FreePort("tcp"), "tcp", false));

    Json::Value status = Status();
    ASSERT_EQ(status["total"], 3);
    Json::Value u = StatusOf("u");
    EXPECT_EQ(u["state"], "running");
    EXPECT_EQ(u["protocol"], "udp");
    EXPECT_EQ(u["port"], udp);
    EXPECT_GT(u["pid"].asInt(), 0);
    EXPECT_EQ(u["reason"], "");
    ASSERT_TRUE(u["since"].isString());
    EXPECT_EQ(u["since"].asString().size(), 20u) << u["since"];  // 2026-12-23T20:30:00Z
    EXPECT_EQ(u["since"].asString().back(), 'Z');
    EXPECT_TRUE(u["last_received"].isNull());
    EXPECT_EQ(StatusOf("off")["state"], "stopped");
    EXPECT_EQ(StatusOf("off")["pid"], 0);

    ASSERT_EQ(Logger("udp", udp, "over udp"), 0);
    ASSERT_EQ(Logger("tcp", tcp, "over tcp"), 0);
    EXPECT_EQ(Lines("u", 1), std::vector<std::string>{"app over udp"});
    EXPECT_EQ(Lines("t", 1), std::vector<std::string>{"app over tcp"});
    EXPECT_TRUE(StatusOf("u")["last_received"].isString());

    // Disabling closes the port; shutdown stops the rest but keeps the flags.
    Json::Value name;
    name["name"] = "t";
    ASSERT_EQ(Call("disable", name)["success"], true);
    EXPECT_EQ(StatusOf("t")["state"], "stopped");
    RunResult stopped = RunHost({"shutdown", "--store", store()});
    ASSERT_EQ(stopped.status, 0) << stopped.stderrText;
    EXPECT_EQ(StatusOf("u")["state"], "stopped");
    name["name"] = "u";
    EXPECT_EQ(Call("get", name)["data"]["enable"], true);
}

TEST_F(EngineHost, ServeReconcilesAndEnginesOutliveTheHost) {
    const int kept = FreePort("udp"), killed = FreePort("udp"), disabled = FreePort("tcp");
    ASSERT_TRUE(Create("kept", kept, "udp", true));
    ASSERT_TRUE(Create("killed", killed, "udp", true));
    ASSERT_TRUE(Create("disabled", disabled, "tcp", true));
    int keptPid = StatusOf("kept")["pid"].asInt();
    ASSERT_EQ(qarntest::Kill(StatusOf("killed")["pid"].asInt(), SIGKILL), 0);
    // A rule disabled behind the library's back still has its engine running.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(
            db, "UPDATE rule SET enable = 0 WHERE name = 'disabled'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    {
        HostProcess host({"--store", store(), "--share", share()});
        EXPECT_EQ(StatusOf("kept")["pid"], keptPid) << "a running engine is adopted";
        EXPECT_EQ(StatusOf("killed")["state"], "running") << host.Log();
        EXPECT_EQ(StatusOf("disabled")["state"], "stopped");
        EXPECT_FALSE(Listening(disabled));

        // An engine that dies while serve runs is started again.
        ASSERT_EQ(qarntest::Kill(keptPid, SIGKILL), 0);
        int revived = 0;
        for (int i = 0; i < 100 && (revived == 0 || revived == keptPid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            Json::Value kept = StatusOf("kept");
            revived = kept["state"] == "running" ? kept["pid"].asInt() : 0;
        }
        EXPECT_NE(revived, 0) << host.Log();
        EXPECT_NE(revived, keptPid);
        keptPid = revived;

        // The host dies; the engines go on receiving.
        ASSERT_EQ(host.Stop(SIGKILL), -1);
    }
    ASSERT_EQ(Logger("udp", kept, "while no host runs"), 0);
    ASSERT_EQ(Logger("udp", killed, "restarted and still here"), 0);
    EXPECT_EQ(Lines("kept", 1), std::vector<std::string>{"app while no host runs"});
    EXPECT_EQ(Lines("killed", 1), std::vector<std::string>{"app restarted and still here"});

    HostProcess again({"--store", store(), "--share", share()});
    EXPECT_EQ(StatusOf("kept")["pid"], keptPid);
}

TEST_F(EngineHost, TlsRulesSpeakTlsOnly) {
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test -keyout " + key +
                 " -out " + cert + " >/dev/null 2>&1"),
              0);
    const std::vector<std::string> tls = {"--tls-cert", cert, "--tls-key", key};
    const int port = FreePort("tcp");
    ASSERT_TRUE(Create("secure", port, "tcp", true, true, tls));

    // Plain tcp to the TLS port delivers nothing; a TLS client does.
    ASSERT_EQ(Logger("tcp", port, "in the clear"), 0);
    const std::string line = "<13>Dec 23 20:00:00 box app: over tls";
    ASSERT_EQ(Sh("echo '" + line + "' | timeout 10 openssl s_client -connect 127.0.0.1:" +
                 std::to_string(port) + " -quiet -no_ign_eof >/dev/null 2>&1"),
              0);
    EXPECT_EQ(Lines("secure", 1), std::vector<std::string>{"app over tls"});

    // A key that is not one, a key of another certificate, a certificate
    // out of date: refused before anything runs, nothing stored.
    const std::string bad = dir.path() + "/bad-key.pem", other = dir.path() + "/other-key.pem",
                      old = dir.path() + "/old-cert.pem";
    std::ofstream(bad) << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    ASSERT_EQ(
        Sh("openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:prime256v1 -out " + other +
           " >/dev/null 2>&1 && openssl req -new -key " + other + " -subj /CN=old | " +
           "openssl x509 -req -key " + other + " -days -1 -out " + old + " >/dev/null 2>&1"),
        0);
    struct Refused {
        std::string cert, key, why;
    } refused[] = {{cert, bad, "not a PEM private key"},
                   {cert, other, "does not belong"},
                   {old, other, "expired"}};
    Json::Value rule = Rule("badkey", FreePort("tcp"), "tcp", "%msg%", true);
    rule["enable"] = true;
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.why);
        RunResult run =
            RunHost(CallArgs("create", Compact(rule), {"--tls-cert", r.cert, "--tls-key", r.key}));
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.stderrText.find(r.why), std::string::npos) << run.stderrText;
    }
    Json::Value name;
    name["name"] = "badkey";
    EXPECT_EQ(Call("get", name)["error"]["code"], 5001) << "nothing stored";

    // ssl over udp cannot start.
    ASSERT_TRUE(Create("dtls", FreePort("udp"), "udp", false, true));
    name["name"] = "dtls";
    EXPECT_EQ(Call("enable", name)["error"]["code"], 5001);
    EXPECT_EQ(StatusOf("dtls")["state"], "failed");
    EXPECT_NE(StatusOf("dtls")["reason"].asString().find("udp"), std::string::npos);
}

// Processes that enable and disable the same rules at once leave one engine
// per running rule: the runtime lock orders them.
TEST_F(EngineHost, ConcurrentCallsLeaveOneEnginePerRule) {
    const int kRules = 4;
    for (int i = 0; i < kRules; ++i)
        ASSERT_TRUE(Create("c" + std::to_string(i),
                           FreePort(i % 2 ? "udp" : "tcp"),
                           i % 2 ? "udp" : "tcp",
                           false));
    std::vector<std::thread> callers;
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kRules; ++i)
            callers.emplace_back([this, i, round] {
                Json::Value name;
                name["name"] = "c" + std::to_string(i);
                Call(round == 1 ? "disable" : "enable", name);
            });
    for (std::thread& t : callers) t.join();
    // Whatever order they ran in, one final enable settles every rule.
    for (int i = 0; i < kRules; ++i) {
        Json::Value name;
        name["name"] = "c" + std::to_string(i);
        ASSERT_EQ(Call("enable", name)["success"], true);
    }
    int engines = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(store() + ".run/") != std::string::npos) ++engines;
    }
    EXPECT_EQ(engines, kRules);
    for (int i = 0; i < kRules; ++i)
        EXPECT_EQ(StatusOf("c" + std::to_string(i))["state"], "running");
}

TEST_F(EngineHost, WithoutTheEngineEnableFailsAndTheRestWorks) {
    const std::vector<std::string> missing = {"--engine", dir.path() + "/no-rsyslogd"};
    Json::Value rule = Rule("web", FreePort("tcp"), "tcp");
    rule["enable"] = true;
    EXPECT_EQ(Call("create", rule, missing)["error"]["code"], 5001);
    rule["enable"] = false;
    ASSERT_EQ(Call("create", rule, missing)["success"], true);
    Json::Value name;
    name["name"] = "web";
    EXPECT_EQ(Call("enable", name, missing)["error"]["code"], 5001);
    EXPECT_EQ(Call("get", name, missing)["data"]["enable"], false);
    EXPECT_EQ(Call("list", Json::objectValue, missing)["data"]["total"], 1);
    EXPECT_EQ(StatusOf("web")["reason"], "rsyslogd not found");
}

// Hosts killed at any moment of a start (between the engine's spawn and
// its record above all) leave no engine that shutdown does not reach, and
// no port held for ever: the rule starts again afterwards.
TEST_F(EngineHost, HostsKilledMidStartLeaveNoEngineBehind) {
    const int port = FreePort("udp");
    ASSERT_TRUE(Create("k", port, "udp", false));
    Json::Value name;
    name["name"] = "k";
    for (int i = 0; i < 30; ++i) {
        std::vector<std::string> argv = CallArgs(i % 2 ? "disable" : "enable", Compact(name));
        argv.insert(argv.begin(), QARN_HOST_BIN);
        pid_t pid = StartChild(argv);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 12)));
        qarntest::Kill(pid, SIGKILL);
        WaitChild(pid, 10);
    }
    RunResult stopped = RunHost({"shutdown", "--store", store()});
    EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!EnginesUnder(store() + ".run/").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(EnginesUnder(store() + ".run/").empty());
    EXPECT_EQ(Call("enable", name)["success"], true) << "the port is free again";
}

// Engines never run as root: naming root as their user is a usage fault.
TEST_F(EngineHost, RootAsTheEngineUserIsRefused) {
    ASSERT_TRUE(Create("x", FreePort("tcp"), "tcp", false));
    RunResult run = RunHost(CallArgs("list", "{}", {"--engine-user", "root"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.stderrText.find("root"), std::string::npos) << run.stderrText;
}

// The share's budget is an engine option: a host's --share-budget reaches
// the config of the engines it starts (the rotation program enforces it at
// each rotation); a value that is not a number of bytes above 0 is a usage
// fault.
TEST_F(EngineHost, TheShareBudgetReachesTheEnginesItStarts) {
    const std::vector<std::string> bad[] = {
        {"--share-budget", "0"}, {"--share-budget", "-5"}, {"--share-budget=12k"}};
    for (const std::vector<std::string>& extra : bad) {
        RunResult run = RunHost(CallArgs("list", "{}", extra));
        EXPECT_EQ(run.status, 2) << extra.back();
        EXPECT_NE(run.stderrText.find("--share-budget"), std::string::npos) << run.stderrText;
    }
    ASSERT_TRUE(
        Create("budget", FreePort("tcp"), "tcp", true, false, {"--share-budget", "123456789"}));
    std::ifstream in(store() + ".run/rules/budget/engine.conf");
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(conf.find("qarn-rotate 4 123456789 "), std::string::npos) << conf;
}

// The bound on rules is an engine option of call too: a create past it
// answers 5001 and says why on standard error, a delete makes room again,
// the default is 1,000, and a value that is not a count from 1 is a usage
// fault.
TEST_F(EngineHost, ACreatePastTheBoundOnRulesIsRefusedAndSaysWhy) {
    const std::vector<std::string> bad[] = {{"--max-rules", "0"},
                                            {"--max-rules", "-1"},
                                            {"--max-rules=2k"},
                                            {"--max-rules", "1000001"}};
    for (const std::vector<std::string>& extra : bad) {
        RunResult run = RunHost(CallArgs("list", "{}", extra));
        EXPECT_EQ(run.status, 2) << extra.back();
        EXPECT_NE(run.stderrText.find("--max-rules"), std::string::npos) << run.stderrText;
    }
    const std::vector<std::string> two = {"--max-rules", "2"};
    ASSERT_TRUE(Create("a", FreePort("udp"), "udp", false, false, two));
    ASSERT_TRUE(Create("b", FreePort("udp"), "udp", false, false, two));
    const Json::Value past = Call("create", Rule("c", FreePort("udp"), "udp"), two);
    EXPECT_EQ(Compact(past), R"({"error":{"code":5001,"data":null},"success":false})");
    EXPECT_NE(lastStderr.find("rule c: not created: the store holds 2 rules, the most this host "
                              "allows (--max-rules 2)"),
              std::string::npos)
        << lastStderr;
    // A rename is no new rule.
    Json::Value renamed = Rule("b2", FreePort("udp"), "udp");
    renamed["origin_name"] = "b";
    EXPECT_EQ(Call("set", renamed, two)["success"], true) << lastStderr;
    Json::Value a;
    a["name"] = "a";
    ASSERT_EQ(Call("delete", a, two)["success"], true);
    EXPECT_TRUE(Create("c", FreePort("udp"), "udp", false, false, two));
    // Without the option the bound is 1,000, far above these.
    EXPECT_TRUE(Create("d", FreePort("udp"), "udp", false));
}

}  // namespace
}  // namespace qarntest

namespace qarntest {
namespace {

// The certificate a rule runs with is the one it was started with: a host
// started later without --tls-cert adopts the running rule as it is, and
// so does a restart of its engine after a crash.
TEST_F(EngineHost, ALaterHostKeepsTheCertificateARuleWasStartedWith) {
    const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    ASSERT_EQ(Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                 "-days 2 -subj /CN=given -keyout " +
                 key + " -out " + cert + " >/dev/null 2>&1"),
              0);
    const int port = FreePort("tcp");
    ASSERT_TRUE(Create("kept", port, "tcp", true, true, {"--tls-cert", cert, "--tls-key", key}));
    auto served = [&] {
        return RunChild({"sh",
                         "-c",
                         "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                             " </dev/null 2>/dev/null | openssl x509 -noout "
                             "-fingerprint -sha256"},
                        20)
            .out;
    };
    const std::string given = served();
    ASSERT_NE(given.find("Fingerprint"), std::string::npos) << given;
    const int pid = StatusOf("kept")["pid"].asInt();
    {
        HostProcess host({"--store", store(), "--share", share()});
        EXPECT_EQ(StatusOf("kept")["pid"].asInt(), pid) << "adopted, not restarted";
        EXPECT_EQ(served(), given);
        // Killed, it is started again by the host's watch, with its pair.
        ASSERT_EQ(qarntest::Kill(pid, SIGKILL), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((StatusOf("kept")["pid"].asInt() == pid || StatusOf("kept")["state"] != "running") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(StatusOf("kept")["state"], "running") << StatusOf("kept")["reason"];
        EXPECT_EQ(served(), given);
    }
}

// Under a umask that takes the group's bits away, a new rule's folders and
// files still get the modes the engine user needs (the library learns the
// umask from the first folder it makes), and the engine starts.
TEST_F(EngineHost, ANarrowUmaskLeavesTheRuleItsModes) {
    mode_t before = umask(077);
    bool created = Create("narrow", FreePort("udp"), "udp", true);
    umask(before);
    ASSERT_TRUE(created);
    EXPECT_EQ(StatusOf("narrow")["state"], "running");
    const std::string rule = store() + ".run/rules/narrow";
    const std::pair<std::string, mode_t> modes[] = {{store() + ".run", 0750},
                                                    {store() + ".run/rules", 0750},
                                                    {rule, 0750},
                                                    {rule + "/engine.conf", 0640},
                                                    {rule + "/state", 0640},
                                                    {rule + "/engine", 0700},
                                                    {rule + "/engine/work", 0700}};
    for (const auto& m : modes) {
        struct stat st {};
        ASSERT_EQ(stat(m.first.c_str(), &st), 0) << m.first;
        EXPECT_EQ(st.st_mode & 07777, m.second) << m.first;
    }
}

}  // namespace
}  // namespace qarntest

namespace qarntest {
namespace {

// What the runtime folder holds besides its own entries (what a removal
// left there, or moved aside).
std::vector<std::string> Leftovers(const std::string& runtime) {
    static const std::set<std::string> kOwn = {
        "lock", "trim-stats", "tls-cert.pem", "tls-key.pem", "rules"};
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(runtime))
        if (!kOwn.count(e.path().filename().string())) left.push_back(e.path().filename().string());
    return left;
}

// Plants, in the folder `top`, a chain of `levels` nested folders with
// `files` empty files and a link to `target` at its bottom, the fast way an
// attacker would (each step relative to the last folder's handle); 0 when
// it was all made.
int PlantTree(const std::string& top, int levels, int files, const std::string& target) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < levels; ++i) {
        int next = mkdirat(fd, "d", 0700) == 0 ? openat(fd, "d", O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    for (int i = 0; fd >= 0 && i < files; ++i) {
        int f = openat(fd, ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
        if (f < 0) return 1;
        close(f);
    }
    if (fd < 0) return 1;
    int linked = symlinkat(target.c_str(), fd, "link");
    close(fd);
    return linked == 0 ? 0 : 1;
}

// The engine user's folder can hold any tree: a chain of folders far
// deeper than a stack or a descriptor limit allows to walk, or more entries
// than one removal looks at. A delete answers and says what it could not
// remove, the name is free for a new rule at once, and the next serve
// starts and takes away what was left.
TEST_F(EngineHost, WhatTheEngineUserPlantsNeverStopsADeleteOrAStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the tree is planted as the engine user";
    struct Plant {
        const char* name;
        int levels, files;
        bool left;  // more than one removal looks at
    } plants[] = {{"chain", 20000, 0, false}, {"flood", 1, 120000, true}};
    // What a link at the bottom points to: root's, and never walked.
    const std::string victim = dir.path() + "/root-folder";
    ASSERT_TRUE(std::filesystem::create_directory(victim));
    std::ofstream(victim + "/keep") << "kept";
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        const int port = FreePort("udp");
        ASSERT_TRUE(Create(p.name, port, "udp", true));
        const std::string engine = store() + ".run/rules/" + p.name + "/engine";
        ASSERT_EQ(AsEngineUser([&] { return PlantTree(engine, p.levels, p.files, victim); }), 0);
        Json::Value name;
        name["name"] = p.name;
        EXPECT_EQ(Call("delete", name)["success"], true) << lastStderr;
        EXPECT_EQ(lastStderr.find("could not be removed wholly") != std::string::npos, p.left)
            << lastStderr;
        EXPECT_EQ(Leftovers(store() + ".run").empty(), !p.left);
        EXPECT_FALSE(std::filesystem::exists(store() + ".run/rules/" + p.name));

        ASSERT_TRUE(Create(p.name, port, "udp", true)) << "the name is free for a new rule";
        {
            HostProcess host({"--store", store(), "--share", share()});
            ASSERT_TRUE(host.Running()) << host.Log();
            EXPECT_EQ(StatusOf(p.name)["state"], "running");
            ASSERT_EQ(Logger("udp", port, std::string("after ") + p.name), 0);
            EXPECT_EQ(Lines(p.name, 1),
                      std::vector<std::string>{std::string("app after ") + p.name});
            EXPECT_EQ(host.Stop(), 0) << host.Log();
        }
        EXPECT_EQ(Leftovers(store() + ".run"), std::vector<std::string>{})
            << "the next start takes away what was left";
        EXPECT_EQ(ReadFile(victim + "/keep"), "kept");
    }
}

// A store whose file was removed still has its engines: shutdown finds
// them by the store's runtime tree and stops them; a store with neither is
// a fault.
TEST_F(EngineHost, ShutdownStopsTheEnginesOfAStoreWhoseFileIsGone) {
    const int udp = FreePort("udp"), tcp = FreePort("tcp");
    ASSERT_TRUE(Create("u", udp, "udp", true));
    ASSERT_TRUE(Create("t", tcp, "tcp", true));
    ASSERT_EQ(EnginesUnder(store() + ".run/").size(), 2u);
    const std::string aside = dir.path() + "/aside.db";
    ASSERT_EQ(rename(store().c_str(), aside.c_str()), 0);
    RunResult stopped = RunHost({"shutdown", "--store", store()});
    EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
    EXPECT_NE(stopped.stderrText.find("no rule database there"), std::string::npos)
        << stopped.stderrText;
    EXPECT_TRUE(EnginesUnder(store() + ".run/").empty());
    EXPECT_FALSE(Listening(tcp));
    RunResult nothing = RunHost({"shutdown", "--store", dir.path() + "/never.db"});
    EXPECT_EQ(nothing.status, 2) << nothing.stderrText;
    EXPECT_NE(nothing.stderrText.find("no runtime tree there"), std::string::npos)
        << nothing.stderrText;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/never.db.run"));
    ASSERT_EQ(rename(aside.c_str(), store().c_str()), 0);
    EXPECT_EQ(StatusOf("u")["state"], "stopped");
}

// A pid names an engine only together with the start time it had at its
// spawn: a process that took a dead engine's pid (here: one given that pid
// in the state) is not adopted, even with the engine's command line, and
// status, serve and the engine's port say so.
TEST_F(EngineHost, AnEngineIsAdoptedOnlyWhileItsPidNamesTheSameProcess) {
    const int port = FreePort("udp");
    ASSERT_TRUE(Create("reused", port, "udp", true));
    const std::string rule = store() + ".run/rules/reused";
    const int engine = StatusOf("reused")["pid"].asInt();
    ASSERT_GT(engine, 0);
    // What the engine user can run: a process whose command line names the
    // rule's config, as the engine's does.
    pid_t impostor = StartChild({"runuser",
                                 "-u",
                                 kEngineUser,
                                 "--",
                                 "sh",
                                 "-c",
                                 "while :; do sleep 1; done",
                                 "-f",
                                 rule + "/engine.conf"});
    ASSERT_EQ(qarntest::Kill(engine, SIGKILL), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (qarntest::Kill(engine, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The shell under runuser is the one that names the config.
    std::vector<pid_t> shells;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((shells = EnginesUnder(rule + "/", "sh")).empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(shells.size(), 1u);
    std::string state = ReadFile(rule + "/state");
    const std::string was = "\npid=" + std::to_string(engine) + "\n";
    ASSERT_NE(state.find(was), std::string::npos) << state;
    state.replace(state.find(was), was.size(), "\npid=" + std::to_string(shells[0]) + "\n");
    std::ofstream(rule + "/state") << state;

    EXPECT_NE(StatusOf("reused")["state"], "running") << "status does not take the impostor";
    {
        HostProcess host({"--store", store(), "--share", share()});
        Json::Value now = StatusOf("reused");
        EXPECT_EQ(now["state"], "running") << host.Log();
        EXPECT_NE(now["pid"].asInt(), shells[0]) << "serve started an engine of its own";
        ASSERT_EQ(Logger("udp", port, "to the real engine"), 0);
        EXPECT_EQ(Lines("reused", 1), std::vector<std::string>{"app to the real engine"});
    }
    qarntest::Kill(shells[0], SIGKILL);
    qarntest::Kill(impostor, SIGKILL);
    WaitChild(impostor, 10);
}

// Engines that come up only at their start's deadline (a FIFO the engine
// user planted in their work folder holds them) and are killed each time
// they are up delay only their own rules: the host's revival waits for
// them outside the runtime lock, and the administrator's creates of other
// rules, made while it does, all succeed.
// Kept whole: the scenario in order.
// NOLINTNEXTLINE(readability-function-size)
TEST_F(EngineHost, SlowStartsHoldNoOtherRulesChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the FIFOs are planted as the engine user";
    HostProcess host({"--store", store(), "--share", share()});
    Client client(host);
    constexpr int kSlow = 4;
    std::set<pid_t> first;
    for (int i = 0; i < kSlow; ++i) {
        const std::string name = "slow" + std::to_string(i);
        Json::Value rule = Rule(name, FreePort("tcp"), "tcp", "%msg%", true);
        rule["enable"] = true;
        ASSERT_EQ(client.Call("create", rule).json["success"], true) << host.Log();
        const std::string work = store() + ".run/rules/" + name + "/engine/work";
        ASSERT_EQ(AsEngineUser([&] { return mkfifo((work + "/qarn_rule.qi").c_str(), 0600); }), 0);
        first.insert(StatusOf(name)["pid"].asInt());
    }
    // The attack: every engine of the slow rules killed once it is up.
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<Clock::time_point> revivedKills;
    std::thread killer([&] {
        std::map<pid_t, Clock::time_point> seen;
        while (!stop) {
            for (pid_t pid : EnginesUnder(store() + ".run/rules/slow")) {
                auto at = seen.emplace(pid, Clock::now()).first->second;
                if (!first.count(pid) && Clock::now() - at < std::chrono::milliseconds(3300))
                    continue;
                if (qarntest::Kill(pid, SIGKILL) == 0 && !first.count(pid)) {
                    std::lock_guard<std::mutex> lock(mutex);
                    revivedKills.push_back(Clock::now());
                }
                first.erase(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto begun = Clock::now();
    int created = 0;
    for (int i = 0; i < 13; ++i) {
        Json::Value rule = Rule("other" + std::to_string(i), FreePort("udp"), "udp");
        rule["enable"] = true;
        Reply reply = client.Call("create", rule);
        if (reply.json["success"] == true)
            ++created;
        else
            ADD_FAILURE() << "create other" << i << ": " << reply.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    const auto ended = Clock::now();
    stop = true;
    killer.join();
    EXPECT_EQ(created, 13) << host.Log();
    int during = 0;
    for (const Clock::time_point& t : revivedKills) during += t > begun && t < ended;
    EXPECT_GE(during, kSlow) << "the slow rules were revived while the creates were made";
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ(StatusOf("other" + std::to_string(i))["state"], "running") << i;
}

// The same at serve's start: the engines its reconcile starts come up
// after it has given up the runtime lock, so a change made by another
// process while they do goes through.
TEST_F(EngineHost, ServeStartsSlowEnginesOutsideTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the FIFOs are planted as the engine user";
    constexpr int kSlow = 4;
    std::map<std::string, int> killed;
    for (int i = 0; i < kSlow; ++i) {
        const std::string name = "slow" + std::to_string(i);
        ASSERT_TRUE(Create(name, FreePort("tcp"), "tcp", true, true));
        const std::string work = store() + ".run/rules/" + name + "/engine/work";
        ASSERT_EQ(AsEngineUser([&] { return mkfifo((work + "/qarn_rule.qi").c_str(), 0600); }), 0);
        killed[name] = StatusOf(name)["pid"].asInt();
        ASSERT_EQ(qarntest::Kill(killed[name], SIGKILL), 0);
    }
    std::unique_ptr<HostProcess> host;
    std::string fault;
    std::thread serve([&] {
        try {
            host = std::make_unique<HostProcess>(
                std::vector<std::string>{"--store", store(), "--share", share()});
        } catch (const std::exception& e) {
            fault = e.what();
        }
    });
    // Serve has started one again: it is waiting for them.
    bool restarted = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!restarted && std::chrono::steady_clock::now() < deadline) {
        const Json::Value status = Status();
        for (const Json::Value& r : status["items"]) {
            const int pid = r["pid"].asInt();
            restarted =
                restarted || (killed.count(r["name"].asString()) &&
                              pid != killed[r["name"].asString()] && qarntest::Kill(pid, 0) == 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(Create("other", FreePort("udp"), "udp", true));
    serve.join();
    ASSERT_TRUE(host) << fault;
    EXPECT_EQ(StatusOf("other")["state"], "running");
    for (const auto& k : killed) EXPECT_EQ(StatusOf(k.first)["state"], "running") << k.first;
}

}  // namespace
}  // namespace qarntest

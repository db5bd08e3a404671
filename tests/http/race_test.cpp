// Requests racing other requests, threads and processes on one store: list
// answers the rules of one moment, a conflict is answered as a conflict
// (5009, 5013) and never as a failure of the store (5001), an acknowledged
// enable or disable is never undone by a concurrent set, and no "Fail to"
// line reaches the system log.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_process.h"

namespace qarntest {
namespace {

// Preloads the system log capture into the hosts started while it lives.
class CapturedSyslog {
public:
    explicit CapturedSyslog(const std::string& dir) : path_(dir + "/syslog") {
        Set("QARN_TEST_SYSLOG", path_);
        Set("LD_PRELOAD", QARN_SYSLOG_CAPTURE);
        // AddressSanitizer wants its runtime first among the preloaded
        // libraries; the capture defines nothing it intercepts.
        const char* asan = std::getenv("ASAN_OPTIONS");
        Set("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    }
    ~CapturedSyslog() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    std::string Text() const { return ReadFile(path_); }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.push_back({name, old != nullptr ? old : "", old != nullptr});
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::string path_;
    std::vector<Saved> saved_;
};

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

Json::Value SetParams(const std::string& origin, const std::string& name, int port,
                      const std::string& protocol = "tcp", const std::string& format = "%msg%") {
    Json::Value params = Rule(name, port, protocol, format);
    params["origin_name"] = origin;
    return params;
}

Json::Value Named(const std::string& name) {
    Json::Value params(Json::objectValue);
    params["name"] = name;
    return params;
}

void ExpectSuccess(const Reply& reply) {
    EXPECT_TRUE(reply.json["success"].asBool()) << reply.body;
}

// A `qarn-host call` on the store of `host`, alongside it.
std::vector<std::string> CallArgs(const HostProcess& host, const std::string& method,
                                  const Json::Value& params) {
    return {"call",
            "--modules",
            QARN_TEST_MODULE_DIR,
            "--store",
            host.storePath(),
            "--share",
            host.dir() + "/share",
            kApi,
            "1",
            method,
            Compact(params)};
}

// A host whose system log lines are captured, and a client of it.
class Race : public ::testing::Test {
protected:
    TempDir logDir;
    CapturedSyslog log{logDir.path()};
    HostProcess host;
    Client client{host};
};

// Kept whole: the scenario in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
TEST_F(Race, ListAnswersTheRulesOfOneMomentWhileOthersChangeThem) {
    const int kFixed = 30, kLists = 150;
    for (int i = 0; i < kFixed; ++i)
        ExpectSuccess(client.Call("create", Rule("f" + std::to_string(i), 2000 + i, "udp")));
    for (const char* name : {"r", "p", "d"})
        ExpectSuccess(client.Call("create", Rule(name, 3000 + (name[0] - 'a'), "tcp")));

    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    // Over HTTP: r renamed to s and back; d deleted and created again.
    writers.emplace_back([&] {
        Client c(host);
        for (int i = 0; i < 20000 && !done; ++i)
            c.Call("set",
                   i % 2 ? SetParams("s", "r", 3000 + 'r' - 'a')
                         : SetParams("r", "s", 3000 + 'r' - 'a'));
    });
    writers.emplace_back([&] {
        Client c(host);
        for (int i = 0; i < 20000 && !done; ++i) {
            if (i % 2)
                c.Call("create", Rule("d", 3000 + 'd' - 'a', "tcp"));
            else
                c.Call("delete", Named("d"));
        }
    });
    // From other processes: p renamed to q and back.
    std::atomic<int> processRenames{0};
    writers.emplace_back([&] {
        TempDir dir;
        for (int i = 0; i < 200 && !done; ++i) {
            pid_t pid = Spawn(CallArgs(host,
                                       "set",
                                       i % 2 ? SetParams("q", "p", 3000 + 'p' - 'a')
                                             : SetParams("p", "q", 3000 + 'p' - 'a')),
                              dir.path() + "/stderr");
            processRenames += WaitHost(pid, 20) == 0;
        }
    });

    [&] {
        for (int i = 0; i < kLists; ++i) {
            SCOPED_TRACE("list " + std::to_string(i));
            Reply reply = client.Call("list", Json::Value(Json::objectValue));
            ASSERT_TRUE(reply.json["success"].asBool()) << reply.body;
            const Json::Value& items = reply.json["data"]["items"];
            ASSERT_EQ(items.size(), reply.json["data"]["total"].asUInt());
            std::multiset<std::string> names;
            for (const Json::Value& item : items) names.insert(item["name"].asString());
            for (int f = 0; f < kFixed; ++f) ASSERT_EQ(names.count("f" + std::to_string(f)), 1u);
            ASSERT_EQ(names.count("r") + names.count("s"), 1u);
            ASSERT_EQ(names.count("p") + names.count("q"), 1u);
            ASSERT_LE(names.count("d"), 1u);
            ASSERT_EQ(names.size(), kFixed + 2 + names.count("d"));
        }
    }();
    done = true;
    for (std::thread& t : writers) t.join();
    EXPECT_GT(processRenames, 0) << "no other process renamed p during the lists";

    // The capture is live: a get of a missing rule is logged, and it is
    // the only "Fail to get" line.
    EXPECT_EQ(client.Call("get", Named("nosuch")).json["error"]["code"].asInt(), 5001);
    std::string lines = log.Text();
    EXPECT_EQ(Count(lines, "Fail to get"), 1) << lines;
    EXPECT_EQ(Count(lines, "(nosuch)"), 1) << lines;
}

// Processes run at once, each with one create or one rename onto the name
// or the port of the round; exactly one wins and the others are refused by
// their check.
// Kept whole: the scenario in order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
TEST_F(Race, CreatesAndRenamesAcrossProcessesOnOneNameOrPortHaveOneWinner) {
    const int kProcesses = 12, kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        bool onName = round % 2 == 0;
        SCOPED_TRACE(std::string(onName ? "one name" : "one port") + ", round " +
                     std::to_string(round));
        std::string target = "target" + std::to_string(round);
        int targetPort = 6000 + round;
        // The odd processes rename a rule of their own onto the target.
        auto own = [&](int i) { return "own" + std::to_string(round) + "_" + std::to_string(i); };
        auto ownPort = [&](int i) { return 4000 + round * 100 + i; };
        for (int i = 1; i < kProcesses; i += 2)
            ExpectSuccess(client.Call("create", Rule(own(i), ownPort(i), "tcp")));

        TempDir dir;
        std::vector<pid_t> pids;
        for (int i = 0; i < kProcesses; ++i) {
            bool create = i % 2 == 0;
            std::string name = onName   ? target
                               : create ? "c" + std::to_string(round) + "_" + std::to_string(i)
                                        : own(i);
            int port = onName ? (create ? 5000 + round * 100 + i : ownPort(i)) : targetPort;
            Json::Value params = create ? Rule(name, port, "tcp") : SetParams(own(i), name, port);
            std::string base = dir.path() + "/" + std::to_string(i);
            pids.push_back(Spawn(
                CallArgs(host, create ? "create" : "set", params), base + ".err", base + ".out"));
        }
        int wins = 0;
        for (int i = 0; i < kProcesses; ++i) {
            int status = WaitHost(pids[i], 60);
            std::string base = dir.path() + "/" + std::to_string(i);
            std::string out = ReadFile(base + ".out");
            Json::Value answer;
            std::istringstream in(out);
            in >> answer;
            if (status == 0) {
                ++wins;
                continue;
            }
            EXPECT_EQ(status, 1) << out << ReadFile(base + ".err");
            EXPECT_EQ(answer["error"]["code"].asInt(), onName ? 5013 : 5009) << out;
        }
        EXPECT_EQ(wins, 1);
    }
    EXPECT_EQ(Count(log.Text(), "Fail to"), 0) << log.Text();
}

// set reads a rule and writes every field back, the enabled flag too; an
// enable or disable acknowledged meanwhile must stay as it was answered.
TEST_F(Race, AnAcknowledgedToggleIsNeverUndoneByAConcurrentSet) {
    const int kSetters = 4, kToggles = 150;
    const int port = FreePort("tcp");
    ExpectSuccess(client.Call("create", Rule("t", port, "tcp")));
    std::atomic<bool> done{false};
    std::vector<std::thread> setters;
    for (int i = 0; i < kSetters; ++i)
        setters.emplace_back([&, i] {
            Client c(host);
            // A breath between calls: four clients in a tight loop can keep
            // the runtime lock from the toggles past its bound on a loaded
            // machine, which is not the race this is about.
            for (int n = 0; n < 20000 && !done; ++n) {
                c.Call("set", SetParams("t", "t", port, "tcp", "setter " + std::to_string(i)));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    const Json::Value name = Named("t");
    int undone = 0;
    for (int i = 0; i < kToggles; ++i) {
        bool on = i % 2 == 0;
        Reply toggled = client.Call(on ? "enable" : "disable", name);
        EXPECT_TRUE(toggled.json["success"].asBool()) << toggled.body;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        Reply got = client.Call("get", name);
        undone += got.json["data"]["enable"].asBool() != on;
    }
    done = true;
    for (std::thread& t : setters) t.join();
    EXPECT_EQ(undone, 0) << "of " << kToggles << " toggles";
    EXPECT_EQ(Count(log.Text(), "Fail to"), 0) << log.Text();
}

}  // namespace
}  // namespace qarntest

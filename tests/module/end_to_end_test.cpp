// The module in the real platform: every request is a new qarn-host process
// on one temporary store and share folder, as an administrator's calls are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "engines.h"
#include "free_port.h"
#include "json_parse.h"
#include "temp_dir.h"

namespace {

struct Answer {
    int exitStatus;  // -1 when the process did not exit normally
    std::string output;
    Json::Value json;  // null when the output is not one JSON value
};

// Starts one process per argument list, all held at one gate and released
// together, and collects each one's standard output and exit status.
std::vector<Answer> RunTogether(const std::vector<std::vector<std::string>>& commands) {
    // Nothing is ever written to this pipe. Each child blocks reading it until no write end is
    // left open, and then every read returns 0 at once.
    int gate[2];
    if (pipe(gate) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<pid_t> children;
    std::vector<int> outputs;
    for (const std::vector<std::string>& command : commands) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        qarntest::ChildIo io;
        io.out = out[1];
        // A child inherits the gate's write end and has to close it first: while it held a copy,
        // its own read, and those of the others, would never see the end. The loop would also pass
        // over any bytes, since only the end of the pipe opens the gate.
        io.beforeExec = [&gate, &out] {
            close(gate[1]);
            close(out[0]);
            close(out[1]);
            char byte;
            while (read(gate[0], &byte, 1) > 0) {
            }
        };
        children.push_back(qarntest::StartChild(command, io));
        // The parent must drop its copy of the write end, or ReadToEnd would wait for ever after
        // the child has exited. Later children do not inherit it either.
        close(out[1]);
        outputs.push_back(out[0]);
    }
    close(gate[0]);
    close(gate[1]);  // opens the gate

    std::vector<Answer> answers;
    // Output is read to its end before the wait, because a child whose pipe is full cannot exit
    // until somebody reads. Answers stand in the order of the commands, whichever process finished
    // first.
    for (std::size_t i = 0; i < children.size(); ++i) {
        Answer answer{-1, qarntest::ReadToEnd(outputs[i]), Json::Value()};
        answer.exitStatus = qarntest::WaitChild(children[i]);
        answer.json = qarntest::ParseOrNull(answer.output);
        answers.push_back(answer);
    }
    return answers;
}

// Gives each test its own directory with a store and a share folder. Calls are separate processes,
// so whatever one call leaves for the next has to be in the store, in the share or in a running
// engine.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        share_ = dir_.file("share");
        ASSERT_EQ(mkdir(share_.c_str(), 0700), 0);
        qarntest::GiveToEngines(share_);
    }

    // GoogleTest runs this even when an ASSERT has ended the test body early, so a failed test
    // stops its engines too. It also runs before dir_ is destroyed, while the store's path is
    // still there to name.
    void TearDown() override {
        // Enabled rules run engines that outlive each call: stop them.
        const Answer stopped =
            RunTogether({{QARN_HOST_PATH, "shutdown", "--store", dir_.file("rules.db")}})[0];
        EXPECT_EQ(stopped.exitStatus, 0) << stopped.output;
    }

    std::vector<std::string> Command(const std::string& method, const std::string& params) const {
        return {QARN_HOST_PATH,
                "call",
                "--modules",
                QARN_MODULE_DIR,
                "--store",
                dir_.file("rules.db"),
                "--share",
                share_,
                "QARN.Core.SyslogClient.CustRule",
                "1",
                method,
                params};
    }

    Answer Call(const std::string& method, const std::string& params = "{}") const {
        return RunTogether({Command(method, params)})[0];
    }

    // The answer's data after checking that the call succeeded.
    Json::Value Data(const std::string& method, const std::string& params = "{}") const {
        // A failed expectation is recorded but does not end the test: the caller gets whatever
        // "data" holds, which is null if the output was not JSON. Callers that index into the
        // result may therefore report follow-on failures.
        const Answer answer = Call(method, params);
        EXPECT_EQ(answer.exitStatus, 0) << method << " " << params << ": " << answer.output;
        EXPECT_EQ(answer.json["success"], Json::Value(true)) << answer.output;
        return answer.json["data"];
    }

    // The error code of a call that must fail with exit status 1.
    int ErrorCode(const std::string& method, const std::string& params) const {
        const Answer answer = Call(method, params);
        EXPECT_EQ(answer.exitStatus, 1) << method << " " << params << ": " << answer.output;
        EXPECT_EQ(answer.json["success"], Json::Value(false)) << answer.output;
        // If the answer has no error, the lookups give null and asInt makes it 0, which matches
        // none of the codes the tests expect.
        return answer.json["error"]["code"].asInt();
    }

    qarntest::TempDir dir_{"qarn-module-e2e"};
    std::string share_;
};

// The name and protocol are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. TLS is off in the result, and "enable" is not among the members.
std::string CreateParams(const std::string& name, int port, const std::string& protocol) {
    // Ports are free ones from the kernel: the port check test-binds them.
    return R"({"name":")" + name + R"(","format":"%msg%","port":)" + std::to_string(port) +
           R"(,"protocol":")" + protocol + R"(","ssl":false})";
}

TEST_F(EndToEnd, RuleLifecycleAcrossProcesses) {
    const int web = FreePort("tcp"), changedPort = FreePort("tcp"), syslog = FreePort("tcp");
    EXPECT_TRUE(Data("create", CreateParams("web", web, "tcp")).isNull());

    const Json::Value list = Data("list");
    ASSERT_EQ(list["total"].asUInt(), 1u);
    const Json::Value got = Data("get", R"({"name":"web"})");
    EXPECT_EQ(list["items"][0], got);
    EXPECT_EQ(got["format"], Json::Value("%msg%"));
    EXPECT_EQ(got["port"], Json::Value(web));
    // The create request did not mention "enable"; a new rule starts disabled.
    EXPECT_EQ(got["enable"], Json::Value(false));

    EXPECT_TRUE(Data("enable", R"({"name":"web"})").isNull());
    EXPECT_EQ(Data("get", R"({"name":"web"})")["enable"], Json::Value(true));

    // Set keeps the name, then renames; the enabled flag stays as stored. The
    // rule runs, so each set restarts its listener (TLS needs tcp).
    Data("set",
         R"({"origin_name":"web","name":"web","format":"<%pri%>","port":)" +
             std::to_string(changedPort) + R"(,"protocol":"tcp","ssl":true})");
    const Json::Value changed = Data("get", R"({"name":"web"})");
    EXPECT_EQ(changed["format"], Json::Value("<%pri%>"));
    EXPECT_EQ(changed["protocol"], Json::Value("tcp"));
    EXPECT_EQ(changed["port"], Json::Value(changedPort));
    EXPECT_EQ(changed["ssl"], Json::Value(true));
    EXPECT_EQ(changed["enable"], Json::Value(true));

    // This request says "enable":false while the stored flag is true. The flag must survive, which
    // shows that only enable and disable change it and that a rename carries it along.
    Data("set",
         R"({"origin_name":"web","name":"syslog","format":"x","port":)" + std::to_string(syslog) +
             R"(,"protocol":"tcp","ssl":false,"enable":false})");
    // After the rename the old name must be gone, not left as a second rule.
    EXPECT_EQ(ErrorCode("get", R"({"name":"web"})"), 5001);
    const Json::Value renamed = Data("get", R"({"name":"syslog"})");
    EXPECT_EQ(renamed["name"], Json::Value("syslog"));
    EXPECT_EQ(renamed["enable"], Json::Value(true));

    Data("disable", R"({"name":"syslog"})");
    EXPECT_EQ(Data("get", R"({"name":"syslog"})")["enable"], Json::Value(false));

    EXPECT_TRUE(Data("delete", R"({"name":"syslog"})").isNull());
    EXPECT_EQ(Data("list")["total"].asUInt(), 0u);
    // Once the rule is deleted, deleting or enabling it again is an error and not a silent
    // success.
    EXPECT_EQ(ErrorCode("delete", R"({"name":"syslog"})"), 5001);
    EXPECT_EQ(ErrorCode("enable", R"({"name":"syslog"})"), 5001);
}

TEST_F(EndToEnd, NamePortAndShareRefusals) {
    const int web = FreePort("tcp");
    Data("create", CreateParams("web", web, "tcp"));
    // Port and protocol differ from the first rule's, so the name is the only clash and 5013 is
    // the answer for it.
    EXPECT_EQ(ErrorCode("create", CreateParams("web", FreePort("udp"), "udp")), 5013);
    EXPECT_EQ(ErrorCode("create", CreateParams("other", web, "tcp")), 5009);
    // The same number is accepted over udp right after tcp was refused with 5009: ports clash only
    // within one protocol.
    Data("create", CreateParams("other", web, "udp"));
    // 0 and 70000 lie on either side of the valid range 1 to 65535; set is held to the upper bound
    // as well.
    EXPECT_EQ(ErrorCode("create", CreateParams("zero", 0, "tcp")), 5009);
    EXPECT_EQ(ErrorCode("create", CreateParams("high", 70000, "tcp")), 5009);
    EXPECT_EQ(ErrorCode("set",
                        R"({"origin_name":"web","name":"web","format":"f",)"
                        R"("port":70000,"protocol":"tcp","ssl":false})"),
              5009);
    // Renaming onto another rule's name is refused like creating it. The port is the rule's own,
    // so it cannot be the cause.
    EXPECT_EQ(ErrorCode("set",
                        R"({"origin_name":"web","name":"other","format":"f","port":)" +
                            std::to_string(web) + R"(,"protocol":"tcp","ssl":false})"),
              5013);

    // A missing parameter gets its own code, 120, and data that names the parameter and the
    // reason.
    const Answer param = Call("create", R"({"format":"f","port":1,"protocol":"tcp","ssl":false})");
    EXPECT_EQ(param.exitStatus, 1);
    EXPECT_EQ(param.json["error"]["code"], Json::Value(120));
    EXPECT_EQ(param.json["error"]["data"]["name"], Json::Value("name"));
    EXPECT_EQ(param.json["error"]["data"]["reason"], Json::Value("required"));

    // rmdir succeeds only on an empty directory, so this also shows that the rules created so far,
    // none of them enabled, left nothing in the share.
    ASSERT_EQ(rmdir(share_.c_str()), 0);
    EXPECT_EQ(ErrorCode("create", CreateParams("late", FreePort("tcp"), "tcp")), 5011);
    // The two rules are "web" and its udp neighbour "other": no refused create left a record, and
    // list works without the share.
    EXPECT_EQ(Data("list")["total"].asUInt(), 2u);
}

TEST_F(EndToEnd, SimultaneousCreatesOfOneNameLeaveOneRule) {
    Data("list");  // the store exists before the race
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 16; ++i) {
        // Each create asks for a free port of its own, so that the shared name is what they
        // compete for.
        commands.push_back(Command("create", CreateParams("race", FreePort("tcp"), "tcp")));
    }
    const std::vector<Answer> answers = RunTogether(commands);

    int successes = 0;
    for (const Answer& answer : answers) {
        // Indexing a JSON value that is neither null nor an object by name makes jsoncpp throw, so
        // the shape is checked first.
        ASSERT_TRUE(answer.json.isObject()) << "no answer: " << answer.output;
        if (answer.json["success"].asBool()) {
            EXPECT_EQ(answer.exitStatus, 0);
            ++successes;
        } else {
            EXPECT_EQ(answer.exitStatus, 1);
            const int code = answer.json["error"]["code"].asInt();
            // 5013 is the code for a taken name. 5001 is accepted too, so the test does not fix
            // how a loser of the race is turned down, only that it is.
            EXPECT_TRUE(code == 5013 || code == 5001) << answer.output;
        }
    }
    EXPECT_EQ(successes, 1);
    // One reported success is not enough: the store itself must hold a single rule, with no
    // duplicate from a call that reported failure.
    const Json::Value list = Data("list");
    ASSERT_EQ(list["total"].asUInt(), 1u);
    EXPECT_EQ(list["items"][0]["name"], Json::Value("race"));
}

}  // namespace

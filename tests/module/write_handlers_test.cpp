// The handlers of create, set, delete, enable and disable against the
// scripted rule library: which calls they make, in what order, and what
// they answer and log.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_harness.h"

namespace {

using namespace harness;

using WriteHandlers = FreshDouble;

// Sends requests to the module's write handlers and compares the outcome, the ordered text of the
// library calls and the log lines. A test scripts the results, sends a request and then reads
// Calls() and Logs(); loops over several requests reset the double each time, because calls, logs
// and scripted failures would otherwise pile up. Tests of set also need a stored rule, since that
// handler reads the rule before it writes. This helper and ExpectError hold the two shapes of
// answer, both with exactly one outcome and no data.
void ExpectSuccessWithoutData(const harness::Outcome& out) {
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_TRUE(out.success);
    EXPECT_TRUE(out.data.isNull());
}

// Unlike a refusal by a check, a handler's error carries only its code, so data must be null.
void ExpectError(const harness::Outcome& out, int code) {
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.code, code);
    EXPECT_TRUE(out.data.isNull());
}

// Has no enable member, so the added rule is expected to end in 0; the second request of the first
// test sets it and expects 1.
const char kCreate[] = R"({"name":"web","format":"%msg%","port":514,"protocol":"tcp","ssl":true})";

// ---- create

TEST_F(WriteHandlers, CreateVetsThenAddsTheRequestedRule) {
    ExpectSuccessWithoutData(harness::Call("create", Parse(kCreate)));
    EXPECT_EQ(Calls(),
              (Strings{"NameCheck(web)",
                       "PortCheck(web,514,tcp)",
                       "ShareCheck()",
                       "Add({web,%msg%,tcp,514,1,0})"}));
    EXPECT_TRUE(Logs().empty());

    ruledouble::Reset();
    Json::Value enabled = Parse(kCreate);
    enabled["enable"] = true;
    ExpectSuccessWithoutData(harness::Call("create", enabled));
    EXPECT_EQ(Calls().back(), "Add({web,%msg%,tcp,514,1,1})");
}

TEST_F(WriteHandlers, CreateStopsAtTheFirstRefusal) {
    struct Case {
        // Points at the one Script result to fail. Setting it through Scripted().*c.result leaves
        // the other results at 0, so the handler gets exactly as far as that check.
        int ruledouble::Script::*result;
        int code;
        Strings calls;
    };
    const Case cases[] = {
        {&ruledouble::Script::nameCheckResult, 5013, {"NameCheck(web)"}},
        {&ruledouble::Script::portCheckResult, 5009, {"NameCheck(web)", "PortCheck(web,514,tcp)"}},
        {&ruledouble::Script::shareCheckResult,
         5011,
         {"NameCheck(web)", "PortCheck(web,514,tcp)", "ShareCheck()"}},
    };
    for (const Case& c : cases) {
        ruledouble::Reset();
        Scripted().*c.result = -1;
        ExpectError(harness::Call("create", Parse(kCreate)), c.code);
        EXPECT_EQ(Calls(), c.calls) << c.code;
        // A refusal by one of the three checks is answered but not logged, unlike a failed Add.
        EXPECT_TRUE(Logs().empty()) << c.code;
    }
}

TEST_F(WriteHandlers, CreateFailedAddIsLogged) {
    // A value other than -1 shows that the library's own number is not passed on: the answer is
    // 5001 all the same.
    Scripted().addResult = -3;
    ExpectError(harness::Call("create", Parse(kCreate)), 5001);
    EXPECT_EQ(Calls().size(), 4u);
    // Must be fatal, because the next line reads Logs()[0].
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(Logs()[0], "Fail to add customized rule of Brisvale (web)");
}

TEST_F(WriteHandlers, CreatePassesEveryPortAndProtocolUnchanged) {
    // Unlike set, create has no range test of its own: -1 and 70000 reach PortCheck, and its
    // scripted 0 lets the request succeed.
    for (int port : {-1, 0, 65536, 70000}) {
        ruledouble::Reset();
        Json::Value params = Parse(kCreate);
        params["port"] = port;
        ExpectSuccessWithoutData(harness::Call("create", params));
        EXPECT_EQ(Calls()[1], "PortCheck(web," + std::to_string(port) + ",tcp)");
    }

    // Called without its check, the handler still folds no case.
    ruledouble::Reset();
    Json::Value upper = Parse(kCreate);
    upper["protocol"] = "TCP";
    // RunHandler is used because the check refuses "TCP", so Call would not get as far as the
    // handler.
    ExpectSuccessWithoutData(harness::RunHandler("create", upper));
    EXPECT_EQ(Calls()[1], "PortCheck(web,514,TCP)");
    EXPECT_EQ(Calls()[3], "Add({web,%msg%,TCP,514,1,0})");
}

TEST_F(WriteHandlers, CreateTakesPositiveResultsAsSuccess) {
    // Only a negative result is a failure. A handler that tested for nonzero would stop at
    // NameCheck, and the count of four calls would not be met.
    Scripted().nameCheckResult = 1;
    Scripted().portCheckResult = 2;
    Scripted().shareCheckResult = 3;
    Scripted().addResult = 4;
    ExpectSuccessWithoutData(harness::Call("create", Parse(kCreate)));
    EXPECT_EQ(Calls().size(), 4u);
}

// ---- set

const char kSetRename[] =
    R"({"origin_name":"web","name":"web2","format":"f2","port":601,"protocol":"udp","ssl":false})";

class SetHandler : public WriteHandlers {
protected:
    void SetUp() override {
        WriteHandlers::SetUp();
        // This rule differs from kSetRename in name, format, protocol, port and ssl, so the
        // recorded Set shows which side each field came from. Reset() drops it, so tests that
        // reset midway must store it again.
        Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
    }

    static Json::Value Request(const char* name, int port) {
        // origin_name stays "web", so passing "web" as the name makes a request without a rename.
        Json::Value params = Parse(kSetRename);
        params["name"] = name;
        params["port"] = port;
        return params;
    }
};

// NameCheck gets the new name, while PortCheck and Get get the old one, under which the rule is
// still stored. In the written rule only the last field, enable, comes from the stored rule.
TEST_F(SetHandler, RenameGoesThroughEveryCheckThenReadsAndWrites) {
    ExpectSuccessWithoutData(harness::Call("set", Parse(kSetRename)));
    EXPECT_EQ(Calls(),
              (Strings{"NameCheck(web2)",
                       "PortCheck(web,601,udp)",
                       "ShareCheck()",
                       "Get(web)",
                       "Set(web,{web2,f2,udp,601,0,1})"}));
    EXPECT_TRUE(Logs().empty());
}

TEST_F(SetHandler, OnlyAChangedNameIsChecked) {
    ExpectSuccessWithoutData(harness::Call("set", Request("web", 601)));
    EXPECT_EQ(Calls().front(), "PortCheck(web,601,udp)");
    EXPECT_EQ(Calls().back(), "Set(web,{web,f2,udp,601,0,1})");

    ruledouble::Reset();
    Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
    // The names are compared by case: "WEB" against the origin "web" is a rename.
    ExpectSuccessWithoutData(harness::Call("set", Request("WEB", 601)));
    EXPECT_EQ(Calls().front(), "NameCheck(WEB)");

    // Same length, one byte apart after a NUL: still a rename.
    ruledouble::Reset();
    Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
    Json::Value params = Request("web", 601);
    // The length 4 keeps the NUL and the byte after it. A comparison that ended at the NUL would
    // see "we" on both sides and skip the name check.
    params["name"] = std::string("we\0b", 4);
    params["origin_name"] = std::string("we\0c", 4);
    harness::RunHandler("set", params);
    // The rest of the outcome does not matter here; rfind from position 0 only asks whether the
    // first call starts with "NameCheck(".
    EXPECT_EQ(Calls().front().rfind("NameCheck(", 0), 0u);
}

TEST_F(SetHandler, KeepsTheStoredEnableWhateverTheRequestSays) {
    for (bool stored : {true, false}) {
        ruledouble::Reset();
        Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, false, stored)}};
        Json::Value params = Parse(kSetRename);
        // The request asks for the opposite of the stored value, so a handler that took enable
        // from the request would fail in both rounds.
        params["enable"] = !stored;
        ExpectSuccessWithoutData(harness::Call("set", params));
        EXPECT_EQ(Calls().back(),
                  std::string("Set(web,{web2,f2,udp,601,0,") + (stored ? "1" : "0") + "})");
    }
}

TEST_F(SetHandler, PortRangeIsTestedAfterThePortCheckAndBeforeTheShare) {
    struct Case {
        int port;
        bool inRange;
    };
    for (const Case& c : {Case{0, true},
                          Case{65535, true},
                          Case{65536, false},
                          Case{-1, false},
                          Case{2147483647, false}}) {
        ruledouble::Reset();
        Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
        // The failing share check makes the code tell where the handler stopped. Port 65535 passes
        // the range test and ends at ShareCheck with 5011; 65536 ends before it with 5009, the
        // code a refused PortCheck also gives.
        Scripted().shareCheckResult = -1;
        const harness::Outcome out = harness::Call("set", Request("web", c.port));
        ExpectError(out, c.inRange ? 5011 : 5009);
        Strings expected{"PortCheck(web," + std::to_string(c.port) + ",udp)"};
        if (c.inRange) {
            expected.push_back("ShareCheck()");
        }
        EXPECT_EQ(Calls(), expected) << c.port;
    }
}

TEST_F(SetHandler, StopsAtTheFirstRefusal) {
    struct Case {
        int ruledouble::Script::*result;
        int code;
        // Calls made up to and including the refusing one. The request renames the rule, so
        // NameCheck is the first.
        std::size_t calls;
    };
    const Case cases[] = {
        {&ruledouble::Script::nameCheckResult, 5013, 1},
        {&ruledouble::Script::portCheckResult, 5009, 2},
        {&ruledouble::Script::shareCheckResult, 5011, 3},
    };
    for (const Case& c : cases) {
        ruledouble::Reset();
        Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
        Scripted().*c.result = -1;
        ExpectError(harness::Call("set", Parse(kSetRename)), c.code);
        EXPECT_EQ(Calls().size(), c.calls) << c.code;
        EXPECT_TRUE(Logs().empty()) << c.code;
    }
}

TEST_F(SetHandler, FailedReadLogsTheOriginNameAndWritesNothing) {
    // With no stored rule Get answers -1, so it must be the last call, with no Set after it.
    Scripted().rules.clear();
    ExpectError(harness::Call("set", Parse(kSetRename)), 5001);
    EXPECT_EQ(Calls().back(), "Get(web)");
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(Logs()[0], "Fail to get customized rule of Brisvale (web)");
}

TEST_F(SetHandler, FailedWriteLogsTheNewName) {
    Scripted().setResult = -1;
    ExpectError(harness::Call("set", Parse(kSetRename)), 5001);
    // The fifth call is the Set itself, recorded before its failure is answered.
    EXPECT_EQ(Calls().size(), 5u);
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(Logs()[0], "Fail to set customized rule of Brisvale (web2)");
}

// ---- delete, enable, disable

struct NamedCase {
    const char* method;
    const char* call;
    // The word in the log line, which can differ from the method: enable logs "start" and disable
    // logs "stop".
    const char* verb;
};

// GoogleTest finds this through the namespace of NamedCase and uses it to name the parameter in
// failure messages.
void PrintTo(const NamedCase& c, std::ostream* os) {
    *os << c.method;
}

class NamedHandler : public ::testing::TestWithParam<NamedCase> {
protected:
    void SetUp() override { ruledouble::Reset(); }
};

TEST_P(NamedHandler, SucceedsWithoutData) {
    ExpectSuccessWithoutData(harness::Call(GetParam().method, Parse(R"({"name":"web"})")));
    EXPECT_EQ(Calls(), Strings{GetParam().call});
    EXPECT_TRUE(Logs().empty());
}

TEST_P(NamedHandler, FailureIsLoggedWithItsVerb) {
    // Both results fail because the test serves all three methods: delete takes delResult, while
    // enable and disable take controlResult.
    Scripted().delResult = -1;
    Scripted().controlResult = -1;
    ExpectError(harness::Call(GetParam().method, Parse(R"({"name":"web"})")), 5001);
    EXPECT_EQ(Calls(), Strings{GetParam().call});
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(
        Logs()[0],
        std::string("Fail to ") + GetParam().verb + " customized rule of Brisvale (web)");
}

// The numbers run against intuition: enable sends command 0 and disable sends 1.
INSTANTIATE_TEST_SUITE_P(Methods, NamedHandler,
                         ::testing::Values(NamedCase{"delete", "Del(web)", "delete"},
                                           NamedCase{"enable", "Control(web,0)", "start"},
                                           NamedCase{"disable", "Control(web,1)", "stop"}),
                         [](const ::testing::TestParamInfo<NamedCase>& info) {
                             // Becomes the last part of the test's name, as in
                             // "Methods/NamedHandler.SucceedsWithoutData/delete".
                             return std::string(info.param.method);
                         });

// ---- exceptions from the rule library pass through every handler

TEST(HandlerExceptions, PassThroughToTheCaller) {
    struct Case {
        const char* method;
        const char* params;
        const char* throwIn;
    };
    const Case cases[] = {
        {"list", "{}", "Enum"},
        {"list", "{}", "Get"},
        {"get", R"({"name":"web"})", "Get"},
        {"create", kCreate, "NameCheck"},
        {"create", kCreate, "Add"},
        {"set", kSetRename, "PortCheck"},
        {"set", kSetRename, "Get"},
        {"set", kSetRename, "Set"},
        {"delete", R"({"name":"web"})", "Del"},
        {"enable", R"({"name":"web"})", "Control"},
        {"disable", R"({"name":"web"})", "Control"},
    };
    for (const Case& c : cases) {
        ruledouble::Reset();
        // Needed by the list case that throws in Get: with no names from Enum there would be no
        // rule to read and nothing would throw.
        Scripted().names = {"web", "mail"};
        // The case that throws in Set needs this rule too, because a failed Get would end the
        // handler before the write.
        Scripted().rules = {{"web", Rule("web", "f1", "tcp", 514, true, true)}};
        Scripted().throwIn = c.throwIn;
        EXPECT_THROW(harness::Call(c.method, Parse(c.params)), std::runtime_error)
            << c.method << " " << c.throwIn;
        // Must be fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(Calls().empty());
        // The throwing call is recorded before it throws, so it has to be the last one. The added
        // parenthesis makes the whole function name match and not just its beginning.
        EXPECT_EQ(Calls().back().rfind(std::string(c.throwIn) + "(", 0), 0u)
            << c.method << ": nothing may run after the throw";
        EXPECT_TRUE(Logs().empty()) << c.method;
    }
}

}  // namespace

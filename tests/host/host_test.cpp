// The host core against test modules (dispatch contract, host codes, module
// refusal) and qarn-host as a process (exit statuses, output streams, a rule
// store that cannot be opened).
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "dispatch.h"
#include "engines.h"
#include "qarn/webapi.h"
#include "temp_dir.h"

namespace Json {
// Readable failure messages for JSON values.
void PrintTo(const Value& value, std::ostream* os) {
    *os << qarnhost::ToLine(value);
}
}  // namespace Json

namespace {

namespace fs = std::filesystem;
using qarnhost::ErrorAnswer;
using qarnhost::Registry;

const char kModules[] = HOST_TEST_MODULES;
const char kGood[] = HOST_TEST_MODULES "/10-good.so";
const char kApi[] = "Test.Host";

Json::Value Parse(const std::string& text) {
    Json::Value v = QARN::WebAPIUtil::ParseJson(text);
    EXPECT_FALSE(v.isNull()) << "test JSON does not parse: " << text;
    return v;
}

// The full modules folder, loaded once: the good module, the refused ones,
// and one more good module that sorts after them.
class Dispatch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registry_ = new Registry;
        problems_ = new std::vector<std::string>;
        ASSERT_TRUE(registry_->LoadDir(kModules, problems_));
        // The same file again yields the handle the registry holds, and with
        // it the module's own call counters.
        void* handle = dlopen(kGood, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr) << dlerror();
        checks_ = reinterpret_cast<int (*)()>(dlsym(handle, "TestModuleChecks"));
        handlers_ = reinterpret_cast<int (*)()>(dlsym(handle, "TestModuleHandlers"));
        ASSERT_NE(checks_, nullptr);
        ASSERT_NE(handlers_, nullptr);
        dlclose(handle);
    }
    static void TearDownTestSuite() {
        delete registry_;
        delete problems_;
    }

    Json::Value Call(const std::string& method, const Json::Value& params = Json::Value(),
                     int version = 1) {
        return Body(registry_->Call(kApi, version, method, params));
    }

    // The result's answer, after checking that what the front ends send and
    // log of it (status, success, code) says what the answer says; its fault
    // is kept in fault_.
    Json::Value Body(const qarnhost::Result& result) {
        fault_ = result.fault;
        const bool success = result.body["success"].asBool();
        EXPECT_EQ(result.success, success) << qarnhost::ToLine(result.body);
        EXPECT_EQ(result.code, success ? 0 : result.body["error"]["code"].asInt())
            << qarnhost::ToLine(result.body);
        EXPECT_EQ(result.status, result.method.empty() && result.code == 103 ? 400u : 200u)
            << qarnhost::ToLine(result.body);
        return result.body;
    }

    static Registry* registry_;
    static std::vector<std::string>* problems_;
    static int (*checks_)();
    static int (*handlers_)();
    std::string fault_;
};

Registry* Dispatch::registry_ = nullptr;
std::vector<std::string>* Dispatch::problems_ = nullptr;
int (*Dispatch::checks_)() = nullptr;
int (*Dispatch::handlers_)() = nullptr;

TEST_F(Dispatch, RefusingCheckAnswersAndHandlerDoesNotRun) {
    int checks = checks_(), handlers = handlers_();
    EXPECT_EQ(Call("refuse"), Parse(R"({"success": false, "error": {"code": 120,
                        "data": {"name": "name", "reason": "required"}}})"));
    EXPECT_EQ(checks_(), checks + 1);
    EXPECT_EQ(handlers_(), handlers);
    EXPECT_TRUE(fault_.empty());
}

TEST_F(Dispatch, PassingCheckRunsHandlerWithTheSameRequest) {
    int handlers = handlers_();
    EXPECT_EQ(Call("echo", Parse(R"({"text": "hello"})")),
              Parse(R"({"success": true, "data": "hello"})"));
    EXPECT_EQ(handlers_(), handlers + 1);
    // The version is part of the triple: version 2 reaches another handler.
    EXPECT_EQ(Call("echo", Parse(R"({"text": "hello"})"), 2), ErrorAnswer(5001));
    EXPECT_TRUE(fault_.empty());
}

struct FaultCase {
    const char* method;
    const char* fault;  // part of the description
    bool handlerRuns;
};

TEST_F(Dispatch, ModuleFaultsAnswer100AndAreDescribed) {
    const FaultCase cases[] = {
        {"throw",
         "handler of \"Test.Host\" v1 \"throw\" (10-good.so) threw: handler ran out of luck",
         true},
        {"nothing", "set no outcome", true},
        {"twice", "set 2 outcomes", true},
        {"mute", "returned false without setting exactly one error", false},
        {"meddle", "returned true but set an outcome", false},
        {"odd",
         "check of \"Test.Host\" v1 \"odd\" (10-good.so) threw a non-standard exception",
         false},
    };
    for (const FaultCase& c : cases) {
        int handlers = handlers_();
        EXPECT_EQ(Call(c.method), ErrorAnswer(100)) << c.method;
        EXPECT_NE(fault_.find(c.fault), std::string::npos) << c.method << ": " << fault_;
        EXPECT_EQ(handlers_(), handlers + (c.handlerRuns ? 1 : 0)) << c.method;
    }
}

// The request scope opens before the check and closes after the handler,
// on every path: a refusal, a success and a throw.
struct ScopeLog {
    static int (*checks)();
    static int (*handlers)();
    static int opened, closed, checksAtOpen, checksAtClose, handlersAtClose;
    static void Open() {
        ++opened;
        checksAtOpen = checks();
    }
    static void Close() {
        ++closed;
        checksAtClose = checks();
        handlersAtClose = handlers();
    }
};
int (*ScopeLog::checks)() = nullptr;
int (*ScopeLog::handlers)() = nullptr;
int ScopeLog::opened, ScopeLog::closed, ScopeLog::checksAtOpen, ScopeLog::checksAtClose,
    ScopeLog::handlersAtClose;

TEST_F(Dispatch, CheckAndHandlerRunInsideOneRequestScope) {
    ScopeLog::checks = checks_;
    ScopeLog::handlers = handlers_;
    registry_->SetRequestScope({ScopeLog::Open, ScopeLog::Close});
    const std::pair<const char*, bool> cases[] = {
        {"refuse", false}, {"echo", true}, {"throw", true}, {"odd", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        int checks = checks_(), handlers = handlers_();
        ScopeLog::opened = ScopeLog::closed = 0;
        Call(c.first, Parse(R"({"text": "x"})"));
        EXPECT_EQ(ScopeLog::opened, 1);
        EXPECT_EQ(ScopeLog::closed, 1);
        EXPECT_EQ(ScopeLog::checksAtOpen, checks);
        EXPECT_EQ(ScopeLog::checksAtClose, checks + 1);
        EXPECT_EQ(ScopeLog::handlersAtClose, handlers + (c.second ? 1 : 0));
    }
    registry_->SetRequestScope(qarnhost::RuleLibraryScope());
}

TEST_F(Dispatch, UnknownTripleAnswers101) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"Test.Nope", 1, "echo"},
        {"Test.Host", 3, "echo"},
        {"Test.Host", 1, "ECHO"},
        {"test.host", 1, "echo"},
    };
    for (const auto& c : cases) {
        std::string api = std::get<0>(c), method = std::get<2>(c);
        EXPECT_EQ(Body(registry_->Call(api, std::get<1>(c), method, Json::Value())),
                  ErrorAnswer(101))
            << api << " " << method;
    }
}

TEST_F(Dispatch, MalformedRequestsAnswer103) {
    const char* malformed[] = {
        R"([])",
        R"("echo")",
        R"({"version": 1, "method": "echo"})",
        R"({"api": null, "version": 1, "method": "echo"})",
        R"({"api": 7, "version": 1, "method": "echo"})",
        R"({"api": "Test.Host", "method": "echo"})",
        R"({"api": "Test.Host", "version": "1", "method": "echo"})",
        R"({"api": "Test.Host", "version": 1.5, "method": "echo"})",
        R"({"api": "Test.Host", "version": 2147483648, "method": "echo"})",
        R"({"api": "Test.Host", "version": true, "method": "echo"})",
        R"({"api": "Test.Host", "version": 1})",
        R"({"api": "Test.Host", "version": 1, "method": ["echo"]})",
        R"({"api": "Test.Host", "version": 1, "method": "echo", "params": []})",
        R"({"api": "Test.Host", "version": 1, "method": "echo", "params": "text=hi"})",
        R"({"api": "Test.Host", "version": 1, "method": "echo", "params": 0})",
    };
    for (const char* text : malformed) {
        const qarnhost::Result result = registry_->Handle(Parse(text));
        EXPECT_EQ(Body(result), ErrorAnswer(103)) << text;
        EXPECT_EQ(result.status, 400u) << text;
        EXPECT_EQ(result.method, "") << text;
    }
    EXPECT_EQ(registry_->Handle(Json::Value()).status, 400u);
}

TEST_F(Dispatch, WellFormedRequestsReachTheMethod) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"api": "Test.Host", "version": 1, "method": "echo", "params": {"text": "a"}})",
         R"({"success": true, "data": "a"})"},
        {R"({"api": "Test.Host", "version": 1.0, "method": "echo", "params": {"text": "b"}})",
         R"({"success": true, "data": "b"})"},
        {R"({"api": "Test.Host", "version": 1, "method": "echo"})",
         R"({"success": true, "data": null})"},
        {R"({"api": "Test.Host", "version": 1, "method": "echo", "params": null})",
         R"({"success": true, "data": null})"},
        {R"({"api": "Test.Host", "version": 1, "method": "refuse", "params": {}})",
         R"({"success": false, "error": {"code": 120,
             "data": {"name": "name", "reason": "required"}}})"},
    };
    for (const auto& c : cases) {
        const qarnhost::Result result = registry_->Handle(Parse(c.first));
        EXPECT_EQ(Body(result), Parse(c.second)) << c.first;
        EXPECT_EQ(result.status, 200u) << c.first;
        EXPECT_FALSE(result.method.empty());
    }
}

TEST_F(Dispatch, ApisListsEveryLoadedMethodOnce) {
    EXPECT_EQ(registry_->Apis(), Parse(R"({"apis": [
        {"api": "Test.Bad", "version": 1, "methods": ["first", "second"],
         "module": "90-other.so"},
        {"api": "Test.Host", "version": 1,
         "methods": ["echo", "fail", "hang", "meddle", "mute", "nothing", "odd", "refuse",
                     "slow", "throw", "twice"],
         "module": "10-good.so"},
        {"api": "Test.Host", "version": 2, "methods": ["echo"], "module": "10-good.so"}]})"));
}

TEST_F(Dispatch, UnusableModulesAreRefusedByFileAndRow) {
    const std::pair<const char*, const char*> cases[] = {
        {"20-null-handler.so", "API table row 2 \"Test.Bad\" v1 \"second\" has no function"},
        {"21-null-method.so", "API table row 2 (\"Test.Bad\") has no method name"},
        {"22-duplicate.so", "API table row 3 repeats \"Test.Bad\" v1 \"first\" of row 1"},
        {"23-taken.so",
         "API table row 2 \"Test.Host\" v1 \"echo\" is already registered by 10-good.so"},
        {"24-no-check-row.so", "API table row 2 \"Test.Bad\" v1 \"second\" has no check table row"},
        {"25-no-api-row.so", "check table row 3 \"Test.Bad\" v1 \"third\" has no API table row"},
        {"26-null-check.so", "check table row 2 \"Test.Bad\" v1 \"second\" has no function"},
        {"27-no-symbol.so", "missing symbol GetAPICheckTable"},
        {"28-no-end.so", "API table has no terminating row within 4096 rows"},
        {"29-garbage.so", "cannot load"},
    };
    ASSERT_EQ(problems_->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& got = (*problems_)[i];
        std::string file = std::string(kModules) + "/" + cases[i].first + ": module refused: ";
        EXPECT_EQ(got.compare(0, file.size(), file), 0) << got;
        EXPECT_NE(got.find(cases[i].second), std::string::npos) << got;
    }
    // A module after the refused ones still serves.
    EXPECT_EQ(Body(registry_->Call("Test.Bad", 1, "second", Json::Value())),
              Parse(R"({"success": true, "data": null})"));
    // Refused modules are unloaded.
    EXPECT_EQ(
        dlopen((std::string(kModules) + "/20-null-handler.so").c_str(), RTLD_NOW | RTLD_NOLOAD),
        nullptr);
}

TEST(LoadDir, UnreadableFolderFails) {
    Registry registry;
    std::vector<std::string> problems;
    EXPECT_FALSE(registry.LoadDir("/nonexistent-qarn-modules", &problems));
    EXPECT_EQ(registry.Apis(), Parse(R"({"apis": []})"));
}

// qarn-host as a process.
using Outcome = qarntest::ChildRun;
using qarntest::ReadFile;

class Process : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(dir_ + "/share");
        qarntest::GiveToEngines(dir_ + "/share");
    }

    // `stdoutTo`, when given, is opened as standard output instead of a
    // file that is read back (/dev/full: an output that cannot be written).
    Outcome Host(std::vector<std::string> args, const std::string& stdoutTo = "") {
        args.insert(args.begin(), QARN_HOST_EXE);
        Outcome run = qarntest::RunChild(args, 20, stdoutTo);
        EXPECT_FALSE(run.timedOut);
        return run;
    }

    // `call` against the lone good module and a store of this test's own.
    Outcome CallHost(std::vector<std::string> rest) {
        std::vector<std::string> args = {"call",
                                         "--modules",
                                         HOST_TEST_CLEAN_MODULES,
                                         "--store",
                                         dir_ + "/rules.db",
                                         "--share=" + dir_ + "/share"};
        args.insert(args.end(), rest.begin(), rest.end());
        return Host(args);
    }

    qarntest::TempDir tmp_{"qarn-host-test"};
    const std::string dir_ = tmp_.path();
};

void ExpectOneLine(const Outcome& run, const std::string& answer) {
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    EXPECT_EQ(Parse(run.out), Parse(answer));
}

TEST_F(Process, CallPrintsOneLineAndExitsByAnswer) {
    Outcome ok = CallHost({kApi, "1", "echo", R"({"text": "two\nlines"})"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    ExpectOneLine(ok, R"({"success": true, "data": "two\nlines"})");

    Outcome noParams = CallHost({kApi, "1", "echo"});
    EXPECT_EQ(noParams.status, 0) << noParams.err;
    ExpectOneLine(noParams, R"({"success": true, "data": null})");

    Outcome refused = CallHost({kApi, "1", "refuse"});
    EXPECT_EQ(refused.status, 1);
    ExpectOneLine(refused, R"({"success": false, "error": {"code": 120,
                               "data": {"name": "name", "reason": "required"}}})");

    Outcome unknown = CallHost({kApi, "7", "echo"});
    EXPECT_EQ(unknown.status, 1);
    ExpectOneLine(unknown, R"({"success": false, "error": {"code": 101, "data": null}})");

    Outcome fault = CallHost({kApi, "1", "throw"});
    EXPECT_EQ(fault.status, 1);
    ExpectOneLine(fault, R"({"success": false, "error": {"code": 100, "data": null}})");
    EXPECT_NE(fault.err.find("handler ran out of luck"), std::string::npos) << fault.err;
}

TEST_F(Process, UsageFaultsExit2WithNothingOnStdout) {
    // A store of this test's own, so that the check below sees any store a
    // usage fault opened anyway (and none lands in the checkout's data folder).
    auto call = [this](std::vector<std::string> rest) {
        rest.insert(rest.begin(),
                    {"call", "--store", dir_ + "/rules.db", "--share", dir_ + "/share"});
        return rest;
    };
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        call({}),
        call({kApi, "1"}),
        call({kApi, "x", "echo"}),
        call({kApi, "1.5", "echo"}),
        call({kApi, "99999999999", "echo"}),
        call({kApi, "1", "echo", "[1]"}),
        call({kApi, "1", "echo", "text=hi"}),
        call({kApi, "1", "echo", "{}", "extra"}),
        call({"--bogus", kApi, "1", "echo"}),
        {"call", kApi, "1", "echo", "--store"},
        call({"--modules=", kApi, "1", "echo"}),
        call({"--store", "again.db", kApi, "1", "echo"}),
        call({"--share=", kApi, "1", "echo"}),
        call({kApi, "1", "echo", "--listen", "127.0.0.1:0"}),
        {"call", "--store", "--share", "x", kApi, "1", "echo"},
        {"apis", "--store", "x.db"},
        {"apis", "--modules", "/nonexistent-qarn-modules"},
    };
    for (const auto& args : cases) {
        Outcome run = Host(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.out, "") << shown;
        EXPECT_FALSE(run.err.empty()) << shown;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/rules.db"));
}

// What a usage fault says: the option at fault, where PARAMS went wrong, an
// option that took the operand after it as its value.
TEST_F(Process, UsageFaultsSayWhatIsWrong) {
    const std::string store = "--store=" + dir_ + "/rules.db";
    const std::string share = "--share=" + dir_ + "/share";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"call", store, share, kApi, "1", "echo", R"({"text": "a",})"},
         "PARAMS is not JSON: line 1, column 14"},
        {{"call", store, share, kApi, "1", "echo", "{\"text\": \"\xC3(\"}"},
         "PARAMS is not JSON: line 1, column 11"},
        {{"call", store, share, kApi, "1", "echo", "[1]"}, "PARAMS must be a JSON object"},
        {{"call", share, "--store", kApi, "1", "echo"},
         "--store took \"" + std::string(kApi) + "\" as its value"},
        {{"call", store, store, kApi, "1", "echo"}, "--store is given twice"},
        {{"call", "--store=", kApi, "1", "echo"}, "--store needs a value"},
        {{"apis", "--store", "x.db"}, "unknown option --store"},
        {{"serve", "--tls"}, "unknown option --tls"},
    };
    for (const Case& c : cases) {
        Outcome run = Host(c.args);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        // The message is the first line; the usage text follows it.
        const std::string first = run.err.substr(0, run.err.find('\n'));
        EXPECT_NE(first.find(c.message), std::string::npos) << c.message << "\n" << run.err;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/rules.db"));
}

// 101 on the command line names what is unknown on standard error and
// points to `apis`; standard output still carries the answer alone.
TEST_F(Process, UnknownTripleSaysWhichPart) {
    struct Case {
        std::vector<std::string> triple;
        const char* message;
    };
    const Case cases[] = {
        {{"No.Such.Api", "1", "echo"}, "no loaded module has the API \"No.Such.Api\""},
        {{kApi, "7", "echo"}, "has no version 7"},
        {{kApi, "1", "nosuch"}, "has no method \"nosuch\""},
    };
    for (const Case& c : cases) {
        Outcome run = CallHost(c.triple);
        EXPECT_EQ(run.status, 1) << c.message;
        ExpectOneLine(run, R"({"success": false, "error": {"code": 101, "data": null}})");
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("qarn-host apis"), std::string::npos) << run.err;
    }
}

// An answer that cannot be written after its request ran has a status of
// its own, apart from the usage status.
TEST_F(Process, UnwritableAnswerExits3) {
    Outcome call = Host({"call",
                         "--modules",
                         HOST_TEST_CLEAN_MODULES,
                         "--store",
                         dir_ + "/rules.db",
                         "--share",
                         dir_ + "/share",
                         kApi,
                         "1",
                         "echo"},
                        "/dev/full");
    EXPECT_EQ(call.status, 3) << call.err;
    EXPECT_NE(call.err.find("could not be written"), std::string::npos) << call.err;
    EXPECT_EQ(Host({"apis", "--modules", HOST_TEST_CLEAN_MODULES}, "/dev/full").status, 3);
    EXPECT_EQ(Host({"--version"}, "/dev/full").status, 3);
}

// Every command's --help describes each of its options; --version names
// the program.
TEST_F(Process, HelpDescribesEveryOptionAndVersionPrints) {
    const std::map<std::string, std::vector<std::string>> options = {
        {"call", {"--modules", "--store", "--share"}},
        {"apis", {"--modules"}},
        {"serve",
         {"--modules",
          "--store",
          "--share",
          "--listen",
          "--token-file",
          "--no-token",
          "--body-limit",
          "--page-dir",
          "--connection-limit",
          "--request-timeout"}},
    };
    for (const auto& [command, names] : options) {
        Outcome run = Host({command, "--help"});
        EXPECT_EQ(run.status, 0) << command;
        EXPECT_EQ(run.err, "") << command;
        for (const std::string& name : names) {
            // "  --name VALUE   description", up to the next option's line
            const std::string::size_type at = run.out.find("\n  " + name + " ");
            ASSERT_NE(at, std::string::npos) << command << " " << name << "\n" << run.out;
            const std::string entry = run.out.substr(at + 1, run.out.find("\n  --", at + 1) - at);
            EXPECT_GT(entry.size(), name.size() + 40) << command << ": " << entry;
        }
    }
    Outcome version = Host({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.compare(0, 10, "qarn-host "), 0) << version.out;
}

TEST_F(Process, HelpGoesToStdout) {
    Outcome run = Host({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("qarn-host call"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

TEST_F(Process, ApisListsTheModules) {
    Outcome run = Host({"apis", "--modules", HOST_TEST_CLEAN_MODULES});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    Json::Value apis = Parse(run.out)["apis"];
    ASSERT_EQ(apis.size(), 2u);
    EXPECT_EQ(apis[0]["api"], Json::Value(kApi));
    EXPECT_EQ(apis[0]["module"], Json::Value("10-good.so"));
}

TEST_F(Process, UnopenableStoreExits2AndCreatesNothing) {
    std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "just a file\n";
    const std::string stores[] = {
        "/nonexistent-qarn-dir/x.db", plain + "/x.db", dir_ + "/missing/deeper/x.db"};
    for (const std::string& store : stores) {
        Outcome run = Host({"call",
                            "--modules",
                            HOST_TEST_CLEAN_MODULES,
                            "--store",
                            store,
                            "--share",
                            dir_ + "/share",
                            kApi,
                            "1",
                            "echo"});
        EXPECT_EQ(run.status, 2) << store;
        EXPECT_EQ(run.out, "") << store;
        EXPECT_NE(run.err.find(store), std::string::npos) << run.err;
    }
    EXPECT_FALSE(fs::exists("/nonexistent-qarn-dir"));
    EXPECT_TRUE(fs::is_regular_file(plain));
    EXPECT_EQ(ReadFile(plain), "just a file\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"plain", "share"}));
}

}  // namespace

// The runtime-view module loaded with dlopen as a host loads it, its tables
// walked by (api, version, method), and its methods run over a scripted
// runtime view; "describe" and "preview" over the rule library itself (they
// read no store).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "module_loading.h"
#include "qarn/api_table.h"
#include "qarn/custrule_engine.h"
#include "qarn/custrule_format.h"
#include "qarn/webapi.h"
#include "runtime_double.h"

namespace {

const char kApi[] = "QARN.Core.SyslogClient.CustRuleRuntime";

void* Module() {
    static void* handle = moduleloading::Open(QARN_RUNTIME_MODULE_PATH);
    return handle;
}

const APITableEntry* ApiTable() {
    return moduleloading::ReadTables(Module()).api;
}

const CheckTableEntry* CheckTable() {
    return moduleloading::ReadTables(Module()).checks;
}

template <typename Row>
const Row* RequireRow(const Row* table, const std::string& method) {
    const Row* row = moduleloading::FindRow(table, kApi, method);
    if (row == nullptr) {
        throw std::runtime_error("no row for " + method);
    }
    return row;
}

using moduleloading::Parse;

// JSON as one line with sorted keys: numbers compare by value whatever
// their JSON holder type (a count is unsigned, a parsed literal signed).
std::string Text(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

struct Outcome {
    bool checkPassed;
    int outcomes;
    std::string answer;  // the response's answer, as the host sends it
};

std::string Expect(const std::string& text) {
    return Text(Parse(text));
}

// The host's order: the check, then the handler only if it passed.
Outcome Call(const std::string& method, const std::string& params) {
    QARN::APIRequest request(Parse(params));
    QARN::APIResponse response;
    const bool passed = RequireRow(CheckTable(), method)->check(&request, &response);
    if (passed) {
        RequireRow(ApiTable(), method)->handler(&request, &response);
    }
    return {passed, response.OutcomeCount(), Text(response.ToJson())};
}

QARNRuleRuntime Runtime(const std::string& name, const std::string& state,
                        const std::string& reason, int port, int pid, long long since,
                        unsigned long long received, unsigned long long failed,
                        long long lastReceived, unsigned long long dropped = 0) {
    const std::string protocol = port % 2 == 0 ? "tcp" : "udp";
    return {
        name, state, reason, protocol, port, pid, since, received, failed, lastReceived, dropped};
}

class RuntimeModule : public ::testing::Test {
protected:
    void SetUp() override { runtimedouble::Reset(); }
};

TEST_F(RuntimeModule, TablesHoldFiveMethodsEachWithItsCheck) {
    std::set<std::string> handlers;
    std::set<std::string> checks;
    const APITableEntry* api = ApiTable();
    for (; api->apiName != nullptr; ++api) {
        EXPECT_STREQ(api->apiName, kApi);
        EXPECT_EQ(api->version, 1);
        EXPECT_NE(api->handler, nullptr);
        EXPECT_TRUE(handlers.insert(api->method).second) << api->method;
    }
    EXPECT_EQ(api->handler, nullptr);
    const CheckTableEntry* check = CheckTable();
    for (; check->apiName != nullptr; ++check) {
        EXPECT_STREQ(check->apiName, kApi);
        EXPECT_EQ(check->version, 1);
        EXPECT_NE(check->check, nullptr);
        EXPECT_EQ(check->extra1, 0u);
        EXPECT_EQ(check->extra2, 0u);
        EXPECT_TRUE(checks.insert(check->method).second) << check->method;
    }
    EXPECT_EQ(check->check, nullptr);
    EXPECT_EQ(handlers,
              (std::set<std::string>{"status", "messages", "history", "describe", "preview"}));
    EXPECT_EQ(checks, handlers);
    EXPECT_EQ(dlsym(Module(), QARN_SYM_CHECK_TABLE), static_cast<const void*>(CheckTable()));
}

TEST_F(RuntimeModule, StatusAnswersEveryRuleWithTimesAsUtcTextOrNull) {
    runtimedouble::Scripted().rules = {
        // 2026-12-23T20:30:00Z and 20:31:05Z; a count beyond 32 bits.
        Runtime("web", "running", "", 1514, 4242, 1798057800LL, 5000000000ULL, 2, 1798057865LL),
        Runtime("edge", "failed", "port 515/udp is held by another program", 515, 0, 0, 0, 0, 0, 7),
    };

    runtimedouble::Scripted().rules[0].truncated = 3;
    runtimedouble::Scripted().rules[0].waiting = 4;
    runtimedouble::Scripted().rules[0].refused = 5;
    runtimedouble::Scripted().rules[0].fileBytes = 6000000000ULL;
    runtimedouble::Scripted().rules[0].forwarded = 8;
    runtimedouble::Scripted().rules[0].forwardQueued = 9;
    runtimedouble::Scripted().rules[0].forwardDropped = 10;
    const Outcome out = Call("status", "{\"ignored\": 1}");

    ASSERT_TRUE(out.checkPassed);
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_EQ(out.answer, Expect(R"({"success": true, "data": {"total": 2, "items": [
        {"name": "web", "state": "running", "reason": "", "protocol": "tcp", "port": 1514,
         "pid": 4242, "since": "2026-12-23T20:30:00Z", "received": 5000000000, "failed": 2,
         "dropped": 0, "truncated": 3, "waiting": 4, "refused": 5, "file_bytes": 6000000000,
         "last_received": "2026-12-23T20:31:05Z", "forwarded": 8, "forward_queued": 9,
         "forward_dropped": 10},
        {"name": "edge", "state": "failed", "reason": "port 515/udp is held by another program",
         "protocol": "udp", "port": 515, "pid": 0, "since": null, "received": 0, "failed": 0,
         "dropped": 7, "truncated": 0, "waiting": 0, "refused": 0, "file_bytes": 0,
         "last_received": null, "forwarded": 0, "forward_queued": 0, "forward_dropped": 0}]}})"));
}

// 0 is how the rule library records "never" or "not known", and a time at
// or before 1970 is none it could have seen: all are null. One second
// later is a time.
TEST_F(RuntimeModule, StatusTimesAtOrBeforeTheEpochAreNull) {
    runtimedouble::Scripted().rules = {
        Runtime("before", "stopped", "", 1514, 0, -1, 0, 0, -86400),
        Runtime("after", "stopped", "", 1516, 0, 1, 0, 0, 0),
    };

    const Json::Value items = Parse(Call("status", "{}").answer)["data"]["items"];

    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0]["since"].isNull()) << items[0];
    EXPECT_TRUE(items[0]["last_received"].isNull()) << items[0];
    EXPECT_EQ(items[1]["since"], "1970-01-01T00:00:01Z");
    EXPECT_TRUE(items[1]["last_received"].isNull()) << items[1];
}

TEST_F(RuntimeModule, StatusOfNoRulesAndAFailingView) {
    EXPECT_EQ(Call("status", "{}").answer,
              Expect(R"({"success": true, "data": {"items": [], "total": 0}})"));

    runtimedouble::Scripted().statusResult = -1;
    const Outcome out = Call("status", "{}");
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_EQ(out.answer, Expect(R"({"success": false, "error": {"code": 5001, "data": null}})"));
}

// A parameter the check refuses, and the answer's name and reason.
struct Refusal {
    const char* params;
    const char* name;
    const char* reason;
};

// Each of `refusals` is refused by the check of `method` with error 120,
// before the rule library is asked anything.
void ExpectRefused(const std::string& method, const std::vector<Refusal>& refusals) {
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.params);
        const Outcome out = Call(method, c.params);
        EXPECT_FALSE(out.checkPassed);
        EXPECT_EQ(out.outcomes, 1);
        Json::Value expected = Parse(R"({"success": false, "error": {"code": 120}})");
        expected["error"]["data"]["name"] = c.name;
        expected["error"]["data"]["reason"] = c.reason;
        EXPECT_EQ(out.answer, Text(expected));
    }
    EXPECT_TRUE(runtimedouble::Calls().empty());
}

// A poller naming the version it holds gets only what changed: a state
// changed, a rule added, a rule gone; nothing when nothing changed (the same
// version again); everything, marked so, for a version not known.
TEST_F(RuntimeModule, StatusChangedSinceAnswersOnlyWhatChanged) {
    runtimedouble::Scripted().rules = {
        Runtime("web", "running", "", 1514, 4242, 1798057800LL, 5, 0, 1798057865LL),
        Runtime("edge", "stopped", "", 515, 0, 0, 0, 0, 0),
        Runtime("old", "stopped", "", 516, 0, 0, 0, 0, 0),
    };
    const auto status = [this](const std::string& since) {
        Json::Value params(Json::objectValue);
        params["changed_since"] = since;
        return Parse(Call("status", Text(params)).answer)["data"];
    };
    const auto names = [](const Json::Value& list) {
        std::vector<std::string> out;
        for (const Json::Value& v : list)
            out.push_back(v.isObject() ? v["name"].asString() : v.asString());
        return out;
    };
    Json::Value first = status("");
    EXPECT_FALSE(first["changes_only"].asBool());
    EXPECT_EQ(names(first["items"]), (std::vector<std::string>{"web", "edge", "old"}));
    const std::string v1 = first["version"].asString();
    ASSERT_FALSE(v1.empty());

    Json::Value same = status(v1);
    Json::Value expected =
        Parse(R"({"items": [], "removed": [], "total": 3, "changes_only": true})");
    expected["version"] = v1;
    EXPECT_EQ(Text(same), Text(expected));

    auto& rules = runtimedouble::Scripted().rules;
    rules[0].received = 6;
    rules.erase(rules.begin() + 2);
    rules.push_back(Runtime("new", "failed", "cannot bind", 517, 0, 0, 0, 0, 0));
    Json::Value changed = status(v1);
    EXPECT_TRUE(changed["changes_only"].asBool());
    EXPECT_EQ(names(changed["items"]), (std::vector<std::string>{"web", "new"}));
    EXPECT_EQ(changed["items"][0]["received"], 6);
    EXPECT_EQ(names(changed["removed"]), std::vector<std::string>{"old"});
    EXPECT_EQ(changed["total"], 3);
    EXPECT_NE(changed["version"].asString(), v1);
    EXPECT_EQ(status(changed["version"].asString())["items"].size(), 0u);

    Json::Value unknown = status("another host's version");
    EXPECT_FALSE(unknown["changes_only"].asBool());
    EXPECT_EQ(names(unknown["items"]), (std::vector<std::string>{"web", "edge", "new"}));
    EXPECT_EQ(unknown["removed"].size(), 0u);
    runtimedouble::Reset();
    ExpectRefused("status", {{"{\"changed_since\": 3}", "changed_since", "type"}});
}

TEST_F(RuntimeModule, MessagesCheckRefusesBadParameters) {
    ExpectRefused("messages",
                  {
                      {"{}", "name", "required"},
                      {"{\"name\": null}", "name", "required"},
                      {"{\"name\": 7}", "name", "type"},
                      {"{\"name\": [\"web\"], \"limit\": 0}", "name", "type"},
                      {"{\"name\": \"web\", \"limit\": \"10\"}", "limit", "type"},
                      {"{\"name\": \"web\", \"limit\": 1.5}", "limit", "type"},
                      {"{\"name\": \"web\", \"limit\": true}", "limit", "type"},
                      {"{\"name\": \"web\", \"limit\": 4294967297}", "limit", "type"},
                      {"{\"name\": \"web\", \"limit\": 0}", "limit", "condition"},
                      {"{\"name\": \"web\", \"limit\": -1}", "limit", "condition"},
                      {"{\"name\": \"web\", \"limit\": 1001}", "limit", "condition"},
                      {"{\"name\": \"web\", \"before\": 12}", "before", "type"},
                      {"{\"name\": \"web\", \"contains\": [\"x\"]}", "contains", "type"},
                  });
}

TEST_F(RuntimeModule, MessagesAnswersTheNewestLinesOldestFirstAsTheyAre) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 150; ++i) {
        lines.push_back("line " + std::to_string(i));
    }
    lines.back() = "<b>bold</b> & \"quoted\" #011 tab";
    struct Case {
        const char* params;
        std::size_t limit;
    };
    const Case cases[] = {
        {"{\"name\": \"web\"}", 100},
        {"{\"name\": \"web\", \"limit\": null}", 100},
        {"{\"name\": \"web\", \"limit\": 1}", 1},
        {"{\"name\": \"web\", \"limit\": 1000}", 1000},
        {"{\"name\": \"web\", \"limit\": 3.0}", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        runtimedouble::Reset();
        runtimedouble::Scripted().lines["web"] = lines;
        const Outcome out = Call("messages", c.params);
        ASSERT_TRUE(out.checkPassed);
        EXPECT_EQ(runtimedouble::Calls(),
                  (std::vector<std::string>{"Messages(web," + std::to_string(c.limit) + ")"}));
        Json::Value expected = Parse(R"({"success": true, "data": {"name": "web", "lines": []}})");
        const std::size_t first = lines.size() - std::min(c.limit, lines.size());
        for (std::size_t i = first; i < lines.size(); ++i) {
            expected["data"]["lines"].append(lines[i]);
        }
        expected["data"]["older"] =
            first > 0 ? Json::Value("0:" + std::to_string(first)) : Json::Value();
        std::size_t searched = 0;
        for (std::size_t i = first; i < lines.size(); ++i) searched += lines[i].size() + 1;
        expected["data"]["searched"] = Json::UInt64(searched);
        EXPECT_EQ(out.answer, Text(expected));
    }

    runtimedouble::Scripted().lines["quiet"] = {};
    EXPECT_EQ(Call("messages", "{\"name\": \"quiet\"}").answer,
              Expect(R"({"success": true, "data": {"name": "quiet", "lines": [], "older": null,
                                  "searched": 0}})"));
}

// "before" and "contains" reach the library as given, its marker of the
// older lines comes back as "older", and a marker it does not know is a
// refused parameter.
TEST_F(RuntimeModule, MessagesPagesBackAndFiltersThroughTheLibrary) {
    runtimedouble::Scripted().lines["web"] = {"a disk", "b net", "c disk", "d net", "e disk"};
    Outcome out = Call("messages", R"({"name": "web", "limit": 2, "contains": "disk"})");
    EXPECT_EQ(out.answer,
              Expect(R"({"success": true, "data": {"name": "web", "lines": ["c disk", "e disk"],
                         "older": "0:2", "searched": 20}})"));
    out = Call("messages", R"({"name": "web", "limit": 2, "contains": "disk", "before": "0:2"})");
    EXPECT_EQ(out.answer, Expect(R"({"success": true, "data": {"name": "web", "lines": ["a disk"],
                         "older": null, "searched": 13}})"));
    out = Call("messages", R"({"name": "web", "before": "bad"})");
    EXPECT_EQ(out.answer, Expect(R"({"success": false, "error": {"code": 120,
                         "data": {"name": "before", "reason": "condition"}}})"));
    EXPECT_EQ(runtimedouble::Calls(),
              (std::vector<std::string>{"Messages(web,2,contains=disk)",
                                        "Messages(web,2,before=0:2,contains=disk)",
                                        "Messages(web,100,before=bad)"}));
}

TEST_F(RuntimeModule, MessagesOfAMissingRuleIs5001) {
    const Outcome out = Call("messages", "{\"name\": \"gone\", \"limit\": 5}");
    EXPECT_TRUE(out.checkPassed);
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_EQ(out.answer, Expect(R"({"success": false, "error": {"code": 5001, "data": null}})"));
    EXPECT_EQ(runtimedouble::Calls(), (std::vector<std::string>{"Messages(gone,5)"}));
}

TEST_F(RuntimeModule, HistoryAnswersEachCounterPerStepOrRefuses) {
    QARNRuleHistory history;
    history.received = {0, 12, 5000000000ULL};
    history.failed = {0, 1, 0};
    history.dropped = {0, 0, 2};
    history.refused = {3, 0, 0};
    runtimedouble::Scripted().histories["web"] = history;
    runtimedouble::Scripted().histories["new"] = QARNRuleHistory();

    EXPECT_EQ(Call("history", "{\"name\": \"web\"}").answer,
              Expect(R"({"success": true, "data": {"name": "web", "step": 10,
                  "received": [0, 12, 5000000000], "failed": [0, 1, 0], "dropped": [0, 0, 2],
                  "refused": [3, 0, 0]}})"));
    EXPECT_EQ(Call("history", "{\"name\": \"new\"}").answer,
              Expect(R"({"success": true, "data": {"name": "new", "step": 10, "received": [],
                  "failed": [], "dropped": [], "refused": []}})"));
    EXPECT_EQ(Call("history", "{\"name\": \"gone\"}").answer,
              Expect(R"({"success": false, "error": {"code": 5001, "data": null}})"));
    EXPECT_EQ(runtimedouble::Calls(),
              (std::vector<std::string>{"History(web)", "History(new)", "History(gone)"}));
    runtimedouble::Reset();
    ExpectRefused("history",
                  {
                      {"{}", "name", "required"},
                      {"{\"name\": null}", "name", "required"},
                      {"{\"name\": 7}", "name", "type"},
                  });
}

// The description comes from the rule library whole: the name rule, the
// protocols, the port range, the format's limit, and each placeholder and
// preset with its meaning.
TEST_F(RuntimeModule, DescribeAnswersWhatARuleMayHold) {
    const Outcome out = Call("describe", "{\"ignored\": 1}");
    ASSERT_TRUE(out.checkPassed);
    EXPECT_EQ(out.outcomes, 1);
    Json::Value answer = Parse(out.answer);
    ASSERT_TRUE(answer["success"].asBool()) << out.answer;
    Json::Value data = answer["data"];

    // Each placeholder and preset is the library's own, name and meaning, in
    // its order (which words they are is the library's test).
    QARNCustomizedRuleDescription library;
    ASSERT_GE(QARNCustomizedRuleDescribe(library), 0);
    const auto sameTerms = [](const Json::Value& answered,
                              const std::vector<QARNCustomizedRuleTerm>& terms) {
        ASSERT_TRUE(answered.isArray());
        ASSERT_EQ(answered.size(), terms.size());
        ASSERT_FALSE(terms.empty());
        for (Json::ArrayIndex i = 0; i < answered.size(); ++i) {
            EXPECT_EQ(answered[i]["name"], terms[i].name) << i;
            EXPECT_EQ(answered[i]["meaning"], terms[i].meaning) << i;
        }
    };
    sameTerms(data["format"]["placeholders"], library.placeholders);
    sameTerms(data["format"]["presets"], library.presets);
    data["format"].removeMember("placeholders");
    data["format"].removeMember("presets");
    EXPECT_EQ(Text(data), Expect(R"({
        "name": {"pattern": "^[A-Za-z0-9_-]{1,64}$", "characters": "A-Z a-z 0-9 _ -",
                 "min_length": 1, "max_length": 64},
        "protocols": ["tcp", "udp"], "port": {"min": 1, "max": 65535},
        "format": {"max_bytes": 1024}, "share_budget": 0})"));
    EXPECT_TRUE(runtimedouble::Calls().empty());
}

// The share's budget is the one the library's engines were configured with,
// in full past 32 bits, and 0 again once none is.
TEST_F(RuntimeModule, DescribeAnswersTheShareBudgetInForce) {
    const auto budgetShown = [&](unsigned long long budget) {
        QARNEngineSettings settings;
        settings.engineUser = "nobody";
        settings.shareBudget = budget;
        std::string error;
        EXPECT_EQ(QARNCustomizedRuleEngineConfigure(settings, &error), 0) << error;
        const Json::Value shown = Parse(Call("describe", "{}").answer)["data"]["share_budget"];
        EXPECT_TRUE(shown.isUInt64()) << shown;
        return shown.isUInt64() ? shown.asUInt64() : ~0ULL;
    };
    EXPECT_EQ(budgetShown(5ULL << 30), 5ULL << 30);
    EXPECT_EQ(budgetShown(0), 0ULL);
}

// The module's sample message in each preset and in templates, with the
// rule's name where one is given.
TEST_F(RuntimeModule, PreviewWritesTheSampleMessageInTheFormat) {
    struct Case {
        const char* params;
        const char* line;
    };
    const Case cases[] = {
        {R"({"format": ""})", "Dec 23 20:30:00 web-01 diskwatch[812] Disk /var is 91% full"},
        {R"({"format": "RFC3164", "name": "x"})",
         "Dec 23 20:30:00 web-01 diskwatch[812] Disk /var is 91% full"},
        {R"({"format": "RFC5424"})",
         "<28>1 2026-12-23T20:30:00+01:00 web-01 diskwatch 812 disk [origin ip=\"192.0.2.10\"] "
         "Disk /var is 91% full"},
        {R"({"format": "%rule% 100%% <%host%> %nope% %msg", "name": "pre"})",
         "pre 100% <web-01> %nope% %msg"},
        {R"({"format": "%rule%|%received%", "name": null})",
         "web|2026-12-23T19:30:00.412093+00:00"},
        {R"({"format": "%severity%.%facility% %pri% %app% %procid% %msgid% %fromip% %time%"})",
         "warning.daemon 28 diskwatch 812 disk 192.0.2.10 2026-12-23T20:30:00+01:00"},
        {R"({"format": "tab\there\u0000 \u00e9"})", "tab\there \xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const Outcome out = Call("preview", c.params);
        ASSERT_TRUE(out.checkPassed);
        EXPECT_EQ(out.outcomes, 1);
        Json::Value expected = Parse(R"({"success": true, "data": {}})");
        expected["data"]["line"] = c.line;
        EXPECT_EQ(out.answer, Text(expected));
    }
}

TEST_F(RuntimeModule, PreviewCheckRefusesBadParameters) {
    ExpectRefused("preview",
                  {
                      {"{}", "format", "required"},
                      {"{\"format\": null, \"name\": \"web\"}", "format", "required"},
                      {"{\"format\": 5}", "format", "type"},
                      {"{\"format\": [\"%msg%\"], \"name\": 5}", "format", "type"},
                      {"{\"format\": \"%msg%\", \"name\": 5}", "name", "type"},
                      {"{\"format\": \"%msg%\", \"name\": true}", "name", "type"},
                  });
}

}  // namespace

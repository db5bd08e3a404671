// list, get and the name-only check shared by get, delete, enable, disable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_harness.h"

namespace {

using namespace harness;

using ReadMethods = FreshDouble;

// {"items": [], "total": total} with "total" an unsigned integer.
void ExpectNoItems(const Json::Value& data, unsigned total) {
    // jsoncpp returns member names in sorted order, so the expected list is alphabetical and also
    // rules out extra members.
    EXPECT_EQ(data.getMemberNames(), (Strings{"items", "total"}));
    EXPECT_EQ(data["items"], Json::Value(Json::arrayValue));
    EXPECT_EQ(data["total"], Json::Value(total));
    EXPECT_EQ(data["total"].type(), Json::uintValue);
}

// The rule object exactly: six members, strings, an integer and booleans.
void ExpectRuleObject(const Json::Value& item, const _CUSTOMIZED_RULE_tag& rule) {
    ASSERT_TRUE(item.isObject());
    EXPECT_EQ(item.getMemberNames(),
              (Strings{"enable", "format", "name", "port", "protocol", "ssl"}));
    EXPECT_EQ(item["name"], Json::Value(rule.name));
    EXPECT_EQ(item["format"], Json::Value(rule.format));
    EXPECT_EQ(item["protocol"], Json::Value(rule.protocol));
    // The type is checked apart from the value because asInt and asBool convert: a port sent as
    // 514.0 would pass the value test alone.
    EXPECT_EQ(item["port"].type(), Json::intValue);
    EXPECT_EQ(item["port"].asInt(), rule.port);
    EXPECT_EQ(item["ssl"].type(), Json::booleanValue);
    EXPECT_EQ(item["ssl"].asBool(), rule.ssl);
    EXPECT_EQ(item["enable"].type(), Json::booleanValue);
    EXPECT_EQ(item["enable"].asBool(), rule.enable);
}

// Between them the three rules cover both protocols, an empty format and the ports 0 and 65535.
// The first two have opposite ssl and enable flags, so a mix-up of the two would show.
const _CUSTOMIZED_RULE_tag kWeb = Rule("web", "%msg%", "tcp", 514, true, false);
const _CUSTOMIZED_RULE_tag kMail = Rule("mail", "", "udp", 0, false, true);
const _CUSTOMIZED_RULE_tag kAudit = Rule("audit", "<%pri%>", "udp", 65535, false, false);

TEST_F(ReadMethods, ListWithNoRulesIsAnEmptySuccess) {
    // list needs no parameters: a null request must pass its check.
    const harness::Outcome out = harness::Call("list", Json::Value());
    EXPECT_EQ(out.outcomes, 1);
    ASSERT_TRUE(out.success);
    ExpectNoItems(out.data, 0);
    EXPECT_EQ(Calls(), Strings{"Enum()"});
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ReadMethods, ListLeavesOutAnUnreadableRuleButCountsIt) {
    // "ghost" is enumerated but has no record, so reading it fails.
    Scripted().names = {"web", "ghost", "mail"};
    Scripted().rules = {{"web", kWeb}, {"mail", kMail}};

    const harness::Outcome out = harness::Call("list", Parse(R"({"ignored":1})"));
    ASSERT_TRUE(out.success);
    ASSERT_EQ(out.data.getMemberNames(), (Strings{"items", "total"}));
    ASSERT_EQ(out.data["items"].size(), 2u);
    ExpectRuleObject(out.data["items"][0], kWeb);
    ExpectRuleObject(out.data["items"][1], kMail);
    // total counts the enumerated names, here 3, while items has the 2 rules that could be read.
    // The two differ whenever a read fails.
    EXPECT_EQ(out.data["total"], Json::Value(3u));
    EXPECT_EQ(out.data["total"].type(), Json::uintValue);
    // "mail" is read after "ghost" has failed, so one bad rule does not end the loop, and items
    // keep the enumeration's order.
    EXPECT_EQ(Calls(), (Strings{"Enum()", "Get(web)", "Get(ghost)", "Get(mail)"}));
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(Logs()[0], "Fail to get customized rule of Brisvale (ghost)");
}

TEST_F(ReadMethods, ListWithEveryReadFailingLogsEachName) {
    // No rules are scripted, so both reads fail. The call is still a success, with total 2, no
    // items and one log line per name.
    Scripted().names = {"a", "b"};

    const harness::Outcome out = harness::Call("list", Json::Value());
    ASSERT_TRUE(out.success);
    ExpectNoItems(out.data, 2);
    ASSERT_EQ(Logs().size(), 2u);
    harness::ExpectLogLine(Logs()[0], "Fail to get customized rule of Brisvale (a)");
    harness::ExpectLogLine(Logs()[1], "Fail to get customized rule of Brisvale (b)");
}

TEST_F(ReadMethods, ListEnumerationFailureReadsNothing) {
    Scripted().names = {"web"};  // left behind by the failing enumeration
    Scripted().rules = {{"web", kWeb}};
    // A negative result is the failure. The name the library left behind must be neither read nor
    // returned, so Enum is the only call.
    Scripted().enumResult = -1;

    const harness::Outcome out = harness::Call("list", Json::Value());
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.code, 5001);
    EXPECT_TRUE(out.data.isNull());
    EXPECT_EQ(Calls(), Strings{"Enum()"});
    ASSERT_EQ(Logs().size(), 1u);
    harness::ExpectLogLine(Logs()[0], "Fail to enumerate customized rule");
}

TEST_F(ReadMethods, PositiveLibraryResultsAreSuccess) {
    Scripted().names = {"web"};
    Scripted().rules = {{"web", kWeb}};
    // Only negative results may count as errors. The 4 does not match the single name either: the
    // list follows the names, not the number returned.
    Scripted().enumResult = 4;
    Scripted().getResult = 1;

    const harness::Outcome list = harness::Call("list", Json::Value());
    ASSERT_TRUE(list.success);
    EXPECT_EQ(list.data["items"].size(), 1u);

    const harness::Outcome get = harness::Call("get", Parse(R"({"name":"web"})"));
    ASSERT_TRUE(get.success);
    ExpectRuleObject(get.data, kWeb);
    EXPECT_TRUE(Logs().empty());
}

TEST_F(ReadMethods, GetAnswersTheRuleObjectAlone) {
    Scripted().rules = {{"mail", kMail}, {"audit", kAudit}};

    for (const _CUSTOMIZED_RULE_tag& rule : {kMail, kAudit}) {
        Json::Value params;
        params["name"] = rule.name;
        const harness::Outcome out = harness::Call("get", params);
        EXPECT_EQ(out.outcomes, 1);
        ASSERT_TRUE(out.success) << rule.name;
        ExpectRuleObject(out.data, rule);
    }
    // One read per get and no enumeration: the handler asks for the rule by name directly.
    EXPECT_EQ(Calls(), (Strings{"Get(mail)", "Get(audit)"}));
}

TEST_F(ReadMethods, GetAndListGiveTheSameObject) {
    Scripted().names = {"web"};
    Scripted().rules = {{"web", kWeb}};
    const harness::Outcome got = harness::Call("get", Parse(R"({"name":"web"})"));
    const harness::Outcome listed = harness::Call("list", Json::Value());
    ASSERT_TRUE(got.success);
    ASSERT_TRUE(listed.success);
    ASSERT_EQ(listed.data["items"].size(), 1u);
    // Two null values would also compare equal, so the equality below proves something only once
    // this holds.
    EXPECT_TRUE(got.data.isObject());
    EXPECT_EQ(got.data, listed.data["items"][0]);
}

TEST_F(ReadMethods, GetOfAMissingRuleLogsTheRequestedName) {
    // A stored record under another name must not leak into the message.
    Scripted().rules = {{"other", kWeb}};

    // The "%s" shows how the name reaches the log: used as part of the format string it would be
    // expanded, whereas the message must repeat it unchanged.
    const harness::Outcome out = harness::Call("get", Parse(R"({"name":"gone %s"})"));
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.code, 5001);
    EXPECT_TRUE(out.data.isNull());
    EXPECT_EQ(Calls(), Strings{"Get(gone %s)"});
    ASSERT_EQ(Logs().size(), 1u);
    // 3 is the value of LOG_ERR, written out here and compared by its name in ExpectLogLine.
    EXPECT_EQ(Logs()[0].priority, 3);
    harness::ExpectLogLine(Logs()[0], "Fail to get customized rule of Brisvale (gone %s)");
}

TEST_F(ReadMethods, GetPassesTheEmptyNameToTheLibrary) {
    // A rule stored under the empty name makes the reads below succeed, which shows that an empty
    // name is passed on and not refused.
    Scripted().rules = {{"", kMail}};
    EXPECT_TRUE(harness::Call("get", Parse(R"({"name":""})")).success);
    // The handler's own default for an absent name is the empty name too.
    EXPECT_TRUE(harness::RunHandler("get", Json::Value()).success);
    EXPECT_EQ(Calls(), (Strings{"Get()", "Get()"}));
}

// The four name-only checks over one table of requests.
struct NameCase {
    const char* params;
    const char* error;  // the parameter-error object, or null when accepted
};

// Runs each test once per method name. It resets the double itself because its base is
// TestWithParam, not FreshDouble; without that, calls and logs from an earlier test would break
// the emptiness checks.
class NameOnlyCheck : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ruledouble::Reset(); }
};

TEST_P(NameOnlyCheck, JudgesTheNameAlone) {
    // A null name is treated as absent and gives "required"; a present value that is not a string
    // gives "type". The empty string passes, and a bad "port" is ignored since these methods take
    // only the name.
    const NameCase cases[] = {
        {R"({})", R"({"name":"name","reason":"required"})"},
        {R"({"name":null,"other":"x"})", R"({"name":"name","reason":"required"})"},
        {R"({"name":5})", R"({"name":"name","reason":"type"})"},
        {R"({"name":true})", R"({"name":"name","reason":"type"})"},
        {R"({"name":["web"]})", R"({"name":"name","reason":"type"})"},
        {R"({"name":"web"})", nullptr},
        {R"({"name":""})", nullptr},
        {R"({"name":"web","port":"x"})", nullptr},
    };
    for (const NameCase& c : cases) {
        const harness::Outcome out = harness::RunCheck(GetParam(), Parse(c.params));
        if (c.error == nullptr) {
            EXPECT_TRUE(out.checkPassed) << c.params;
            // An accepting check must leave the response untouched, because the handler that
            // follows sets the result on the same one.
            EXPECT_EQ(out.outcomes, 0) << c.params;
        } else {
            EXPECT_FALSE(out.checkPassed) << c.params;
            EXPECT_EQ(out.outcomes, 1) << c.params;
            EXPECT_EQ(out.code, 120) << c.params;
            EXPECT_EQ(out.data, Parse(c.error)) << c.params;
        }
    }
    // Over all the cases the checks neither called the library nor logged: a refusal is reported
    // through the response alone.
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Logs().empty());
}

TEST_P(NameOnlyCheck, RefusalKeepsTheHandlerFromRunning) {
    const harness::Outcome out = harness::Call(GetParam(), Parse(R"({"name":1})"));
    EXPECT_FALSE(out.checkPassed);
    // The one outcome is the check's own error; a handler that ran regardless would add a second
    // and show up in Calls.
    EXPECT_EQ(out.outcomes, 1);
    EXPECT_TRUE(Calls().empty());
}

// Both tests above run for each of these names. Another method that takes only a name can be
// covered by adding it here.
INSTANTIATE_TEST_SUITE_P(Methods, NameOnlyCheck,
                         ::testing::Values("get", "delete", "enable", "disable"));

}  // namespace

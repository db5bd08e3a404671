// The checks of create and set: type tests in order, then the protocol.
#include <gtest/gtest.h>

#include <string>

#include "module_harness.h"

namespace {

using harness::Parse;

// A change to a valid request (a member set or, with a null value, removed)
// and the error it must give; error null means accepted.
struct WriteCheckCase {
    const char* change;
    // JSON of the expected error data, compared as a parsed value, so the order of its members
    // does not matter.
    const char* error;
};

// Accepted as it stands, which the "{}" case confirms, so a refusal comes from the change alone.
// It has no enable member, because create does not require one.
const char kCreateBase[] =
    R"({"name":"web","format":"%msg%","port":514,"protocol":"tcp","ssl":false})";
const char kSetBase[] =
    R"({"name":"web2","origin_name":"web","format":"%msg%","port":514,"protocol":"udp","ssl":true})";

Json::Value Apply(const char* base, const char* change) {
    Json::Value params = Parse(base);
    const Json::Value delta = Parse(change);
    for (const std::string& key : delta.getMemberNames()) {
        // Null is the mark for removal, so a case cannot send an explicit null: {"port":null}
        // tests a request without a port. Other values replace the whole member.
        if (delta[key].isNull()) {
            params.removeMember(key);
        } else {
            params[key] = delta[key];
        }
    }
    return params;
}

void RunCases(const char* method, const char* base, const WriteCheckCase* begin,
              const WriteCheckCase* end) {
    // Reset once for all the cases: the calls and logs are tested after the loop and must have
    // stayed empty throughout.
    ruledouble::Reset();
    for (const WriteCheckCase* c = begin; c != end; ++c) {
        const harness::Outcome out = harness::RunCheck(method, Apply(base, c->change));
        if (c->error == nullptr) {
            EXPECT_TRUE(out.checkPassed) << method << " " << c->change;
            // An accepted request gives no outcome here, since answering is left to the handler. A
            // refusal gives exactly one, with code 120.
            EXPECT_EQ(out.outcomes, 0) << method << " " << c->change;
        } else {
            EXPECT_FALSE(out.checkPassed) << method << " " << c->change;
            EXPECT_EQ(out.outcomes, 1) << method << " " << c->change;
            EXPECT_EQ(out.code, 120) << method << " " << c->change;
            EXPECT_EQ(out.data, Parse(c->error)) << method << " " << c->change;
        }
    }
    EXPECT_TRUE(ruledouble::Calls().empty());
    EXPECT_TRUE(ruledouble::Logs().empty());
}

// The reasons differ by what is wrong: "required" for an absent member, "type" for a value of the
// wrong JSON type, "condition" for a string that is not an accepted protocol.
const char kName[] = R"({"name":"name","reason":"required"})";
const char kNameType[] = R"({"name":"name","reason":"type"})";
const char kProtocolCondition[] = R"({"name":"protocol","reason":"condition"})";

// Cases that change two members pin the order of the tests. With name removed and port "x" the
// error names name; with protocol "ftp" and ssl removed it names ssl, because the protocol's value
// is tested after the type of ssl. Ports -1 and 70000 and an empty name pass, so the check tests
// neither range nor emptiness there, and enable may have any type shown.
TEST(CreateCheck, FirstFailingTestWins) {
    const WriteCheckCase cases[] = {
        {R"({})", nullptr},
        {R"({"protocol":"udp"})", nullptr},
        {R"({"port":-1})", nullptr},
        {R"({"port":70000})", nullptr},
        {R"({"name":""})", nullptr},
        {R"({"enable":"yes"})", nullptr},
        {R"({"enable":[1]})", nullptr},
        {R"({"enable":true})", nullptr},
        {R"({"name":null})", kName},
        {R"({"name":null,"port":"x"})", kName},
        {R"({"name":7})", kNameType},
        {R"({"format":null})", R"({"name":"format","reason":"required"})"},
        {R"({"format":1,"ssl":"no"})", R"({"name":"format","reason":"type"})"},
        {R"({"port":null})", R"({"name":"port","reason":"required"})"},
        {R"({"port":"514"})", R"({"name":"port","reason":"type"})"},
        {R"({"port":1.5})", R"({"name":"port","reason":"type"})"},
        {R"({"protocol":null})", R"({"name":"protocol","reason":"required"})"},
        {R"({"protocol":6})", R"({"name":"protocol","reason":"type"})"},
        {R"({"ssl":null})", R"({"name":"ssl","reason":"required"})"},
        {R"({"ssl":1})", R"({"name":"ssl","reason":"type"})"},
        {R"({"protocol":"ftp"})", kProtocolCondition},
        {R"({"protocol":"TCP"})", kProtocolCondition},
        {R"({"protocol":"tcp "})", kProtocolCondition},
        {R"({"protocol":""})", kProtocolCondition},
        {R"({"protocol":"ftp","ssl":null})", R"({"name":"ssl","reason":"required"})"},
        {R"({"protocol":"ftp","ssl":"yes"})", R"({"name":"ssl","reason":"type"})"},
    };
    RunCases("create", kCreateBase, std::begin(cases), std::end(cases));
}

// origin_name is tested after name: with name 1 and no origin_name the error is the type of name.
// As in create, the protocol's value comes last, so "icmp" with ssl 0 reports ssl. A name equal to
// origin_name is accepted, as is port 70000, which the set handler refuses later.
TEST(SetCheck, FirstFailingTestWins) {
    const WriteCheckCase cases[] = {
        {R"({})", nullptr},
        {R"({"protocol":"tcp"})", nullptr},
        {R"({"name":"web"})", nullptr},
        {R"({"port":70000})", nullptr},
        {R"({"enable":"yes"})", nullptr},
        {R"({"origin_name":null})", R"({"name":"origin_name","reason":"required"})"},
        {R"({"origin_name":5})", R"({"name":"origin_name","reason":"type"})"},
        {R"({"name":1,"origin_name":null})", kNameType},
        {R"({"name":null,"origin_name":null})", kName},
        {R"({"format":false})", R"({"name":"format","reason":"type"})"},
        {R"({"port":"514"})", R"({"name":"port","reason":"type"})"},
        {R"({"port":null,"protocol":"ftp"})", R"({"name":"port","reason":"required"})"},
        {R"({"protocol":["tcp"]})", R"({"name":"protocol","reason":"type"})"},
        {R"({"ssl":"true"})", R"({"name":"ssl","reason":"type"})"},
        {R"({"protocol":"Udp"})", kProtocolCondition},
        {R"({"protocol":"icmp","ssl":0})", R"({"name":"ssl","reason":"type"})"},
    };
    RunCases("set", kSetBase, std::begin(cases), std::end(cases));
}

}  // namespace

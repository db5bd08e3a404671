// The policy module as shipped: QARN.Core.SyslogClient.CustRulePolicy.so
// loaded by a real `qarn-host serve` from its modules folder, over the
// SQLite rule library and real engines, asked over HTTP. Every engine a
// test starts is stopped by disabling its rule, and any left is killed by
// its pid, found from the test's folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engines.h"
#include "free_port.h"
#include "host_process.h"
#include "json_parse.h"

namespace {

using qarntest::Client;
using qarntest::HostProcess;

const char kPolicyApi[] = "QARN.Core.SyslogClient.CustRulePolicy";

// A failed expectation here is recorded but does not stop the test, because the function returns a
// value and a fatal ASSERT needs a void function. The offending text is printed with the failure.
Json::Value Parse(const std::string& text) {
    Json::Value v = qarntest::ParseStrict(text);
    EXPECT_TRUE(v.isObject()) << text;
    return v;
}

// One udp datagram to the rule's port from `source` (a loopback address).
void SendUdpFrom(const char* source, int port, const std::string& text) {
    // The sender's address is what the rule judges, so the socket is bound to the chosen loopback
    // address before sending. Its port stays zero from the initializer, which lets the kernel pick
    // a free one.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    // The record needs a syslog header ahead of the text. Its priority 13 is facility 1 times 8
    // plus severity 5.
    const std::string record = "<13>Dec 25 10:00:00 probe app: " + text;
    EXPECT_EQ(
        sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(record.size()));
    close(fd);
}

class PolicyEndToEnd : public ::testing::Test {
protected:
    // `hostArgs` go to `qarn-host serve` after the defaults.
    explicit PolicyEndToEnd(const std::vector<std::string>& hostArgs = {}) : host(hostArgs) {}

    // Runs even when an ASSERT ended the test early, so an enabled rule does not leave its engine
    // behind. The host is still up here, since the fixture's members are destroyed only after this
    // returns.
    void TearDown() override {
        // If the reply carries no items, the lookup yields null and the loop runs zero times; the
        // sweep by folder below still takes place.
        const Json::Value rules = client.Call("list", Json::objectValue).json["data"]["items"];
        for (const Json::Value& rule : rules) {
            Json::Value name;
            name["name"] = rule["name"];
            client.Call("disable", name);
        }
        for (pid_t pid : qarntest::StopEnginesUnder(host.dir()))
            ADD_FAILURE() << "engine " << pid << " still ran after its rule was disabled";
    }

    Json::Value Api(const char* api, const std::string& method, const Json::Value& params) {
        return Api(client, api, method, params);
    }
    Json::Value Api(Client& via, const char* api, const std::string& method,
                    const Json::Value& params) {
        Json::Value request;
        request["api"] = api;
        request["version"] = 1;
        request["method"] = method;
        request["params"] = params;
        qarntest::Reply reply = via.Send("POST", "/webapi/entry", qarntest::Compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json;
    }
    Json::Value Policy(const std::string& method, const std::string& params) {
        return Api(kPolicyApi, method, Parse(params));
    }
    // The rule's policy as `get` answers it, without its revision.
    Json::Value PolicyFields(const std::string& name) {
        Json::Value params;
        params["name"] = name;
        Json::Value policy = Api(kPolicyApi, "get", params)["data"];
        EXPECT_TRUE(policy["revision"].isString()) << qarntest::Compact(policy);
        policy.removeMember("revision");
        return policy;
    }
    Json::Value StateOf(const std::string& name) {
        Json::Value status =
            Api("QARN.Core.SyslogClient.CustRuleRuntime", "status", Json::objectValue);
        for (const Json::Value& item : status["data"]["items"])
            if (item["name"] == name) return item;
        return Json::Value();
    }

    HostProcess host;
    Client client{host};
};

TEST_F(PolicyEndToEnd, TheHostLoadsItsTwoMethods) {
    qarntest::Reply apis = client.Send("GET", "/webapi/apis");
    bool found = false;
    for (const Json::Value& api : apis.json["apis"]) {
        if (api["api"] != kPolicyApi) continue;
        found = true;
        EXPECT_EQ(api["version"], 1);
        EXPECT_EQ(qarntest::Compact(api["methods"]), R"(["get","set"])");
        EXPECT_EQ(api["module"], "QARN.Core.SyslogClient.CustRulePolicy.so");
    }
    // Without this check the test would pass when the module is absent, as the expectations inside
    // the loop would not run.
    EXPECT_TRUE(found) << apis.body;
}

// Each refused request answers 120 with the field and the reason, or 5001.
TEST_F(PolicyEndToEnd, RefusedRequestsNameTheFieldAndTheReason) {
    ASSERT_EQ(client.Call("create", qarntest::Rule("web", FreePort("udp"), "udp")).json["success"],
              true);
    std::string many = "[";
    for (int i = 0; i < 257; ++i) many += std::string(i ? "," : "") + "\"10.0.0.1\"";
    many += "]";
    const struct {
        const char* method;
        std::string params;
        const char* answer;
    } cases[] = {
        {"get", "{}", R"({"name":"name","reason":"required"})"},
        {"set", R"({"name": null})", R"({"name":"name","reason":"required"})"},
        {"get", R"({"name": 5})", R"({"name":"name","reason":"type"})"},
        {"set",
         R"({"name": "web", "allowed_senders": "10.0.0.1"})",
         R"({"name":"allowed_senders","reason":"type"})"},
        {"set",
         R"({"name": "web", "allowed_senders": ["10.0.0.1", 7]})",
         R"({"name":"allowed_senders","reason":"type"})"},
        {"set",
         R"({"name": "web", "max_sessions": "2"})",
         R"({"name":"max_sessions","reason":"type"})"},
        {"set",
         R"({"name": "web", "rate_limit": 1.5})",
         R"({"name":"rate_limit","reason":"type"})"},
        {"set",
         R"({"name": "web", "client_certs": true})",
         R"({"name":"client_certs","reason":"type"})"},
        // Types are judged before domains.
        {"set",
         R"({"name": "web", "max_sessions": 0, "permitted_peers": [1]})",
         R"({"name":"permitted_peers","reason":"type"})"},
        {"set",
         R"({"name": "web", "allowed_senders": ["10.0.0.1/33"]})",
         R"({"name":"allowed_senders","reason":"condition"})"},
        {"set",
         R"({"name": "web", "allowed_senders": )" + many + "}",
         R"({"name":"allowed_senders","reason":"condition"})"},
        {"set",
         R"({"name": "web", "max_sessions": 0})",
         R"({"name":"max_sessions","reason":"condition"})"},
        {"set",
         R"({"name": "web", "max_sessions": 65536})",
         R"({"name":"max_sessions","reason":"condition"})"},
        {"set",
         R"({"name": "web", "rate_limit": -1})",
         R"({"name":"rate_limit","reason":"condition"})"},
        {"set",
         R"({"name": "web", "client_certs": "optional"})",
         R"({"name":"client_certs","reason":"condition"})"},
        // Past the field's 2^40 is out of its domain; past 64 bits no int at all.
        {"set",
         R"({"name": "web", "forward_queue_bytes": 1099511627777})",
         R"({"name":"forward_queue_bytes","reason":"condition"})"},
        {"set",
         R"({"name": "web", "forward_queue_bytes": 1e30})",
         R"({"name":"forward_queue_bytes","reason":"type"})"},
        {"set",
         R"({"name": "web", "permitted_peers": ["a\"b"]})",
         R"({"name":"permitted_peers","reason":"condition"})"},
        {"set", R"({"name": "web", "revision": 7})", R"({"name":"revision","reason":"type"})"},
        {"set",
         R"({"name": "web", "revision": ""})",
         R"({"name":"revision","reason":"condition"})"},
    };
    for (const auto& c : cases) {
        Json::Value answer = Policy(c.method, c.params);
        EXPECT_EQ(answer["error"]["code"], 120) << c.params;
        EXPECT_EQ(qarntest::Compact(answer["error"]["data"]), c.answer) << c.params;
    }
    // A size past 32 bits is stored and answered as it was given.
    EXPECT_EQ(Policy("set", R"({"name": "web", "forward_queue_bytes": 4294967296})")["success"],
              true);
    EXPECT_EQ(Policy("get", R"({"name": "web"})")["data"]["forward_queue_bytes"].asInt64(),
              4294967296LL);
    for (const char* method : {"get", "set"})
        EXPECT_EQ(Policy(method, R"({"name": "nosuch", "rate_limit": 5})")["error"]["code"], 5001)
            << method;
    // Without --tls-ca no rule may require client certificates.
    Json::Value required = Policy("set", R"({"name": "web", "client_certs": "required"})");
    EXPECT_EQ(qarntest::Compact(required),
              R"({"error":{"code":5001,"data":null},"success":false})");
    EXPECT_NE(host.Log().find("--tls-ca"), std::string::npos);
}

// A policy set through the module: read back whole, applied by the rule's
// engine (what it refuses shows as refused), and kept by a `set` of the
// rule that changes nothing, which leaves the engine running.
TEST_F(PolicyEndToEnd, APolicyIsStoredAppliedAndCounted) {
    const int port = FreePort("udp");
    Json::Value rule = qarntest::Rule("web", port, "udp", "%fromip% %msg%");
    rule["enable"] = true;
    ASSERT_EQ(client.Call("create", rule).json["success"], true);
    EXPECT_EQ(qarntest::Compact(PolicyFields("web")),
              R"({"allowed_senders":[],"client_certs":"none",)"
              R"("forward_queue_bytes":67108864,"forward_to":"","keep_files":4,)"
              R"("max_file_bytes":16777216,"max_sessions":200,"name":"web",)"
              R"("permitted_peers":[],"rate_limit":0})");
    ASSERT_EQ(Policy("set",
                     R"({"name": "web", "allowed_senders": ["127.0.0.2", "192.0.2.0/24"],
                         "max_sessions": 5, "rate_limit": 1000})")["success"],
              true);
    EXPECT_EQ(
        qarntest::Compact(PolicyFields("web")),
        R"({"allowed_senders":["127.0.0.2","192.0.2.0/24"],"client_certs":"none",)"
        R"("forward_queue_bytes":67108864,"forward_to":"","keep_files":4,)"
        R"("max_file_bytes":16777216,"max_sessions":5,"name":"web","permitted_peers":[],"rate_limit":1000})");

    const Json::Value pid = StateOf("web")["pid"];
    Json::Value same = qarntest::Rule("web", port, "udp", "%fromip% %msg%");
    same["origin_name"] = "web";
    ASSERT_EQ(client.Call("set", same).json["success"], true);
    ASSERT_EQ(Policy("set", R"({"name": "web", "max_sessions": 5})")["success"], true);
    EXPECT_EQ(StateOf("web")["pid"], pid);

    SendUdpFrom("127.0.0.3", port, "refused");
    SendUdpFrom("127.0.0.2", port, "allowed");
    Json::Value state;
    for (int i = 0; i < 60 && (state = StateOf("web"))["refused"] != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state["refused"], 1) << qarntest::Compact(state);
    // Only what the rule took: sent = received + refused.
    for (int i = 0; i < 60 && (state = StateOf("web"))["received"] != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state["received"], 1) << qarntest::Compact(state);
}

// A set that gives the revision it read stores only over that revision:
// a stale one is refused with the current one and stores nothing, of
// several sets made at once with one revision exactly one is stored, and a
// rename gives the policy another revision.
TEST_F(PolicyEndToEnd, ASetOverAStaleRevisionIsRefusedAndStoresNothing) {
    const int port = FreePort("udp");
    ASSERT_EQ(client.Call("create", qarntest::Rule("web", port, "udp")).json["success"], true);
    auto setAt = [&](Client& via, const std::string& name, const std::string& revision, int rate) {
        Json::Value params;
        params["name"] = name;
        params["revision"] = revision;
        params["rate_limit"] = rate;
        return Api(via, kPolicyApi, "set", params);
    };
    auto revisionOf = [&](const std::string& name) {
        Json::Value params;
        params["name"] = name;
        return Api(kPolicyApi, "get", params)["data"]["revision"].asString();
    };
    const std::string read = revisionOf("web");
    ASSERT_FALSE(read.empty());

    const Json::Value first = setAt(client, "web", read, 5);
    ASSERT_EQ(first["success"], true) << qarntest::Compact(first);
    const std::string stored = revisionOf("web");
    EXPECT_NE(stored, read);
    EXPECT_EQ(first["data"]["revision"], stored);

    EXPECT_EQ(qarntest::Compact(setAt(client, "web", read, 7)),
              R"({"error":{"code":5020,"data":{"revision":")" + stored + R"("}},"success":false})");
    EXPECT_EQ(PolicyFields("web")["rate_limit"], 5) << "a refused set stores nothing";
    EXPECT_EQ(setAt(client, "web", stored, 5)["success"], true) << "the current one is taken";
    EXPECT_EQ(revisionOf("web"), stored) << "a set that changes nothing keeps it";

    // Sets made at once over one revision, each through its own connection.
    const int kSetters = 8;
    std::vector<Json::Value> answers(kSetters);
    std::vector<std::thread> setters;
    for (int i = 0; i < kSetters; ++i)
        setters.emplace_back([&, i] {
            Client own(host);
            answers[static_cast<size_t>(i)] = setAt(own, "web", stored, 10 + i);
        });
    for (std::thread& t : setters) t.join();
    int won = -1, refused = 0;
    for (int i = 0; i < kSetters; ++i) {
        const Json::Value& a = answers[static_cast<size_t>(i)];
        if (a["success"] == true) {
            EXPECT_EQ(won, -1) << "a second set over the same revision was stored";
            won = i;
        } else {
            EXPECT_EQ(a["error"]["code"], 5020) << qarntest::Compact(a);
            ++refused;
        }
    }
    ASSERT_NE(won, -1);
    EXPECT_EQ(refused, kSetters - 1);
    EXPECT_EQ(PolicyFields("web")["rate_limit"], 10 + won);

    // A rename: the old revision no longer holds for the rule's new name.
    const std::string before = revisionOf("web");
    Json::Value renamed = qarntest::Rule("web2", port, "udp");
    renamed["origin_name"] = "web";
    ASSERT_EQ(client.Call("set", renamed).json["success"], true);
    EXPECT_NE(revisionOf("web2"), before);
    EXPECT_EQ(setAt(client, "web2", before, 20)["error"]["code"], 5020);
    EXPECT_EQ(setAt(client, "web", before, 20)["error"]["code"], 5001) << "no rule by the old name";
    EXPECT_EQ(PolicyFields("web2")["rate_limit"], 10 + won);
    // Without a revision a set stores as it always has.
    Json::Value plain;
    plain["name"] = "web2";
    plain["rate_limit"] = 30;
    EXPECT_EQ(Api(kPolicyApi, "set", plain)["success"], true);
    EXPECT_EQ(PolicyFields("web2")["rate_limit"], 30);
}

}  // namespace

namespace {

class PolicyUnderABudget : public PolicyEndToEnd {
protected:
    PolicyUnderABudget() : PolicyEndToEnd({"--share-budget", "1048576"}) {}
};

}  // namespace

// Under a share budget a rule's files must fit it, max_file_bytes times the
// files kept: sizes that do not are refused at their field, each judged
// with the rule's other size as stored. A running rule with the default
// sizes, which do not fit, has its file made smaller, as its state says.
TEST_F(PolicyUnderABudget, SizesPastTheBudgetAreRefusedAtTheirField) {
    ASSERT_EQ(client.Call("create", qarntest::Rule("web", FreePort("udp"), "udp")).json["success"],
              true);
    Json::Value on;
    on["name"] = "web";
    ASSERT_EQ(client.Call("enable", on).json["success"], true);
    EXPECT_EQ(StateOf("web")["reason"],
              "max_file_bytes 16777216 times the 5 files kept (keep_files + 1) is more than the "
              "share budget 1048576 (--share-budget): the message file rotates at 208896 bytes");
    const struct {
        const char* params;
        const char* refused;  // the field, or nullptr: taken
    } cases[] = {
        {R"({"name": "web", "max_file_bytes": 1048576})", "max_file_bytes"},
        {R"({"name": "web", "keep_files": 0})", "keep_files"},
        {R"({"name": "web", "max_file_bytes": 1048576, "keep_files": 0})", nullptr},
        {R"({"name": "web", "keep_files": 1})", "keep_files"},
        {R"({"name": "web", "max_file_bytes": 524288, "keep_files": 1})", nullptr},
        {R"({"name": "web", "max_file_bytes": 524289})", "max_file_bytes"},
        {R"({"name": "web", "max_file_bytes": 2147483647, "keep_files": 0})", "max_file_bytes"},
        {R"({"name": "web", "rate_limit": 10})", nullptr},  // no size: not judged
    };
    for (const auto& c : cases) {
        const Json::Value answer = Policy("set", c.params);
        if (c.refused == nullptr) {
            EXPECT_EQ(answer["success"], true) << c.params << " " << qarntest::Compact(answer);
            continue;
        }
        EXPECT_EQ(qarntest::Compact(answer["error"]),
                  std::string(R"({"code":120,"data":{"name":")") + c.refused +
                      R"(","reason":"condition"}})")
            << c.params;
    }
    EXPECT_EQ(qarntest::Compact(Policy("get", R"({"name": "web"})")["data"]["max_file_bytes"]),
              "524288");
    // Its sizes fit now: its engine, restarted with them, writes its file whole.
    EXPECT_EQ(StateOf("web")["state"], "running");
    EXPECT_EQ(StateOf("web")["reason"], "");
}

// The runtime view as shipped: the built module loaded by a real
// `qarn-host serve` over the SQLite rule library and real engines, asked
// over HTTP. Every engine a test starts is stopped by disabling its rule,
// and any left is killed by its pid, found from the test's folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "engines.h"
#include "free_port.h"
#include "host_process.h"

namespace {

using qarntest::Client;
using qarntest::HostProcess;
using qarntest::Reply;

const char kRuntimeApi[] = "QARN.Core.SyslogClient.CustRuleRuntime";

// Sends syslog lines to a tcp listener on loopback, one connection.
void SendTcp(int port, const std::vector<std::string>& messages) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (const std::string& message : messages) {
        const std::string line = "<13>Dec 23 20:30:00 probe app: " + message + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    close(fd);
}

class RuntimeEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        // Stop what the test started: disable every rule, then kill any
        // engine still running from the host's folder.
        const Json::Value rules = client.Call("list", Json::objectValue).json["data"]["items"];
        for (const Json::Value& rule : rules) {
            Json::Value name;
            name["name"] = rule["name"];
            client.Call("disable", name);
        }
        for (pid_t pid : qarntest::StopEnginesUnder(host.dir())) {
            ADD_FAILURE() << "engine " << pid << " still ran after its rule was disabled";
        }
    }

    Json::Value Runtime(const std::string& method, const Json::Value& params) {
        Json::Value request;
        request["api"] = kRuntimeApi;
        request["version"] = 1;
        request["method"] = method;
        request["params"] = params;
        const Reply reply = client.Send("POST", "/webapi/entry", qarntest::Compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json;
    }

    Json::Value Item(const std::string& name) {
        const Json::Value status = Runtime("status", Json::objectValue);
        for (const Json::Value& item : status["data"]["items"]) {
            if (item["name"] == name) {
                return item;
            }
        }
        return Json::Value();
    }

    // Polls the rule's state until `done` holds, for at most 10 seconds.
    template <typename Done>
    Json::Value ItemUntil(const std::string& name, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Json::Value item = Item(name);
        while (!done(item) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            item = Item(name);
        }
        return item;
    }

    HostProcess host;
    Client client{host.url()};
};

const std::regex kUtc("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$");

TEST_F(RuntimeEndToEnd, StoppedRulesAndRefusedParameters) {
    const int port = FreePort("udp");
    ASSERT_EQ(client.Call("create", qarntest::Rule("quiet", port, "udp")).json["success"], true);

    const Json::Value status = Runtime("status", Json::objectValue);
    ASSERT_EQ(status["success"], true) << qarntest::Compact(status);
    EXPECT_EQ(status["data"]["total"], 1);
    const Json::Value item = status["data"]["items"][0];
    EXPECT_EQ(item["name"], "quiet");
    EXPECT_EQ(item["state"], "stopped");
    EXPECT_EQ(item["protocol"], "udp");
    EXPECT_EQ(item["port"], port);
    EXPECT_EQ(item["pid"], 0);
    EXPECT_EQ(item["received"], 0);
    EXPECT_TRUE(item["last_received"].isNull());
    std::set<std::string> keys;
    for (const std::string& key : item.getMemberNames()) keys.insert(key);
    EXPECT_EQ(keys,
              (std::set<std::string>{"name",
                                     "state",
                                     "reason",
                                     "protocol",
                                     "port",
                                     "pid",
                                     "since",
                                     "received",
                                     "failed",
                                     "last_received"}));

    Json::Value params;
    params["name"] = "quiet";
    EXPECT_EQ(qarntest::Compact(Runtime("messages", params)),
              R"({"data":{"lines":[],"name":"quiet"},"success":true})");
    params["name"] = "gone";
    EXPECT_EQ(Runtime("messages", params)["error"]["code"], 5001);
    params["limit"] = 1001;
    EXPECT_EQ(
        qarntest::Compact(Runtime("messages", params)),
        R"({"error":{"code":120,"data":{"name":"limit","reason":"condition"}},"success":false})");
}

TEST_F(RuntimeEndToEnd, ARunningRuleCountsAndShowsWhatItReceived) {
    const int port = FreePort("tcp");
    Json::Value rule = qarntest::Rule("live", port, "tcp");
    rule["enable"] = true;
    ASSERT_EQ(client.Call("create", rule).json["success"], true);

    Json::Value item = Item("live");
    ASSERT_EQ(item["state"], "running") << qarntest::Compact(item);
    EXPECT_GT(item["pid"].asInt(), 0);
    EXPECT_TRUE(std::regex_match(item["since"].asString(), kUtc)) << item["since"];
    EXPECT_EQ(item["reason"], "");

    SendTcp(port, {"first", "<b>second</b> & more", "third"});
    item = ItemUntil("live", [](const Json::Value& i) { return i["received"].asUInt64() >= 3; });
    EXPECT_EQ(item["received"], 3) << qarntest::Compact(item);
    EXPECT_EQ(item["failed"], 0);
    EXPECT_TRUE(std::regex_match(item["last_received"].asString(), kUtc)) << item["last_received"];

    Json::Value params;
    params["name"] = "live";
    EXPECT_EQ(qarntest::Compact(Runtime("messages", params)["data"]["lines"]),
              R"(["first","<b>second</b> & more","third"])");
    params["limit"] = 2;
    EXPECT_EQ(qarntest::Compact(Runtime("messages", params)["data"]["lines"]),
              R"(["<b>second</b> & more","third"])");

    // Stopped, its counters are gone; its file, and so its lines, stay.
    Json::Value name;
    name["name"] = "live";
    ASSERT_EQ(client.Call("disable", name).json["success"], true);
    item = Item("live");
    EXPECT_EQ(item["state"], "stopped");
    EXPECT_EQ(item["pid"], 0);
    EXPECT_EQ(Runtime("messages", params)["data"]["lines"].size(), 2u);
}

}  // namespace

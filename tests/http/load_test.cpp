// Many clients at once against one store: every request is answered, none
// with a server error, and the store keeps its rules consistent.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "free_port.h"
#include "host_process.h"

namespace qarntest {
namespace {

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 200;

// Few names and few ports, so that clients keep colliding. The ports are
// free ones (enabled rules listen on them), picked once per run.
std::string PickName(std::mt19937& rng) {
    return "r" + std::to_string(std::uniform_int_distribution<int>(0, 11)(rng));
}
int PickPort(std::mt19937& rng) {
    static const std::vector<int> ports = [] {
        std::vector<int> p;
        for (int i = 0; i < 5; ++i) p.push_back(FreePort("tcp"));
        return p;
    }();
    return ports[std::uniform_int_distribution<std::size_t>(0, ports.size() - 1)(rng)];
}
std::string PickProtocol(std::mt19937& rng) {
    return std::uniform_int_distribution<int>(0, 1)(rng) ? "tcp" : "udp";
}

Json::Value MixedRequest(std::mt19937& rng, std::string* method) {
    static const char* const kMethods[] = {
        "create", "create", "set", "set", "get", "list", "enable", "disable", "delete"};
    *method = kMethods[std::uniform_int_distribution<int>(0, 8)(rng)];
    Json::Value params(Json::objectValue);
    if (*method == "create" || *method == "set") {
        params = Rule(PickName(rng), PickPort(rng), PickProtocol(rng));
        if (*method == "set") params["origin_name"] = PickName(rng);
    } else if (*method != "list") {
        params["name"] = PickName(rng);
    }
    return params;
}

struct Outcomes {
    std::mutex lock;
    std::map<std::string, int> counts;  // "method code" -> how many
    std::vector<std::string> failures;
};

void RunClient(const HostProcess* host, int seed, Outcomes* outcomes) {
    std::mt19937 rng(seed);
    Client client(*host);
    std::map<std::string, int> counts;
    std::vector<std::string> failures;
    for (int i = 0; i < kRequestsPerClient; ++i) {
        std::string method;
        Json::Value params = MixedRequest(rng, &method);
        Reply reply = client.Call(method, params);
        if (reply.status != 200 || !reply.json.isObject() || !reply.json["success"].isBool()) {
            failures.push_back(method + ": HTTP " + std::to_string(reply.status) + " " +
                               reply.body);
            continue;
        }
        std::string code =
            reply.json["success"].asBool() ? "ok" : reply.json["error"]["code"].asString();
        ++counts[method + " " + code];
    }
    std::lock_guard<std::mutex> hold(outcomes->lock);
    for (const auto& [key, n] : counts) outcomes->counts[key] += n;
    outcomes->failures.insert(outcomes->failures.end(), failures.begin(), failures.end());
}

// Rows of the store file, read directly: name -> "protocol/port".
std::map<std::string, std::string> StoreRows(const std::string& path, int* rows) {
    sqlite3* db = nullptr;
    std::map<std::string, std::string> out;
    *rows = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, protocol, port FROM rule", -1, &stmt, nullptr) ==
        SQLITE_OK) {
        *rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            ++*rows;
            out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))) + "/" +
                std::to_string(sqlite3_column_int(stmt, 2));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

TEST(ServeLoad, ManyClientsKeepTheStoreConsistent) {
    HostProcess host;
    Outcomes outcomes;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(RunClient, &host, 1000 + c, &outcomes);
    for (std::thread& t : clients) t.join();

    EXPECT_TRUE(outcomes.failures.empty())
        << outcomes.failures.size() << " failed, first: " << outcomes.failures.front();
    int answered = 0;
    std::string summary;
    for (const auto& [key, n] : outcomes.counts) {
        answered += n;
        summary += key + "=" + std::to_string(n) + " ";
        std::string code = key.substr(key.find(' ') + 1);
        EXPECT_TRUE(code == "ok" || code == "5001" || code == "5009" || code == "5013")
            << key << " x" << n;
    }
    EXPECT_EQ(answered, kClients * kRequestsPerClient) << summary;
    // The mix must have exercised both the changes and their conflicts.
    EXPECT_GT(outcomes.counts["create ok"], 0) << summary;
    EXPECT_GT(outcomes.counts["set ok"], 0) << summary;
    EXPECT_GT(outcomes.counts["create 5009"] + outcomes.counts["set 5009"], 0) << summary;
    EXPECT_GT(outcomes.counts["create 5013"] + outcomes.counts["set 5013"], 0) << summary;

    ASSERT_TRUE(host.Running());
    Client client(host);
    Reply list = client.Call("list", Json::objectValue);
    ASSERT_EQ(list.status, 200);
    std::set<std::string> names;
    std::set<std::pair<std::string, int>> endpoints;
    std::map<std::string, std::string> listed;
    for (const Json::Value& rule : list.json["data"]["items"]) {
        EXPECT_TRUE(names.insert(rule["name"].asString()).second) << rule["name"];
        EXPECT_TRUE(endpoints.insert({rule["protocol"].asString(), rule["port"].asInt()}).second)
            << rule["protocol"] << " " << rule["port"];
        listed[rule["name"].asString()] =
            rule["protocol"].asString() + "/" + std::to_string(rule["port"].asInt());
    }
    EXPECT_EQ(list.json["data"]["total"].asUInt(), names.size());

    int rows = 0;
    std::map<std::string, std::string> stored = StoreRows(host.storePath(), &rows);
    EXPECT_EQ(rows, static_cast<int>(stored.size())) << "a name stored twice";
    EXPECT_EQ(stored, listed);
    std::set<std::string> storedEndpoints;
    for (const auto& [name, endpoint] : stored)
        EXPECT_TRUE(storedEndpoints.insert(endpoint).second) << endpoint << " stored twice";

    // Still serving afterwards.
    EXPECT_EQ(client.Send("GET", "/webapi/apis").status, 200);
    EXPECT_EQ(client.Call("create", Rule("after-load", FreePort("tcp"), "tcp")).json["success"],
              true);
}

}  // namespace
}  // namespace qarntest

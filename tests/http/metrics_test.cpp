// GET /metrics and the runtime view's history, through the built qarn-host:
// the older text format passes the format's own checker (promtool) for 0, 1
// and 100 rules, a real Prometheus server scrapes the OpenMetrics answer
// and counts a rule's messages across an engine restart, the front-door
// rules hold for /metrics, and history never goes negative across a
// restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "free_port.h"
#include "host_process.h"
#include "json_parse.h"

namespace qarntest {
namespace {

const char kRuntimeApi[] = "QARN.Core.SyslogClient.CustRuleRuntime";
// Every character a rule name may hold, and as many as it may hold.
const char kEveryCharacter[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
const char kOldFormat[] = "Accept: text/plain;version=0.0.4;q=1,*/*;q=0.1";

// Whether `program` is on PATH.
bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Polls `done` every 50 ms until it holds or `seconds` have passed.
bool Eventually(const std::function<bool()>& done, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

int SendTcp(int port, int count, const std::string& text) {
    for (int i = 0; i < count; ++i) {
        std::string command = "logger --tcp -n 127.0.0.1 -P " + std::to_string(port) + " -t app '" +
                              text + " " + std::to_string(i) + "'";
        if (std::system(command.c_str()) != 0) return -1;
    }
    return 0;
}

// What `promtool check metrics` says of `text`: "" when it passes.
std::string PromtoolFaults(const TempDir& dir, const std::string& text) {
    const std::string in = dir.path() + "/scrape.txt", out = dir.path() + "/promtool.out";
    std::ofstream(in) << text;
    ChildIo io;
    io.in = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    io.out = OpenForWrite(out);
    io.err = io.out;
    const pid_t pid = StartChild({"promtool", "check", "metrics"}, io);
    close(io.in);
    close(io.out);
    const int status = WaitChild(pid, 30);
    return status == 0 ? "" : "promtool exit " + std::to_string(status) + ": " + ReadFile(out);
}

// How many lines of `text` begin with `prefix`.
int Lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) ++n;
        at = end + 1;
    }
    return n;
}

class Metrics : public ::testing::Test {
protected:
    Json::Value Create(const std::string& name, int port, bool enable) {
        Json::Value rule = Rule(name, port, "tcp");
        rule["enable"] = enable;
        return client.Call("create", rule).json;
    }
    // Changes nothing but restarts the rule's engine (set of an enabled rule).
    // A new engine for the rule: stopped, then started again (a set that
    // changes nothing keeps the engine it has).
    Json::Value Restart(const std::string& name) {
        Json::Value named;
        named["name"] = name;
        const Json::Value stopped = client.Call("disable", named).json;
        if (stopped["success"] != true) return stopped;
        return client.Call("enable", named).json;
    }
    Json::Value Runtime(const std::string& method, const Json::Value& params) {
        Json::Value request;
        request["api"] = kRuntimeApi;
        request["version"] = 1;
        request["method"] = method;
        request["params"] = params;
        return client.Send("POST", "/webapi/entry", Compact(request)).json;
    }
    Json::Value StatusOf(const std::string& name) {
        const Json::Value status = Runtime("status", Json::objectValue);
        for (const Json::Value& r : status["data"]["items"])
            if (r["name"] == name) return r;
        return Json::Value();
    }

    HostProcess host;
    Client client{host};
};

TEST_F(Metrics, TheOlderFormatPassesTheCheckerForNoneOneAndAHundredRules) {
    if (!OnPath("promtool")) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    TempDir dir;
    auto scrape = [&](int rules) {
        SCOPED_TRACE(std::to_string(rules) + " rules");
        const Reply reply = client.Send("GET", "/metrics", "", {kOldFormat});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(PromtoolFaults(dir, reply.body), "") << reply.body;
        EXPECT_EQ(Lines(reply.body, "qarn_rule_info{"), rules);
        EXPECT_EQ(Lines(reply.body, "qarn_rule_state{"), 3 * rules);
        EXPECT_EQ(Lines(reply.body, "qarn_rule_received_messages_total{"), rules);
        EXPECT_EQ(Lines(reply.body, "# EOF"), 0);
        return reply.body;
    };
    scrape(0);

    const int port = FreePort("tcp");
    ASSERT_EQ(Create(kEveryCharacter, port, true)["success"], true);
    const std::string one = scrape(1);
    const std::string name = std::string("{rule=\"") + kEveryCharacter + "\"}";
    EXPECT_EQ(Lines(one, "qarn_rule_up" + name + " 1"), 1) << one;
    EXPECT_EQ(Lines(one,
                    std::string("qarn_rule_info{rule=\"") + kEveryCharacter +
                        "\",protocol=\"tcp\",port=\"" + std::to_string(port) + "\"} 1"),
              1)
        << one;

    // Stopped rules hold no port, so the kernel may hand one out twice:
    // each rule gets one no other rule has.
    std::set<int> ports = {port};
    for (int i = 1; i < 100; ++i) {
        int free = FreePort("tcp");
        while (!ports.insert(free).second) free = FreePort("tcp");
        ASSERT_EQ(Create("r" + std::to_string(i), free, false)["success"], true) << i;
    }
    const std::string hundred = scrape(100);
    EXPECT_EQ(Lines(hundred, "qarn_rule_up{"), 100);
    EXPECT_EQ(Lines(hundred, "qarn_rule_state{rule=\"r7\",qarn_rule_state=\"stopped\"} 1"), 1);
    // The host's own families: the creates above, counted by method.
    EXPECT_EQ(Lines(hundred,
                    "qarn_http_requests_total{route=\"/webapi/entry\",api=\"QARN.Core."
                    "SyslogClient.CustRule\",method=\"create\",code=\"ok\",status=\"200\"} 100"),
              1)
        << hundred;
    EXPECT_EQ(Lines(hundred, "qarn_http_request_duration_seconds_bucket{le=\"+Inf\"}"), 1);
    EXPECT_EQ(Lines(hundred, "qarn_http_open_connections 1"), 1);
}

// Which format answers which Accept header: OpenMetrics unless the older
// one is preferred.
TEST_F(Metrics, AcceptChoosesTheFormat) {
    struct Case {
        const char* accept;
        bool open;
    };
    const Case cases[] = {
        {nullptr, true},
        {"Accept: */*", true},
        {"Accept: application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
         "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         true},
        {"Accept: text/plain", false},
        {"Accept: application/openmetrics-text;q=0.2, text/plain;version=0.0.4;q=0.3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accept == nullptr ? "no Accept" : c.accept);
        std::vector<std::string> headers;
        if (c.accept != nullptr) headers.push_back(c.accept);
        const Reply reply = client.Send("GET", "/metrics", "", headers);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Header("Content-Type"),
                  c.open ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                         : "text/plain; version=0.0.4; charset=utf-8");
        const bool ends =
            reply.body.size() >= 6 && reply.body.compare(reply.body.size() - 6, 6, "# EOF\n") == 0;
        EXPECT_EQ(ends, c.open);
    }
}

TEST_F(Metrics, HistoryCountsEveryMessageAcrossAnEngineRestart) {
    const int port = FreePort("tcp");
    ASSERT_EQ(Create("web", port, true)["success"], true);
    Json::Value name;
    name["name"] = "web";
    auto total = [&](const Json::Value& history, const char* counter) {
        unsigned long long sum = 0;
        for (const Json::Value& n : history[counter]) sum += n.asUInt64();
        return sum;
    };
    auto received = [&] { return total(Runtime("history", name)["data"], "received"); };

    ASSERT_EQ(SendTcp(port, 4, "before"), 0);
    EXPECT_TRUE(Eventually([&] { return received() == 4; })) << received() << host.Log();
    const int pid = StatusOf("web")["pid"].asInt();
    ASSERT_EQ(Restart("web")["success"], true);
    EXPECT_NE(StatusOf("web")["pid"].asInt(), pid);
    ASSERT_EQ(SendTcp(port, 2, "after"), 0);
    // The new engine counts 2 where the old one stood at 4: those 2 are
    // added, never 2 - 4.
    EXPECT_TRUE(Eventually([&] { return received() == 6; })) << received();

    const Json::Value history = Runtime("history", name)["data"];
    EXPECT_EQ(history["name"], "web");
    EXPECT_EQ(history["step"], 10);
    const Json::ArrayIndex steps = history["received"].size();
    EXPECT_GE(steps, 1u);
    EXPECT_LE(steps, 360u);
    for (const char* counter : {"failed", "dropped", "refused"}) {
        EXPECT_EQ(history[counter].size(), steps) << counter;
        EXPECT_EQ(total(history, counter), 0u) << counter;
    }
    name["name"] = "gone";
    EXPECT_EQ(Runtime("history", name)["error"]["code"], 5001);
}

// The front door of /webapi/ holds for /metrics: the token, on loopback as
// elsewhere, and the Host and Origin checks of a host without one.
TEST(MetricsFrontDoor, ScrapesNeedTheTokenAndAHostOfThisMachine) {
    TempDir dir;
    const std::string token = "scrape-3f9a0c1d7e";
    const std::string tokenFile = dir.path() + "/token";
    WriteTokenFile(tokenFile, token);
    for (const char* listen : {"0.0.0.0:0", "127.0.0.1:0"}) {
        HostProcess host({"--listen", listen, "--token-file", tokenFile});
        Client client(host.url());
        EXPECT_EQ(client.Send("GET", "/metrics").status, 401) << listen;
        EXPECT_EQ(client.Send("GET", "/metrics", "", {"Authorization: Bearer wrong"}).status, 401)
            << listen;
        const Reply ok = client.Send("GET", "/metrics", "", {"Authorization: Bearer " + token});
        EXPECT_EQ(ok.status, 200) << listen;
        EXPECT_NE(ok.body.find("qarn_http_open_connections"), std::string::npos);
        EXPECT_EQ(ok.body.find(token), std::string::npos);
    }
    HostProcess host({"--no-token"});
    Client client(host);
    EXPECT_EQ(client.Send("GET", "/metrics", "", {"Host: scraper.example:9100"}).status, 403);
    EXPECT_EQ(client.Send("GET", "/metrics", "", {"Origin: http://elsewhere.example"}).status, 403);
    EXPECT_EQ(client.Send("POST", "/metrics").status, 405);
    EXPECT_EQ(client.Send("GET", "/metrics").status, 200);
}

// A Prometheus server of its own: a temporary folder, loopback, one scrape
// a second of the host; stopped by its pid.
class Prometheus {
public:
    // `tokenFile`: the host's token, which the scrape sends as a bearer token.
    Prometheus(const std::string& target, const std::string& tokenFile) : port_(FreePort("tcp")) {
        const std::string config = dir_.path() + "/prometheus.yml";
        std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                              << "scrape_configs:\n  - job_name: qarn\n"
                              << "    authorization:\n      type: Bearer\n"
                              << "      credentials_file: " << tokenFile << "\n"
                              << "    static_configs:\n"
                              << "      - targets: ['" << target << "']\n";
        ChildIo io;
        io.out = OpenForWrite(dir_.path() + "/prometheus.log");
        io.err = io.out;
        pid_ = StartChild({"prometheus",
                           "--config.file=" + config,
                           "--storage.tsdb.path=" + dir_.path() + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                           "--log.level=warn"},
                          io);
        close(io.out);
        client_.reset(new Client("http://127.0.0.1:" + std::to_string(port_)));
    }
    ~Prometheus() {
        qarntest::Kill(pid_, SIGTERM);
        bool timedOut = false;
        WaitChild(pid_, 20, &timedOut);
    }
    bool Ready() { return client_->Send("GET", "/-/ready").status == 200; }
    std::string Log() const { return ReadFile(dir_.path() + "/prometheus.log"); }

    // The value of the one series `query` gives at `time` ("" for now), or
    // -1 when it gives none.
    double Query(const std::string& query, const std::string& time = "") {
        std::string path = "/api/v1/query?query=" + Escaped(query);
        if (!time.empty()) path += "&time=" + time;
        const Reply reply = client_->Send("GET", path);
        const Json::Value& result = reply.json["data"]["result"];
        if (reply.status != 200 || result.size() != 1) return -1;
        return std::atof(result[0]["value"][1].asCString());
    }
    // The time of the newest sample `query` gives, as the API writes it.
    std::string Newest(const std::string& query) {
        const Reply reply = client_->Send("GET", "/api/v1/query?query=" + Escaped(query));
        const Json::Value& result = reply.json["data"]["result"];
        return result.size() == 1 ? result[0]["value"][1].asString() : "";
    }

private:
    static std::string Escaped(const std::string& text) {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : text) {
            if (isalnum(c) || c == '_' || c == '.' || c == '-') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
    std::unique_ptr<Client> client_;
};

TEST_F(Metrics, APrometheusServerCountsARulesMessagesAcrossAnEngineRestart) {
    if (!OnPath("prometheus")) GTEST_SKIP() << "prometheus (Debian's package) is not installed";
    const int port = FreePort("tcp");
    ASSERT_EQ(Create("web", port, true)["success"], true);
    Prometheus prometheus(host.url().substr(std::string("http://").size()), host.tokenFile());
    ASSERT_TRUE(Eventually([&] { return prometheus.Ready(); }, 30)) << prometheus.Log();
    const std::string series = "qarn_rule_received_messages_total{rule=\"web\"}";
    // Scraped before anything was sent: the counter starts at 0 there.
    ASSERT_TRUE(Eventually([&] { return prometheus.Query(series) == 0; }, 30)) << prometheus.Log();
    EXPECT_EQ(prometheus.Query("up{job=\"qarn\"}"), 1);

    ASSERT_EQ(SendTcp(port, 5, "before"), 0);
    EXPECT_TRUE(Eventually([&] { return prometheus.Query(series) == 5; }));
    ASSERT_EQ(Restart("web")["success"], true);
    // A scrape of the new engine, then 3 more messages: the counter goes
    // from 5 down to 0 and up to 3.
    const double restarted =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_TRUE(Eventually([&] {
        return std::atof(prometheus.Newest("timestamp(" + series + ")").c_str()) > restarted;
    }));
    ASSERT_EQ(SendTcp(port, 3, "after"), 0);
    EXPECT_TRUE(Eventually([&] { return prometheus.Query(series) == 3; }));

    // At the newest sample the range holds the whole series, from its 0, so
    // increase() extrapolates nothing: 5 before the restart and 3 after.
    const std::string at = prometheus.Newest("timestamp(" + series + ")");
    EXPECT_DOUBLE_EQ(prometheus.Query("increase(" + series + "[10m])", at), 8);
    EXPECT_EQ(prometheus.Query("qarn_rule_up{rule=\"web\"}"), 1);
}

}  // namespace
}  // namespace qarntest

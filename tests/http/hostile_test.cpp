// `qarn-host serve` against hostile clients, over raw sockets on loopback:
// slow and idle connection floods, requests whose body length is ambiguous,
// a stop while many requests are half sent, and one source address that
// would crowd out the others. The host must go on answering a normal
// client through all of them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.h"
#include "host_process.h"

namespace qarntest {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a sanitizer build on a small machine, far below what a
// client that is locked out waits (the library's own timeout, 15 s and up).
constexpr auto kAnswerDeadline = std::chrono::seconds(5);

// The test holds many sockets at once.
void RaiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int PortOf(const HostProcess& host) {
    return std::atoi(host.url().c_str() + host.url().rfind(':') + 1);
}

// The header line that carries the host's token, for requests written by hand.
std::string Bearer(const HostProcess& host) {
    return "Authorization: Bearer " + host.token() + "\r\n";
}

// A connected socket from `source` (one of 127.0.0.0/8) to the host; -1 on
// failure.
int Connect(int port, const char* source = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A host whose backlog is full must not hang the test.
    timeval wait{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Many connections held open, closed with the object.
struct Crowd {
    std::vector<int> fds;
    ~Crowd() {
        for (int fd : fds) close(fd);
    }
    void Add(int port, int count, const char* source = "127.0.0.1") {
        for (int i = 0; i < count; ++i) {
            int fd = Connect(port, source);
            ASSERT_GE(fd, 0) << "connection " << i << " from " << source;
            fds.push_back(fd);
        }
    }
    // One more byte of a request that never ends, on every connection.
    void Drip(const char* request, size_t at) {
        const char byte = request[at % std::char_traits<char>::length(request)];
        for (int fd : fds) send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // How many the host has closed (a read sees the end, or a reset).
    int ClosedByHost() {
        int closed = 0;
        for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (poll(&p, 1, 0) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        return closed;
    }
};

// Sends `request` whole and reads until the host closes or the deadline
// passes; what came back, and in *closed whether the host closed.
std::string Exchange(int port, const std::string& request, const char* source = "127.0.0.1",
                     bool* closed = nullptr) {
    if (closed != nullptr) *closed = false;
    int fd = Connect(port, source);
    if (fd < 0) return "";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    const Clock::time_point until = Clock::now() + kAnswerDeadline;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 100};
        if (poll(&p, 1, 100) != 1) continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed != nullptr) *closed = true;
            break;
        }
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string EntryRequest(const std::string& body, const std::string& extraHeaders = "") {
    return "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kListBody =
    std::string(R"({"api":")") + kApi + R"(","version":1,"method":"list","params":{}})";

// A normal client's list, on a fresh connection, answered in time.
bool ListAnswered(int port, const std::string& extraHeaders = "",
                  const char* source = "127.0.0.1") {
    std::string reply = Exchange(port, EntryRequest(kListBody, extraHeaders), source);
    return reply.compare(0, 12, "HTTP/1.1 200") == 0 &&
           reply.find(R"("success":true)") != std::string::npos;
}

const char kSlowHeaders[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";

struct FloodCase {
    const char* what;
    bool drip;  // sends a byte of headers every round; else sends nothing
    int connections;
};

// A thousand connections that trickle headers or send nothing, below the
// host's default cap: every list of a normal client is answered meanwhile.
TEST(ServeHostile, FloodsDoNotLockOutANormalClient) {
    RaiseFileLimit();
    const FloodCase cases[] = {
        {"slow headers", true, 1000},
        {"idle", false, 1000},
    };
    for (const FloodCase& c : cases) {
        HostProcess host;
        const int port = PortOf(host);
        Crowd crowd;
        crowd.Add(port, c.connections);
        for (int round = 0; round < 15; ++round) {
            if (c.drip) crowd.Drip(kSlowHeaders, static_cast<size_t>(round));
            EXPECT_TRUE(ListAnswered(port, Bearer(host))) << c.what << ", round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The flood was held all along, not shed: the list got through
        // beside it.
        EXPECT_EQ(crowd.ClosedByHost(), 0) << c.what;
        EXPECT_EQ(host.Stop(), 0) << c.what;
    }
}

// Many clients creating rules at once against a host bound to 5 rules (in
// the config file, as an installed host is given it): exactly 5 are made,
// every other create answers 5001 and the host's log says why.
TEST(ServeHostile, ConcurrentCreatesStopAtTheBoundOnRules) {
    TempDir conf;
    const std::string file = conf.path() + "/serve.conf";
    const std::string token = RandomToken();
    WriteTokenFile(conf.path() + "/token", token);
    std::ofstream(file) << "max-rules 5\ntoken-file " << conf.path() << "/token\n";
    HostProcess host({"--config", file});
    const std::vector<std::string> bearer = {"Authorization: Bearer " + token};
    std::atomic<int> made{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&, i] {
            Client client(host.url());
            const Reply r =
                client.Call("create", Rule("c" + std::to_string(i), 30000 + i, "udp"), bearer);
            if (r.json["success"] == true)
                ++made;
            else if (r.json["error"]["code"] == 5001)
                ++refused;
            else
                ++other;
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(made.load(), 5);
    EXPECT_EQ(refused.load(), 11);
    EXPECT_EQ(other.load(), 0);
    Client admin(host.url());
    EXPECT_EQ(admin.Call("list", Json::objectValue, bearer).json["data"]["total"], 5);
    EXPECT_NE(host.Log().find("not created: the store holds 5 rules, the most this host allows "
                              "(--max-rules 5)"),
              std::string::npos)
        << host.Log();
    EXPECT_EQ(host.Stop(), 0);
}

// The heaviest search a caller may ask for, from more clients at once than
// the host has threads (it runs two a core, at most 32): a rule's file of 64
// lines of 65,000 "a" searched for 30,000 "a" and a "b", which once held a
// thread 40 s a request. The rule list and the runtime state are answered
// all the while: no request keeps a thread long enough to starve them.
TEST(ServeHostile, TheHeaviestSearchesLeaveListAndStatusAnswering) {
    HostProcess host;
    Client admin(host);
    ASSERT_EQ(admin.Call("create", Rule("heavy", FreePort("udp"), "udp")).json["success"], true);
    {
        std::ofstream file(host.dir() + "/share/heavy.log", std::ios::binary);
        for (int i = 0; i < 64; ++i) file << std::string(65000, 'a') << '\n';
        ASSERT_TRUE(file.flush());
    }
    Json::Value search;
    search["api"] = "QARN.Core.SyslogClient.CustRuleRuntime";
    search["version"] = 1;
    search["method"] = "messages";
    search["params"]["name"] = "heavy";
    search["params"]["limit"] = 1000;
    search["params"]["contains"] = std::string(30000, 'a') + "b";
    const std::string heavyBody = Compact(search);
    Json::Value status = search;
    status["method"] = "status";
    status["params"] = Json::objectValue;
    const std::string statusBody = Compact(status);

    std::atomic<bool> done{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> searchers;
    for (int i = 0; i < 64; ++i)
        searchers.emplace_back([&] {
            Client client(host);
            while (!done) {
                const Reply reply = client.Send("POST", "/webapi/entry", heavyBody);
                const bool right = reply.status == 200 && reply.json["success"] == true &&
                                   reply.json["data"]["lines"].size() == 0;
                ++(right ? answered : wrong);
            }
        });
    // Long enough for a sanitizer build on a loaded machine; a starved list
    // waited out whole searches of 40 s.
    constexpr auto kPrompt = std::chrono::seconds(10);
    for (int round = 0; round < 10; ++round) {
        const auto start = Clock::now();
        const Reply list = admin.Call("list", Json::objectValue);
        const auto listed = Clock::now();
        const Reply state = admin.Send("POST", "/webapi/entry", statusBody);
        const auto stated = Clock::now();
        EXPECT_EQ(list.json["success"], true) << list.body;
        EXPECT_EQ(state.json["success"], true) << state.body;
        EXPECT_LT(listed - start, kPrompt) << "round " << round;
        EXPECT_LT(stated - listed, kPrompt) << "round " << round;
    }
    done = true;
    for (std::thread& t : searchers) t.join();
    EXPECT_GE(answered.load(), 64);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(host.Stop(), 0);
}

// Past the cap the oldest connections that have not sent a request are cut,
// so clients that reconnect as fast as they are cut still leave room; and a
// request that does not arrive whole within --request-timeout is cut.
TEST(ServeHostile, TheCapAndTheDeadlineCutWhatHoldsTheHost) {
    RaiseFileLimit();
    HostProcess host({"--connection-limit", "64", "--request-timeout", "1"});
    const int port = PortOf(host);
    {
        Crowd crowd;
        for (int wave = 0; wave < 4; ++wave) {
            crowd.Add(port, 64);
            EXPECT_TRUE(ListAnswered(port, Bearer(host))) << "wave " << wave;
        }
        // Three waves' worth at least were cut to make room.
        const Clock::time_point until = Clock::now() + kAnswerDeadline;
        while (crowd.ClosedByHost() < 3 * 64 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_GE(crowd.ClosedByHost(), 3 * 64);
    }
    {
        // Within the cap, a request trickling in is cut at its deadline
        // although every byte keeps the library's idle clock from running.
        Crowd crowd;
        crowd.Add(port, 8);
        const Clock::time_point until = Clock::now() + kAnswerDeadline;
        size_t at = 0;
        while (crowd.ClosedByHost() < 8 && Clock::now() < until) {
            crowd.Drip(kSlowHeaders, at++);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(crowd.ClosedByHost(), 8);
        EXPECT_TRUE(ListAnswered(port, Bearer(host)));
    }
    EXPECT_EQ(host.Stop(), 0);
}

// Off loopback each source address has its own share: nine addresses with
// 64 connections each do not shut out a tenth that has the token.
TEST(ServeHostile, ManySourcesDoNotCrowdOutAClientWithTheToken) {
    RaiseFileLimit();
    TempDir dir;
    const std::string token = "tok-5b1d0e9c2a7f4386";
    const std::string tokenFile = dir.path() + "/token";
    std::ofstream(tokenFile) << token << "\n";
    HostProcess host({"--listen", "0.0.0.0:0", "--token-file", tokenFile});
    const int port = PortOf(host);
    Crowd crowd;
    for (int source = 2; source <= 10; ++source)
        crowd.Add(port, 64, ("127.0.0." + std::to_string(source)).c_str());
    for (int round = 0; round < 5; ++round) {
        crowd.Drip(kSlowHeaders, static_cast<size_t>(round));
        EXPECT_TRUE(ListAnswered(port, "Authorization: Bearer " + token + "\r\n", "127.0.0.11"))
            << "round " << round;
    }
    EXPECT_EQ(host.Stop(), 0);
}

// A request whose headers a proxy in front could read otherwise than this
// host (so that it could end the body elsewhere) is refused with 400 and
// its connection closed. Each one is followed on its connection by a create:
// run as a request of its own, it would store a rule.
TEST(ServeHostile, HeadersThatReadTwoWaysAreRefusedAndTheConnectionClosed) {
    HostProcess host;
    const int port = PortOf(host);
    const std::string create = std::string(R"({"api":")") + kApi +
                               R"(","version":1,"method":"create","params":{"name":"smuggled",)"
                               R"("format":"x","port":20001,"protocol":"tcp","ssl":false}})";
    const std::string smuggled = "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                 Bearer(host) + "Content-Length: " + std::to_string(create.size()) +
                                 "\r\n\r\n" + create;
    auto length = [](const std::string& body) {
        return "Content-Length: " + std::to_string(body.size()) + "\r\n";
    };
    // As chunks, or by the first length, the body ends before the create.
    const std::string chunked = "0\r\n\r\n" + smuggled;
    const std::string end = "0\r\n\r\n";
    struct Case {
        const char* what;
        std::string headers;
        std::string body;
    };
    const Case cases[] = {
        {"two lengths", length(end) + length(chunked), chunked},
        {"chunked and a length", "Transfer-Encoding: chunked\r\n" + length(end), chunked},
        {"a length and chunked", length(end) + "Transfer-Encoding: chunked\r\n", chunked},
        {"a space before the colon", "Transfer-Encoding : chunked\r\n" + length(end), chunked},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\n" + length(end), chunked},
        {"a folded line", "X-Note: a\r\n Transfer-Encoding: chunked\r\n" + length(end), chunked},
        // The library would take the fold into the length's name and see no
        // body: the create would be the next request.
        {"a length folded away", length(smuggled) + "\tx\r\n", smuggled},
        {"the first header folded", " X-Note: a\r\n" + length(end), chunked},
        {"two Host headers", "Host: 127.0.0.1\r\n" + length(end), chunked},
    };
    for (const Case& c : cases) {
        bool closed = false;
        const std::string reply = Exchange(port,
                                           "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                               Bearer(host) + c.headers + "\r\n" + c.body,
                                           "127.0.0.1",
                                           &closed);
        EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 400"), 0) << c.what << "\n" << reply;
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what << "\n" << reply;
        EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.what << "\n" << reply;
        EXPECT_TRUE(closed) << c.what;
    }
    // Nothing was stored, and the host answers on.
    Client client(host);
    const Reply list = client.Call("list", Json::objectValue);
    EXPECT_EQ(list.json["data"]["total"], 0) << list.body;
    EXPECT_EQ(host.Stop(), 0);
    const std::string log = host.Log();
    EXPECT_EQ(log.find(" create "), std::string::npos) << log;
}

// The check above must not refuse what reads one way only: blanks around
// values, empty values, a cookie, a long header, all sent a byte at a time
// so that the host parses them piece by piece.
TEST(ServeHostile, UnusualButPlainHeadersAreAccepted) {
    HostProcess host;
    const int port = PortOf(host);
    const std::string request =
        EntryRequest(kListBody,
                     Bearer(host) +
                         "X-Blanks:\t \t spaced \t\r\nX-Empty:\r\nX-Colons: a:b: c\r\n"
                         "Cookie: a=1; b=2\r\nX-Long: " +
                         std::string(6000, 'v') + "\r\n");
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    for (char byte : request) ASSERT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1);
    std::string reply;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    EXPECT_NE(reply.find(R"("success":true)"), std::string::npos) << reply;
    EXPECT_EQ(host.Stop(), 0);
}

// SIGTERM with many requests half sent: the host stops within 2 s, exit 0.
TEST(ServeHostile, StopsPromptlyWithHalfSentRequests) {
    RaiseFileLimit();
    HostProcess host;
    const int port = PortOf(host);
    Crowd crowd;
    crowd.Add(port, 500);
    crowd.Drip(kSlowHeaders, 0);
    std::string partial = EntryRequest(kListBody, Bearer(host));
    partial.resize(partial.size() - 10);  // a body that never ends
    for (int i = 0; i < 100; ++i) {
        int fd = Connect(port);
        ASSERT_GE(fd, 0);
        send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        crowd.fds.push_back(fd);
    }
    EXPECT_TRUE(ListAnswered(port, Bearer(host)));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// A request being handled when SIGTERM comes is answered in full before the
// host stops.
TEST(ServeHostile, StopFinishesTheRequestBeingHandled) {
    HostProcess host({"--modules", QARN_HOST_TEST_MODULE_DIR});
    const int port = PortOf(host);
    std::string reply;
    std::thread slow([&] {
        reply = Exchange(port,
                         EntryRequest(R"({"api":"Test.Host","version":1,"method":"slow",)"
                                      R"("params":{"ms":800,"text":"finished"}})",
                                      Bearer(host)));
    });
    // The request is in the handler once the module has started sleeping;
    // give the request a moment to get there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    slow.join();
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply;
    EXPECT_NE(reply.find(R"("data":"finished")"), std::string::npos) << reply;
}

// A request stuck in its handler (a module call that never returns) does
// not keep the host from stopping: past the grace it ends anyway, exit 0,
// and its log names the request.
TEST(ServeHostile, StopEndsWithARequestStuckInItsHandler) {
    // The host leaves the HTTP library's threads behind on purpose here,
    // which ThreadSanitizer would report as a leak when it ends.
    const char* tsan = std::getenv("TSAN_OPTIONS");
    const std::string saved = tsan != nullptr ? tsan : "";
    setenv("TSAN_OPTIONS", (saved + ":report_thread_leaks=0").c_str(), 1);
    HostProcess host({"--modules", QARN_HOST_TEST_MODULE_DIR});
    if (tsan != nullptr)
        setenv("TSAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("TSAN_OPTIONS");
    const int port = PortOf(host);
    bool closed = false;
    std::string reply;
    std::thread stuck([&] {
        reply = Exchange(port,
                         EntryRequest(R"({"api":"Test.Host","version":1,"method":"hang",)"
                                      R"("params":{}})",
                                      Bearer(host)),
                         "127.0.0.1",
                         &closed);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the handler
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    stuck.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(reply, "");
    const std::string log = host.Log();
    EXPECT_NE(log.find("\nstopped with requests still running: POST /webapi/entry hang\n"),
              std::string::npos)
        << log;
}

// SIGHUP, which would end a process that does not handle it, is logged and
// ignored: the host answers on and still stops cleanly.
TEST(ServeHostile, SighupLeavesTheHostAnswering) {
    HostProcess host;
    const int port = PortOf(host);
    auto ignored = [&host] {
        const std::string log = host.Log();
        size_t count = 0;
        for (size_t at = log.find("\nSIGHUP ignored\n"); at != std::string::npos;
             at = log.find("\nSIGHUP ignored\n", at + 1))
            ++count;
        return count;
    };
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(host.Signal(SIGHUP));
        EXPECT_TRUE(ListAnswered(port, Bearer(host))) << "after SIGHUP " << i;
        // A signal sent while the last one is still pending merges with it,
        // so the next is sent only once this one was seen.
        for (int wait = 0; wait < 500 && ignored() < i; ++wait) usleep(10000);
        EXPECT_EQ(ignored(), i) << host.Log();
    }
    EXPECT_TRUE(host.Running());
    EXPECT_EQ(host.Stop(), 0);
    EXPECT_EQ(ignored(), 3u) << host.Log();
}

// What the HTTP library itself has to say comes in the host's log, as lines
// of their own kind ("http: ..."), never bare.
TEST(ServeHostile, LibraryMessagesAreLogLines) {
    HostProcess host;
    const int port = PortOf(host);
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    send(fd, kSlowHeaders, sizeof kSlowHeaders - 1, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);  // a request given up half way
    EXPECT_TRUE(ListAnswered(port, Bearer(host)));
    EXPECT_EQ(host.Stop(), 0);
    std::string log = host.Log();
    EXPECT_NE(log.find("\nhttp: "), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const bool known = line.compare(0, 6, "http: ") == 0 || line.compare(0, 5, "POST ") == 0 ||
                           line.compare(0, 14, "listening on h") == 0 ||
                           line.compare(0, 19, "a token is required") == 0 ||
                           line.compare(0, 9, "stopping ") == 0;
        EXPECT_TRUE(known) << line;
    }
}

}  // namespace
}  // namespace qarntest

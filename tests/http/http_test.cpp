// `qarn-host serve` over HTTP: the entry point with every method, malformed
// and oversized requests, paths and methods, the token, the log, the stop.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "free_port.h"
#include "host_process.h"

namespace qarntest {
namespace {

int AnswerCode(const Reply& reply) {
    return reply.json["error"]["code"].asInt();
}

bool Succeeded(const Reply& reply) {
    return reply.status == 200 && reply.json["success"] == true;
}

class ServeTest : public ::testing::Test {
protected:
    HostProcess host;
    Client client{host};
};

// A host told to serve without a token: the Host and Origin rules are then
// all that keep other sites out.
class ServeWithoutToken : public ::testing::Test {
protected:
    HostProcess host{{"--no-token"}};
    Client client{host};
};

TEST_F(ServeTest, EveryMethodThroughTheEntryPoint) {
    const int alpha = FreePort("tcp"), beta = FreePort("udp");
    Json::Value rule = Rule("alpha", alpha, "tcp", "%msg%", true);
    rule["enable"] = true;
    ASSERT_TRUE(Succeeded(client.Call("create", rule))) << client.Call("list", {}).body;

    Reply list = client.Call("list", Json::objectValue);
    ASSERT_TRUE(Succeeded(list));
    EXPECT_EQ(list.json["data"]["total"].asUInt(), 1u);
    ASSERT_EQ(list.json["data"]["items"].size(), 1u);

    Json::Value name;
    name["name"] = "alpha";
    Reply got = client.Call("get", name);
    ASSERT_TRUE(Succeeded(got));
    EXPECT_EQ(got.json["data"], list.json["data"]["items"][0]);
    EXPECT_EQ(got.json["data"]["port"], alpha);
    EXPECT_EQ(got.json["data"]["enable"], true);
    EXPECT_EQ(got.Header("Content-Type"), "application/json");

    Json::Value renamed = Rule("beta", beta, "udp", "", false);
    renamed["origin_name"] = "alpha";
    ASSERT_TRUE(Succeeded(client.Call("set", renamed)));
    EXPECT_EQ(AnswerCode(client.Call("get", name)), 5001);
    name["name"] = "beta";
    got = client.Call("get", name);
    EXPECT_EQ(got.json["data"]["protocol"], "udp");
    EXPECT_EQ(got.json["data"]["enable"], true) << "set keeps the enabled flag";

    ASSERT_TRUE(Succeeded(client.Call("disable", name)));
    EXPECT_EQ(client.Call("get", name).json["data"]["enable"], false);
    ASSERT_TRUE(Succeeded(client.Call("enable", name)));
    EXPECT_EQ(client.Call("get", name).json["data"]["enable"], true);

    // API errors are answers: HTTP 200 with the code.
    Reply taken = client.Call("create", Rule("gamma", beta, "udp"));
    EXPECT_EQ(taken.status, 200);
    EXPECT_EQ(AnswerCode(taken), 5009);
    Json::Value badType = Rule("gamma", 1, "udp");
    badType["port"] = "514";
    Reply field = client.Call("create", badType);
    EXPECT_EQ(field.status, 200);
    EXPECT_EQ(field.json["error"]["data"]["name"], "port");
    EXPECT_EQ(field.json["error"]["data"]["reason"], "type");

    ASSERT_TRUE(Succeeded(client.Call("delete", name)));
    list = client.Call("list", Json::objectValue);
    EXPECT_EQ(list.json["data"]["total"].asUInt(), 0u);
    EXPECT_EQ(list.json["data"]["items"], Json::Value(Json::arrayValue));
}

TEST_F(ServeTest, MalformedRequestsAre400With103) {
    const std::string api = std::string("\"api\":\"") + kApi + "\"";
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[1, 2]",
        "{" + api + ",\"version\":1,\"method\":\"list\",\"params\":{}} trailing",
        "{" + api + ",\"version\":1,\"method\":\"list\",\"params\":[]}",
        "{" + api + ",\"version\":1,\"method\":\"list\",\"params\":\"x\"}",
        "{\"version\":1,\"method\":\"list\",\"params\":{}}",
        "{" + api + ",\"version\":\"1\",\"method\":\"list\",\"params\":{}}",
        "{" + api + ",\"version\":1,\"method\":7,\"params\":{}}",
        // A NUL byte would otherwise end the text early and hide what follows.
        "{" + api + ",\"version\":1,\"method\":\"list\",\"params\":{}}" + std::string(1, '\0') +
            "junk",
        "{/* note */" + api + ",\"version\":1,\"method\":\"list\",\"params\":{}}",
    };
    for (const std::string& body : bodies) {
        Reply reply = client.Send("POST", "/webapi/entry", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.json["success"], false) << body;
        EXPECT_EQ(AnswerCode(reply), 103) << body;
        EXPECT_EQ(reply.Header("Content-Type"), "application/json") << body;
    }
}

TEST_F(ServeTest, UnknownTripleIs101) {
    Reply method = client.Call("frobnicate", Json::objectValue);
    EXPECT_EQ(method.status, 200);
    EXPECT_EQ(AnswerCode(method), 101);
    Reply version = client.Send(
        "POST",
        "/webapi/entry",
        std::string("{\"api\":\"") + kApi + "\",\"version\":2,\"method\":\"list\",\"params\":{}}");
    EXPECT_EQ(AnswerCode(version), 101);
}

// The build's modules folder holds the rule module and the runtime view.
TEST_F(ServeTest, ApisListsTheLoadedMethods) {
    Reply reply = client.Send("GET", "/webapi/apis");
    ASSERT_EQ(reply.status, 200);
    std::map<std::string, std::vector<std::string>> found;
    for (const Json::Value& api : reply.json["apis"]) {
        EXPECT_EQ(api["version"], 1) << reply.body;
        std::vector<std::string>& methods = found[api["api"].asString()];
        for (const Json::Value& m : api["methods"]) methods.push_back(m.asString());
        std::sort(methods.begin(), methods.end());
    }
    EXPECT_EQ(found,
              (std::map<std::string, std::vector<std::string>>{
                  {kApi, {"create", "delete", "disable", "enable", "get", "list", "set"}},
                  {"QARN.Core.SyslogClient.CustRulePolicy", {"get", "set"}},
                  {"QARN.Core.SyslogClient.CustRuleRuntime",
                   {"describe", "history", "messages", "preview", "status"}},
              }))
        << reply.body;
}

TEST_F(ServeTest, BodyLimitIsCountedAsItArrives) {
    // A valid request padded with blanks to exactly the limit passes.
    std::string request =
        std::string("{\"api\":\"") + kApi + "\",\"version\":1,\"method\":\"list\",\"params\":{}}";
    std::string atLimit = request + std::string(64 * 1024 - request.size(), ' ');
    EXPECT_EQ(client.Send("POST", "/webapi/entry", atLimit).status, 200);

    Reply over = client.Send("POST", "/webapi/entry", atLimit + " ");
    EXPECT_EQ(over.status, 413);
    // Without a length announced, the limit still holds.
    Reply chunked =
        client.Send("POST", "/webapi/entry", atLimit + " ", {"Transfer-Encoding: chunked"});
    EXPECT_EQ(chunked.status, 413);
    Reply huge = client.Send(
        "POST", "/webapi/entry", std::string(8 << 20, ' '), {"Transfer-Encoding: chunked"});
    EXPECT_NE(huge.status, 200);

    EXPECT_TRUE(Succeeded(client.Call("list", Json::objectValue)));
}

TEST(ServeLimit, BodyLimitOption) {
    HostProcess host({"--body-limit", "100"});
    Client client(host);
    EXPECT_EQ(client.Send("POST", "/webapi/entry", std::string(101, ' ')).status, 413);
    EXPECT_EQ(client.Send("POST", "/webapi/entry", std::string(100, ' ')).status, 400);
}

TEST_F(ServeTest, PathsAndMethods) {
    struct Case {
        const char* method;
        const char* path;
        long status;
        const char* allow;
    };
    const Case cases[] = {
        {"GET", "/webapi/entry", 405, "POST"},
        {"PUT", "/webapi/entry", 405, "POST"},
        {"POST", "/webapi/apis", 405, "GET, HEAD"},
        {"DELETE", "/", 405, "GET, HEAD"},
        {"GET", "/webapi/", 404, ""},
        {"GET", "/webapi/entry/x", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"GET", "/page/index.html", 404, ""},
        {"GET", "/../page/index.html", 404, ""},
        {"GET", "/%2e%2e/CMakeLists.txt", 404, ""},
        {"GET", "/app.js/", 404, ""},
        {"GET", "/index.html?x=1", 200, ""},
        {"HEAD", "/webapi/apis", 200, ""},
    };
    client.PathAsIs();
    for (const Case& c : cases) {
        Reply reply = client.Send(c.method, c.path);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(reply.Header("Allow"), c.allow) << c.method << " " << c.path;
    }
}

TEST_F(ServeTest, PageFilesWithTheirHeaders) {
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    const Case cases[] = {
        {"/", "text/html; charset=utf-8", "<table"},
        {"/index.html", "text/html; charset=utf-8", "app.js"},
        {"/app.js", "text/javascript; charset=utf-8", "/webapi/entry"},
        {"/style.css", "text/css; charset=utf-8", "button"},
        {"/favicon.svg", "image/svg+xml", "<svg"},
    };
    for (const Case& c : cases) {
        Reply reply = client.Send("GET", c.path);
        ASSERT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.Header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_NE(reply.Header("Content-Security-Policy").find("default-src 'self'"),
                  std::string::npos)
            << c.path;
        EXPECT_NE(reply.body.find(c.contains), std::string::npos) << c.path;
    }
    // No page file may fetch anything from elsewhere: no address a browser
    // would load (the forwarding targets' relp:// and the like, shown as
    // text, are not such addresses).
    const std::regex outside(R"((https?|wss?|ftp)://|(src|href|url)\s*[=(]\s*["']?//)",
                             std::regex::icase);
    // SVG's namespace name is a name, never loaded.
    const std::regex svgNamespace("http://www\\.w3\\.org/2000/svg");
    for (const char* path :
         {"/", "/app.js", "/policy.js", "/charts.js", "/style.css", "/charts.css"}) {
        const std::string body =
            std::regex_replace(client.Send("GET", path).body, svgNamespace, "");
        EXPECT_FALSE(std::regex_search(body, outside)) << path;
    }
    Reply head = client.Send("HEAD", "/");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

// The page's first rows (first_view.h) go only to a request that could list
// the rules itself: not to another site's, nor to a name that rebinds to
// loopback, and never past a token (ServeToken below).
TEST_F(ServeWithoutToken, ThePageHoldsItsFirstRowsForWhoCouldListThem) {
    ASSERT_TRUE(Succeeded(client.Call("create", Rule("shown", FreePort("udp"), "udp", "<%msg%>"))));
    const std::string row = "<tr data-name=\"shown\" data-state=\"stopped\">";
    struct Case {
        std::vector<std::string> headers;
        bool rows;
    };
    const Case cases[] = {
        {{}, true},
        {{"Origin: " + host.url()}, true},
        {{"Host: localhost"}, true},
        {{"Host: evil.example", "Origin: http://evil.example"}, false},
        {{"Host: evil.example"}, false},
        {{"Origin: http://elsewhere.example"}, false},
    };
    for (const std::string path : {"/", "/index.html"}) {
        for (const Case& c : cases) {
            const std::string what = path + " " + (c.headers.empty() ? "" : c.headers[0]);
            Reply page = client.Send("GET", path, "", c.headers);
            ASSERT_EQ(page.status, 200) << what;
            EXPECT_EQ(page.body.find(row) != std::string::npos, c.rows) << what;
            EXPECT_EQ(page.body.find("Loading") == std::string::npos, c.rows) << what;
            EXPECT_EQ(page.body.find("<!--first-count-->1 rule<") != std::string::npos, c.rows)
                << what;
            EXPECT_EQ(page.Header("Cache-Control"), c.rows ? "no-store" : "no-cache") << what;
            EXPECT_NE(page.Header("Content-Security-Policy").find("default-src 'self'"),
                      std::string::npos)
                << what;
        }
    }
    EXPECT_NE(client.Send("GET", "/").body.find("title=\"&lt;%msg%&gt;\""), std::string::npos);
}

TEST(ServePage, OnlyTheListedFilesOfThePageDir) {
    TempDir page;
    for (const char* file : {"index.html",
                             "app.js",
                             "charts.js",
                             "policy.js",
                             "style.css",
                             "charts.css",
                             "favicon.svg",
                             "secret.txt"})
        std::ofstream(page.path() + "/" + file) << "content of " << file;
    HostProcess host({"--page-dir", page.path()});
    Client client(host);
    EXPECT_EQ(client.Send("GET", "/").body, "content of index.html");
    EXPECT_EQ(client.Send("GET", "/app.js").body, "content of app.js");
    EXPECT_EQ(client.Send("GET", "/secret.txt").status, 404);
}

TEST_F(ServeWithoutToken, OtherSitesCannotDriveTheApi) {
    std::string origin = "Origin: " + host.url();
    EXPECT_EQ(client.Call("list", Json::objectValue, {origin}).status, 200);
    EXPECT_EQ(client.Call("list", Json::objectValue, {"Origin: http://elsewhere.example"}).status,
              403);
    EXPECT_EQ(client.Call("list", Json::objectValue, {"Origin: null"}).status, 403);

    // A site whose name resolves to loopback sends that name in Host, and an
    // Origin that matches it.
    struct Case {
        std::string host;
        long status;
    };
    const Case cases[] = {
        {"evil.example", 403},
        {"evil.example:8080", 403},
        {"127.0.0.1.evil.example", 403},
        {"[::2]:80", 403},
        {"localhost", 200},
        {"LOCALHOST:9", 200},
        {"127.0.0.1:1", 200},
        {"127.1.2.3", 200},
        {"[::1]:8080", 200},
    };
    for (const Case& c : cases) {
        Reply reply =
            client.Call("list", Json::objectValue, {"Host: " + c.host, "Origin: http://" + c.host});
        EXPECT_EQ(reply.status, c.status) << c.host;
    }
}

TEST_F(ServeTest, BodiesOfOtherPathsAreBoundedToo) {
    // Nothing reads these bodies; a client that sends far more is cut off
    // instead of being read to the end.
    Reply huge = client.Send(
        "POST", "/webapi/apis", std::string(8 << 20, ' '), {"Transfer-Encoding: chunked"});
    EXPECT_NE(huge.status, 405);
    EXPECT_EQ(client.Send("POST", "/webapi/apis", std::string(100, ' ')).status, 405);
    EXPECT_TRUE(Succeeded(client.Call("list", Json::objectValue)));
}

// A file of `mode` holding `content`, in `dir`.
std::string WriteFile(const TempDir& dir, const std::string& name, const std::string& content,
                      mode_t mode = 0600) {
    std::string path = dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
}

TEST(ServeStartUp, RefusedWithExit2AndAMessage) {
    TempDir dir;
    const std::string empty = WriteFile(dir, "empty", "\n");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string good = WriteFile(dir, "good", "tok-1c8e2f\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--listen", "0.0.0.0:0"}, "--token-file"},
        {{"--listen", "[::]:0"}, "--token-file"},
        {{"--listen", "192.0.2.1:8080"}, "--token-file"},
        {{"--listen", "127.0.0.1"}, "--listen"},
        {{"--listen", "127.0.0.1:70000"}, "--listen"},
        {{"--body-limit", "0"}, "--body-limit"},
        {{"--connection-limit", "3"}, "--connection-limit"},
        {{"--request-timeout", "0"}, "--request-timeout"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"--page-dir", dir.path() + "/no-page"}, "cannot read page file"},
        // A token, or the explicit choice of none (on loopback only).
        {{"--token-file", "--no-token"}, "--token-file needs a value"},
        {{"--no-token", "--token-file", good}, "opposite things"},
        {{"--no-token=yes"}, "--no-token takes no value"},
        {{"--no-token", "--no-token"}, "--no-token is given twice"},
        {{"--no-token", "--listen", "0.0.0.0:0"}, "requires --token-file"},
        // Empty and repeated values, whichever way they are written.
        {{"--token-file="}, "--token-file needs a value"},
        {{"--token-file", ""}, "--token-file needs a value"},
        {{"--token-file", good, "--token-file="}, "--token-file"},
        {{"--token-file", good, "--token-file", good}, "--token-file is given twice"},
        {{"--listen=127.0.0.1:0", "--listen", "[::1]:0"}, "--listen is given twice"},
        {{"--listen"}, "--listen needs a value"},
        {{"--page-dir", "--body-limit", "10"}, "--page-dir needs a value"},
        {{"extra"}, "serve needs no operands"},
        // Token files: one token in a small regular file only its owner writes.
        {{"--token-file", empty}, "empty"},
        {{"--token-file", dir.path() + "/missing"}, "cannot read"},
        {{"--token-file", "/dev/zero"}, "not a regular file"},
        {{"--token-file", fifo}, "not a regular file"},
        {{"--token-file", dir.path()}, "not a regular file"},
        {{"--token-file", WriteFile(dir, "big", std::string(5000, 'a'))}, "larger than"},
        {{"--token-file", WriteFile(dir, "group", "tok-1c8e2f\n", 0620)}, "group or others"},
        {{"--token-file", WriteFile(dir, "world", "tok-1c8e2f\n", 0602)}, "group or others"},
        {{"--token-file", WriteFile(dir, "two", "tok-1 tok-2\n")}, "one token"},
        {{"--token-file", WriteFile(dir, "lines", "tok-1\ntok-2\n")}, "one token"},
        {{"--token-file", WriteFile(dir, "control", "tok\x01-1\n")}, "one token"},
        {{"--token-file", WriteFile(dir, "utf8", "tok-\xC3\xA9\n")}, "one token"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"serve",
                                         "--modules",
                                         QARN_TEST_MODULE_DIR,
                                         "--store",
                                         dir.path() + "/r.db",
                                         "--share",
                                         dir.path()};
        // Never the default port: a case that got as far as listening
        // would take a fixed one.
        bool listens = false, tokens = false;
        for (const std::string& a : c.args) {
            listens = listens || a.rfind("--listen", 0) == 0;
            tokens = tokens || a.rfind("--token-file", 0) == 0 || a.rfind("--no-token", 0) == 0;
        }
        if (!listens) args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        // Past the token, so that each case fails for its own reason.
        if (!tokens) args.push_back("--no-token");
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunHost(args);
        std::string shown = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(run.status, 2) << shown << " " << run.stderrText;
        // The message is the first line; a usage text may follow it.
        const std::string first = run.stderrText.substr(0, run.stderrText.find('\n'));
        EXPECT_NE(first.find(c.message), std::string::npos) << shown << ": " << run.stderrText;
        EXPECT_EQ(run.stderrText.find("listening on http"), std::string::npos) << run.stderrText;
    }
}

// Without a token file the host does not start unless told to serve
// without one; the refusal says both ways and leaves no store behind.
TEST(ServeStartUp, NoTokenIsAChoiceNotADefault) {
    TempDir dir;
    RunResult run = RunHost({"serve",
                             "--modules",
                             QARN_TEST_MODULE_DIR,
                             "--store",
                             dir.path() + "/r.db",
                             "--share",
                             dir.path(),
                             "--listen",
                             "127.0.0.1:0"});
    EXPECT_EQ(run.status, 2) << run.stderrText;
    EXPECT_NE(run.stderrText.find("a token is required: give --token-file FILE"), std::string::npos)
        << run.stderrText;
    EXPECT_NE(run.stderrText.find("--no-token"), std::string::npos) << run.stderrText;
    EXPECT_FALSE(std::ifstream(dir.path() + "/r.db").good()) << "a refused start made a store";
}

// A token file as it may be: with or without a line end, CRLF included.
TEST(ServeStartUp, TokenFilesThatAreAccepted) {
    TempDir dir;
    for (const char* content : {"tok-7a0c", "tok-7a0c\n", "tok-7a0c\r\n"}) {
        HostProcess host({"--token-file", WriteFile(dir, "token", content)});
        Client client(host);
        EXPECT_EQ(client.Call("list", Json::objectValue, {"Authorization: Bearer tok-7a0c"}).status,
                  200)
            << content;
        EXPECT_EQ(host.Stop(), 0);
    }
}

// Text is UTF-8 from request to store to answer: what is stored comes back
// byte for byte, sent raw or escaped, and what is not UTF-8 is refused with
// 103 and stores nothing. A format is at most 1024 bytes.
TEST_F(ServeTest, TextRoundTripsExactlyAndIsBounded) {
    const std::string exact = "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 %msg% \"q\" \\ \t end";
    ASSERT_TRUE(Succeeded(client.Call("create", Rule("raw", 7101, "udp", exact))));
    const std::string escaped =
        std::string(R"({"api":")") + kApi +
        R"(","version":1,"method":"create","params":{"name":"esc","format":"\u00e9\ud83d\ude00","port":7102,"protocol":"udp","ssl":false}})";
    ASSERT_TRUE(Succeeded(client.Send("POST", "/webapi/entry", escaped)));

    Reply list = client.Call("list", Json::objectValue);
    ASSERT_TRUE(Succeeded(list));
    EXPECT_EQ(list.json["data"]["items"][0]["format"].asString(), exact);
    EXPECT_EQ(list.json["data"]["items"][1]["format"].asString(), "\xC3\xA9\xF0\x9F\x98\x80");
    // Written as the bytes themselves, not as escapes.
    EXPECT_NE(list.body.find("\xF0\x9F\x98\x80 %msg%"), std::string::npos) << list.body;

    const std::string refused[] = {
        "\"\xC3(x\"",
        "\"\xED\xA0\x80\"",
        "\"\xC0\xAF\"",
        R"("\udc00")",
        R"("\ud800x")",
    };
    for (const std::string& format : refused) {
        const std::string body =
            std::string(R"({"api":")") + kApi +
            R"(","version":1,"method":"create","params":{"name":"bad","format":)" + format +
            R"(,"port":7103,"protocol":"udp","ssl":false}})";
        Reply reply = client.Send("POST", "/webapi/entry", body);
        EXPECT_EQ(reply.status, 400) << format;
        EXPECT_EQ(AnswerCode(reply), 103) << format;
    }

    EXPECT_TRUE(Succeeded(client.Call("create", Rule("max", 7104, "udp", std::string(1024, 'f')))));
    Reply over = client.Call("create", Rule("over", 7105, "udp", std::string(1025, 'f')));
    EXPECT_EQ(over.status, 200);
    EXPECT_EQ(AnswerCode(over), 5001) << over.body;
    Json::Value longer =
        Rule("max", 7104, "udp", std::string(1022, 'f') + "\xC3\xA9");  // 1024 bytes
    longer["origin_name"] = "max";
    EXPECT_TRUE(Succeeded(client.Call("set", longer)));
    longer["format"] = std::string(1023, 'f') + "\xC3\xA9";  // 1025 bytes
    EXPECT_EQ(AnswerCode(client.Call("set", longer)), 5001);
    EXPECT_EQ(client.Call("list", Json::objectValue).json["data"]["total"].asInt(), 3);
}

// On loopback too, by default: every path of the API needs the token.
TEST(ServeToken, EveryApiRequestNeedsTheToken) {
    const std::string token = "tok-3f9a1c77e2b04d5c";
    TempDir dir;
    std::string tokenFile = dir.path() + "/token";
    std::ofstream(tokenFile) << token << "\n";
    HostProcess host({"--token-file", tokenFile});
    Client client(host.url());

    struct Case {
        std::vector<std::string> headers;
        long status;
    };
    const Case cases[] = {
        {{}, 401},
        {{"Authorization: Bearer wrong"}, 401},
        {{"Authorization: Bearer " + token.substr(0, token.size() - 1)}, 401},
        {{"Authorization: Bearer " + token + "x"}, 401},
        {{"Authorization: Basic " + token}, 401},
        {{"Authorization: " + token}, 401},
        {{"Authorization: Bearer " + token}, 200},
        {{"Authorization: bearer " + token}, 200},
    };
    for (const Case& c : cases) {
        Reply reply = client.Call("list", Json::objectValue, c.headers);
        std::string shown = c.headers.empty() ? "(none)" : c.headers[0];
        EXPECT_EQ(reply.status, c.status) << shown;
        EXPECT_EQ(reply.body.find(token), std::string::npos);
        if (c.status == 401) {
            EXPECT_EQ(reply.Header("WWW-Authenticate"), "Bearer");
        }
    }
    EXPECT_EQ(client.Send("GET", "/webapi/apis").status, 401);
    EXPECT_EQ(client.Send("GET", "/webapi/apis", "", {"Authorization: Bearer " + token}).status,
              200);
    EXPECT_EQ(client.Send("GET", "/webapi/nothing").status, 401);
    // The admission checks come before a wrong method is refused.
    EXPECT_EQ(client.Send("GET", "/webapi/entry").status, 401);
    // The page itself is served without; it asks for the token, and holds
    // no rule of the store.
    ASSERT_TRUE(Succeeded(client.Call("create",
                                      Rule("kept-from-page", FreePort("udp"), "udp"),
                                      {"Authorization: Bearer " + token})));
    Reply page = client.Send("GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("kept-from-page"), std::string::npos);
    EXPECT_NE(page.body.find("Loading"), std::string::npos);
    // The token does not let another site's page in.
    EXPECT_EQ(client
                  .Call("list",
                        Json::objectValue,
                        {"Authorization: Bearer " + token, "Origin: http://elsewhere.example"})
                  .status,
              403);

    EXPECT_EQ(host.Stop(), 0);
    std::string log = host.Log();
    EXPECT_NE(log.find("POST /webapi/entry - - 401"), std::string::npos) << log;
    EXPECT_EQ(log.find(token.substr(4)), std::string::npos) << log;
}

// --no-token serves every local caller, and the host says so as it starts.
TEST(ServeToken, WithoutATokenTheHostWarnsThatEveryLocalUserIsAdministrator) {
    HostProcess host({"--no-token"});
    EXPECT_NE(host.Log().find("every local user is the administrator"), std::string::npos)
        << host.Log();
    Client client(host);
    EXPECT_TRUE(Succeeded(client.Call("list", Json::objectValue)));
    EXPECT_EQ(client.Send("GET", "/metrics").status, 200);
    EXPECT_EQ(host.Stop(), 0);
}

// The attack of a local user: `nobody`, with curl on loopback, is refused
// by a host that runs with the default token; the token would let it in.
TEST(ServeToken, AnotherLocalUserWithoutTheTokenIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run curl as nobody";
    HostProcess host;
    const std::string entry = host.url() + "/webapi/entry";
    const std::string list =
        std::string(R"({"api":")") + kApi + R"(","version":1,"method":"list","params":{}})";
    auto curl = [&](const std::vector<std::string>& headers) {
        std::vector<std::string> argv = {
            "runuser", "-u", "nobody", "--", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
        for (const std::string& h : headers) argv.insert(argv.end(), {"-H", h});
        argv.insert(argv.end(), {"--data-binary", list, entry});
        ChildRun run = RunChild(argv, 20);
        return run.out;
    };
    EXPECT_EQ(curl({}), "401");
    EXPECT_EQ(curl({"Authorization: Bearer " + RandomToken()}), "401");
    EXPECT_EQ(curl({"Authorization: Bearer " + host.token()}), "200");
    // nobody cannot read the token from its file.
    ChildRun read = RunChild({"runuser", "-u", "nobody", "--", "cat", host.tokenFile()}, 20);
    EXPECT_NE(read.status, 0);
    EXPECT_EQ(read.out.find(host.token()), std::string::npos);
    EXPECT_EQ(host.Stop(), 0);
}

// Not loopback: starts only with a token, and then answers only with it.
TEST(ServeToken, AnyAddressServesWithTheTokenOnly) {
    const std::string token = "tok-0b7e55d21c9a4f38";
    TempDir dir;
    std::string tokenFile = dir.path() + "/token";
    std::ofstream(tokenFile) << token << "\n";
    HostProcess host({"--listen", "0.0.0.0:0", "--token-file", tokenFile});
    EXPECT_NE(host.Log().find("listening on http://0.0.0.0:"), std::string::npos) << host.Log();
    Client client(host);
    EXPECT_EQ(client.Call("list", Json::objectValue).status, 401);
    Reply allowed = client.Call("list", Json::objectValue, {"Authorization: Bearer " + token});
    EXPECT_TRUE(Succeeded(allowed)) << allowed.status << " " << allowed.body;
    EXPECT_EQ(host.Stop(), 0);
}

// A handler that throws is answered with code 100, logged, and the host
// goes on serving.
TEST(ServeFault, AThrowingHandlerAnswers100AndTheHostServesOn) {
    HostProcess host({"--modules", QARN_HOST_TEST_MODULE_DIR});
    Client client(host);
    auto call = [&client](const std::string& method) {
        return client.Send("POST",
                           "/webapi/entry",
                           R"({"api": "Test.Host", "version": 1, "method": ")" + method +
                               R"(", "params": {"text": "still here"}})");
    };
    Reply fault = call("throw");
    EXPECT_EQ(fault.status, 200);
    EXPECT_EQ(fault.json["success"], false) << fault.body;
    EXPECT_EQ(AnswerCode(fault), 100) << fault.body;
    EXPECT_TRUE(fault.json["error"]["data"].isNull()) << fault.body;
    EXPECT_EQ(fault.body.find("out of luck"), std::string::npos) << fault.body;

    Reply after = call("echo");
    EXPECT_TRUE(Succeeded(after)) << after.body;
    EXPECT_EQ(after.json["data"], "still here");

    EXPECT_EQ(host.Stop(), 0);
    std::string log = host.Log();
    EXPECT_NE(log.find("fault (throw): "), std::string::npos) << log;
    EXPECT_NE(log.find("handler ran out of luck"), std::string::npos) << log;
}

TEST(ServeLog, OneLinePerRequestWithoutValues) {
    HostProcess host;
    Client client(host);
    ASSERT_TRUE(
        Succeeded(client.Call("create", Rule("logged", FreePort("udp"), "udp", "FMT-VALUE-8812"))));
    Json::Value missing;
    missing["name"] = "NAME-VALUE-4471";
    EXPECT_EQ(AnswerCode(client.Call("get", missing)), 5001);
    client.Send("POST", "/webapi/entry", "{not json");
    client.PathAsIs();
    client.Send("GET", "/x%0aPOST%20/forged%20line");
    client.Send("GET", "/");
    EXPECT_EQ(host.Stop(SIGINT), 0);

    std::string log = host.Log();
    for (const char* line : {"POST /webapi/entry create ok 200 ",
                             "POST /webapi/entry get 5001 200 ",
                             "POST /webapi/entry - 103 400 ",
                             "GET /x?POST?/forged?line - - 404 ",
                             "GET / - - 200 ",
                             "listening on http://127.0.0.1:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("\nPOST /forged"), std::string::npos) << log;
    EXPECT_EQ(log.find("FMT-VALUE-8812"), std::string::npos) << log;
    EXPECT_EQ(log.find("NAME-VALUE-4471"), std::string::npos) << log;
    // The port is looked for in the request lines alone, less their
    // durations: the listening line carries a port number of its own.
    std::istringstream lines(log);
    std::string line, requests;
    while (std::getline(lines, line)) {
        if (line.compare(0, 4, "GET ") == 0 || line.compare(0, 5, "POST ") == 0)
            requests += line.substr(0, line.rfind(' ')) + "\n";
    }
    EXPECT_NE(requests.find("POST /webapi/entry create ok 200\n"), std::string::npos) << log;
    EXPECT_EQ(requests.find("7001"), std::string::npos) << requests;
}

// The store's file removed, or another store moved into its place, while
// the host runs: a create is refused with 5001 rather than stored where no
// one will look, and the rules already read are still listed.
TEST_F(ServeTest, CreateFailsOnceTheStoreFileIsGoneOrReplaced) {
    // One connection throughout, so one thread of the host, whose
    // connection to the store is open from the first request on.
    ASSERT_TRUE(Succeeded(client.Call("create", Rule("first", FreePort("tcp"), "tcp"))));
    ASSERT_EQ(unlink(host.storePath().c_str()), 0);
    Reply created = client.Call("create", Rule("second", FreePort("tcp"), "tcp"));
    EXPECT_EQ(AnswerCode(created), 5001) << created.body;

    const std::string other = host.dir() + "/other.db";
    RunResult made = RunHost({"call",
                              "--store",
                              other,
                              "--share",
                              host.dir() + "/share",
                              kApi,
                              "1",
                              "create",
                              Compact(Rule("other", FreePort("tcp"), "tcp"))});
    ASSERT_EQ(made.status, 0) << made.stderrText << made.stdoutText;
    ASSERT_EQ(rename(other.c_str(), host.storePath().c_str()), 0);
    created = client.Call("create", Rule("third", FreePort("tcp"), "tcp"));
    EXPECT_EQ(AnswerCode(created), 5001) << created.body;

    const Reply list = client.Call("list", Json::objectValue);
    ASSERT_TRUE(Succeeded(list)) << list.body;
    EXPECT_EQ(list.json["data"]["total"], 1) << list.body;
    EXPECT_EQ(list.json["data"]["items"][0]["name"], "first") << list.body;
}

TEST(ServeStop, BothSignalsStopCleanly) {
    for (int signal : {SIGTERM, SIGINT}) {
        HostProcess host;
        Client client(host);
        EXPECT_EQ(client.Send("GET", "/webapi/apis").status, 200);
        EXPECT_EQ(host.Stop(signal), 0) << signal;
        EXPECT_EQ(client.Send("GET", "/webapi/apis").status, 0) << "still answering";
    }
}

}  // namespace
}  // namespace qarntest

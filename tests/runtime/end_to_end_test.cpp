// The runtime view as shipped: the built module loaded by a real
// `qarn-host serve` over the SQLite rule library and real engines, asked
// over HTTP. Every engine a test starts is stopped by disabling its rule,
// and any left is killed by its pid, found from the test's folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "engines.h"
#include "free_port.h"
#include "host_process.h"
#include "json_parse.h"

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
    // `hostArgs` go to `qarn-host serve` after the defaults.
    explicit RuntimeEndToEnd(const std::vector<std::string>& hostArgs = {}) : host(hostArgs) {}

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

    Reply RuntimeReply(const std::string& method, const Json::Value& params) {
        Json::Value request;
        request["api"] = kRuntimeApi;
        request["version"] = 1;
        request["method"] = method;
        request["params"] = params;
        Reply reply = client.Send("POST", "/webapi/entry", qarntest::Compact(request));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply;
    }

    Json::Value Runtime(const std::string& method, const Json::Value& params) {
        return RuntimeReply(method, params).json;
    }

    Reply Messages(const std::string& name, int limit) {
        Json::Value params;
        params["name"] = name;
        params["limit"] = limit;
        return RuntimeReply("messages", params);
    }

    // A stored rule that is not enabled, so that no engine writes its file.
    void AddRule(const std::string& name) {
        const Reply created = client.Call("create", qarntest::Rule(name, FreePort("udp"), "udp"));
        ASSERT_EQ(created.json["success"], true) << created.body;
    }

    std::string Share() const { return host.dir() + "/share"; }
    std::string LogOf(const std::string& name) const { return Share() + "/" + name + ".log"; }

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
    Client client{host};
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
                                     "dropped",
                                     "truncated",
                                     "waiting",
                                     "refused",
                                     "file_bytes",
                                     "last_received",
                                     "forwarded",
                                     "forward_queued",
                                     "forward_dropped"}));

    Json::Value params;
    params["name"] = "quiet";
    EXPECT_EQ(qarntest::Compact(Runtime("messages", params)),
              R"({"data":{"lines":[],"name":"quiet","older":null,"searched":0},"success":true})");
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

// `qarn-host status` and the view's "status" write a rule's state the same
// way: the same keys, types and times, for a running rule that has received
// a line and for a stopped one that never ran.
TEST_F(RuntimeEndToEnd, HostStatusAnswersWhatTheViewAnswers) {
    const int port = FreePort("tcp");
    Json::Value rule = qarntest::Rule("live", port, "tcp");
    rule["enable"] = true;
    ASSERT_EQ(client.Call("create", rule).json["success"], true);
    AddRule("quiet");
    SendTcp(port, {"one line"});
    const Json::Value live = ItemUntil("live", [](const Json::Value& i) {
        return i["received"].asUInt64() >= 1 && i["last_received"].isString();
    });
    ASSERT_EQ(live["received"], 1) << qarntest::Compact(live);

    const Json::Value view = Runtime("status", Json::objectValue)["data"];
    const qarntest::RunResult run = qarntest::RunHost({"status", "--store", host.storePath()});
    ASSERT_EQ(run.status, 0) << run.stderrText;
    EXPECT_EQ(qarntest::Compact(qarntest::ParseOrNull(run.stdoutText)), qarntest::Compact(view));
    EXPECT_EQ(view["total"], 2);
    EXPECT_TRUE(view["items"][1]["last_received"].isNull()) << qarntest::Compact(view);
}

// ---------------------------------------------------------------------------
// The message file: always <share>/NAME.log, read from its end within
// bounds and answered as valid UTF-8, whatever was written to it.

// The most of one line that `messages` answers, and how much of the end of
// a file it reads (README, "The runtime view").
constexpr std::size_t kLineBytes = 64 * 1024;
constexpr std::size_t kScanBytes = 4 * 1024 * 1024;

const char kFffd[] = "\xEF\xBF\xBD";  // U+FFFD, the replacement character

std::string Repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Whether `text` is valid UTF-8, as the C library's converter decodes it.
bool IsUtf8(std::string text) {
    iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no UTF-8 converter");
    std::vector<char> out(4 * text.size() + 4);
    char* in = text.data();
    std::size_t inLeft = text.size();
    char* to = out.data();
    std::size_t outLeft = out.size();
    const bool whole = iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    return whole && inLeft == 0;
}

// At most 80 bytes of `text`, for a failure message.
std::string Shown(const std::string& text) {
    return text.size() <= 80
               ? text
               : text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::vector<std::string> LinesOf(const Reply& reply) {
    std::vector<std::string> lines;
    for (const Json::Value& line : reply.json["data"]["lines"]) lines.push_back(line.asString());
    return lines;
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.flush()) << path;
}

// Writes `count` lines of `bytes` bytes each (line end included) to `path`;
// the lines, without their line ends.
std::vector<std::string> WriteNumberedLines(const std::string& path, int count, std::size_t bytes) {
    std::vector<std::string> lines;
    std::string content;
    for (int i = 0; i < count; ++i) {
        std::string line = "line " + std::to_string(i) + " ";
        line.resize(bytes - 1, '.');
        content += line + "\n";
        lines.push_back(std::move(line));
    }
    WriteFile(path, content);
    return lines;
}

// Every bad byte (each maximal invalid sequence, as the common decoders count
// them) comes back as one U+FFFD; the file keeps its bytes; a line longer
// than the bound is answered as its end, from a whole character on.
TEST_F(RuntimeEndToEnd, MessageLinesAreAnsweredAsValidUtf8AndLongOnesCut) {
    const std::string r = kFffd;
    const struct Case {
        std::string written;
        std::string answered;
    } cases[] = {
        {"plain text", "plain text"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\x80z", "a" + r + "z"},                 // a lone continuation byte
        {"\xC0\xAF", r + r},                       // an overlong "/"
        {"\xE0\x80\xAF", r + r + r},               // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},               // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
        {"\xE2\x82x", r + "x"},                    // a sequence cut short: one
        {"\xFF\xFE", r + r},                       // never in UTF-8
        {"ends in \xF0\x9F\x98", "ends in " + r},  // cut short at the line end
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",  // Unicode's own example
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {std::string("a\0nul", 5), std::string("a\0nul", 5)},  // valid; JSON escapes it
        {Repeat("x", kLineBytes), Repeat("x", kLineBytes)},    // at the bound: whole
        {"head" + Repeat("y", 70000) + "tail", Repeat("y", kLineBytes - 4) + "tail"},
        // Cut inside an "\xC3\xA9": answered from the next whole character.
        {Repeat("\xC3\xA9", 40000) + "!", Repeat("\xC3\xA9", kLineBytes / 2 - 1) + "!"},
    };
    AddRule("bytes");
    std::string content;
    for (const Case& c : cases) content += c.written + "\n";
    content += "a line still being \xE2\x82";  // no line end yet: left out
    WriteFile(LogOf("bytes"), content);

    const Reply reply = Messages("bytes", 1000);
    EXPECT_TRUE(IsUtf8(reply.body)) << "the answer is not UTF-8";
    ASSERT_EQ(reply.json["success"], true) << Shown(reply.body);
    const std::vector<std::string> lines = LinesOf(reply);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(lines[i] == cases[i].answered)
            << "case " << i << ": " << Shown(lines[i]) << " for " << Shown(cases[i].written);
    EXPECT_EQ(qarntest::ReadFile(LogOf("bytes")), content) << "the file itself was changed";
}

// Linear in what it reads: the newest lines across many read blocks, only
// the lines that lie in the last 4 MiB when the newest ones are longer, and
// a 1 GiB file without line ends (sparse: zeros are no line ends) at once.
TEST_F(RuntimeEndToEnd, MessagesReadsOnlyTheEndOfALongFile) {
    AddRule("long");
    // 5,000 lines of 300 bytes: the newest 1,000 span several blocks.
    std::vector<std::string> written = WriteNumberedLines(LogOf("long"), 5000, 300);
    EXPECT_EQ(LinesOf(Messages("long", 1000)),
              std::vector<std::string>(written.end() - 1000, written.end()));
    EXPECT_EQ(LinesOf(Messages("long", 1)), std::vector<std::string>{written.back()});

    // 2,000 lines of 8 KiB (16 MiB): only the 512 in the last 4 MiB.
    written = WriteNumberedLines(LogOf("long"), 2000, 8192);
    const std::size_t fit = kScanBytes / 8192;
    EXPECT_EQ(LinesOf(Messages("long", 1000)),
              std::vector<std::string>(written.end() - fit, written.end()));

    // 1 GiB without a line end is one line still being written: none.
    AddRule("huge");
    {
        const int fd = open(LogOf("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
        close(fd);
    }
    const auto timed = [this](int limit, double& ms) {
        const auto start = std::chrono::steady_clock::now();
        Reply reply = Messages("huge", limit);
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
        return reply;
    };
    double unended = 0, ended = 0, ended1000 = 0;
    EXPECT_EQ(qarntest::Compact(timed(1, unended).json["data"]["lines"]), "[]");
    // Ended, it is one line of 1 GiB: answered as its last 64 KiB.
    std::ofstream(LogOf("huge"), std::ios::binary | std::ios::app) << "end\n";
    const std::string cut = std::string(kLineBytes - 3, '\0') + "end";
    EXPECT_TRUE(LinesOf(timed(1, ended)) == std::vector<std::string>{cut});
    EXPECT_TRUE(LinesOf(timed(1000, ended1000)) == std::vector<std::string>{cut});
    // Generous: it took minutes when the whole file was read.
    EXPECT_LT(std::max({unended, ended, ended1000}), 10000.0);
    RecordProperty("gib_unended_limit1_ms", std::to_string(unended));
    RecordProperty("gib_ended_limit1_ms", std::to_string(ended));
    RecordProperty("gib_ended_limit1000_ms", std::to_string(ended1000));
}

// Paging back: every line of a file longer than one read comes back once,
// in order, by following "older" to the file's start; a search keeps only
// the lines holding its text (A-Z in either case), and a page read through
// 4 MiB without a match still says where to go on.
TEST_F(RuntimeEndToEnd, MessagesPagesBackThroughTheWholeFileAndSearches) {
    AddRule("paged");
    // 2,000 lines of 8 KiB: 16 MiB, four reads' worth. The line being
    // written (no line end yet) is never answered.
    std::vector<std::string> written = WriteNumberedLines(LogOf("paged"), 2000, 8192);
    std::ofstream(LogOf("paged"), std::ios::binary | std::ios::app) << "partial";
    const auto page = [this](const Json::Value& before, const std::string& contains) {
        Json::Value params;
        params["name"] = "paged";
        params["limit"] = 1000;
        if (!before.isNull()) params["before"] = before;
        if (!contains.empty()) params["contains"] = contains;
        return RuntimeReply("messages", params).json["data"];
    };
    const auto all = [&](const std::string& contains, int& pages) {
        std::vector<std::string> lines;
        Json::Value before;
        pages = 0;
        do {
            Json::Value data = page(before, contains);
            std::vector<std::string> older;
            for (const Json::Value& line : data["lines"]) older.push_back(line.asString());
            lines.insert(lines.begin(), older.begin(), older.end());
            before = data["older"];
            ++pages;
        } while (!before.isNull() && pages < 100);
        return lines;
    };
    int pages = 0;
    EXPECT_TRUE(all("", pages) == written);
    EXPECT_EQ(pages, 4);

    std::vector<std::string> sevens;
    for (const std::string& line : written)
        if (line.find("7 ") != std::string::npos) sevens.push_back(line);
    EXPECT_TRUE(all("7 ", pages) == sevens);
    EXPECT_EQ(pages, 4) << "a search reads the same bounded parts";

    // Only the oldest line matches: the newest pages are empty, having
    // searched all a request may, and go on.
    const Json::Value empty = page(Json::Value(), "LINE 0 ");
    EXPECT_EQ(empty["lines"].size(), 0u);
    EXPECT_FALSE(empty["older"].isNull());
    EXPECT_EQ(empty["searched"].asUInt64(), kScanBytes);
    EXPECT_TRUE(all("LINE 0 ", pages) == std::vector<std::string>{written.front()});

    Json::Value params;
    params["name"] = "paged";
    params["before"] = "999999999999999999999";
    EXPECT_EQ(
        qarntest::Compact(Runtime("messages", params)),
        R"({"error":{"code":120,"data":{"name":"before","reason":"condition"}},"success":false})");
    // A marker past the end (the file replaced meanwhile) reads from the end.
    params["before"] = "0:999999999999";
    params["limit"] = 1;
    const Json::Value last = Runtime("messages", params)["data"]["lines"];
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0].asString() == written.back());
}

// A search keeps the lines holding its text, letters A-Z in either case and
// every other byte as it is, however the text overlaps itself, and says how
// many bytes it went through. It costs the bytes read, not those times the
// text's length: 64 lines of 65,000 "a" searched for 30,000 "a" and a "b"
// took 40 s a request that way.
TEST_F(RuntimeEndToEnd, ASearchIsLinearInWhatItReadsAndSaysHowMuch) {
    AddRule("found");
    const std::vector<std::string> lines = {"aaab",
                                            "abaabab",
                                            "xDISKx",
                                            "caf\xC3\xA9",
                                            "aabaabaaab",
                                            "abc",
                                            "ab\x01"
                                            "ab"};
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    WriteFile(LogOf("found"), content);
    const auto search = [this](const std::string& contains) {
        Json::Value params;
        params["name"] = "found";
        params["limit"] = 1000;
        params["contains"] = contains;
        return RuntimeReply("messages", params);
    };
    const struct {
        std::string contains;
        std::vector<std::string> found;
    } cases[] = {
        {"aab", {"aaab", "abaabab", "aabaabaaab"}},
        {"abab", {"abaabab"}},        // a partial match restarts inside itself
        {"aabaaab", {"aabaabaaab"}},  // and again, deeper
        {"dIsK", {"xDISKx"}},         // A-Z in either case
        {"CAF\xC3\x89", {}},          // other letters as they are
        {"caf\xC3\xA9", {"caf\xC3\xA9"}},
        {"b\x01"
         "a",
         {"ab\x01"
          "ab"}},
        {"abcd", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Shown(c.contains));
        const Reply reply = search(c.contains);
        EXPECT_EQ(LinesOf(reply), c.found);
        EXPECT_TRUE(reply.json["data"]["older"].isNull());
        EXPECT_EQ(reply.json["data"]["searched"].asUInt64(), content.size());
    }

    std::string heavy;
    for (int i = 0; i < 64; ++i) heavy += std::string(65000, 'a') + "\n";
    WriteFile(LogOf("found"), heavy);
    const std::string needle(30000, 'a');
    const auto start = std::chrono::steady_clock::now();
    const Reply none = search(needle + "b");
    const Reply all = search(needle);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(none.json["data"]["lines"].size(), 0u);
    EXPECT_EQ(none.json["data"]["searched"].asUInt64(), heavy.size());
    EXPECT_EQ(all.json["data"]["lines"].size(), 64u);
    // Generous, for a loaded machine: the two took 80 s by the nested loop.
    EXPECT_LT(ms, 10000.0);
    RecordProperty("heavy_search_pair_ms", std::to_string(ms));
}

// A host run as root whose engines drop to `nobody`, with a share folder
// that nobody owns, as on the appliance: whatever nobody plants there, or in
// a rule's runtime folder, is hostile, and the host reads it as root.
class HostileShare : public RuntimeEndToEnd {
protected:
    HostileShare()
        : RuntimeEndToEnd(geteuid() == 0 ? std::vector<std::string>{"--engine-user", "nobody"}
                                         : std::vector<std::string>{}) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: a root host against nobody's files";
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        ASSERT_EQ(chmod(host.dir().c_str(), 0755), 0);
        ASSERT_EQ(chown(Share().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        // A file only root can read, beside the share.
        secret = host.dir() + "/secret";
        const int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const std::string text = std::string(kSecret) + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    // Runs the shell `script` as nobody, with `args` as $1...; its exit status.
    static int AsNobody(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"runuser", "-u", "nobody", "--", "sh", "-c", script, "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        const qarntest::ChildRun run = qarntest::RunChild(argv, 20);
        EXPECT_EQ(run.status, 0) << script << ": " << run.err;
        return run.status;
    }

    // The host's own pid: the one qarn-host whose command line names its folder.
    pid_t HostPid() const {
        const std::vector<pid_t> pids = qarntest::EnginesUnder(host.dir(), "qarn-host");
        return pids.size() == 1 ? pids.front() : -1;
    }

    static constexpr const char* kSecret = "root-only: do not answer";
    std::string secret;
};

// A link to a root-only file or to a device, a FIFO, a folder, a second hard
// link: none is read, each answers 5001 at once.
TEST_F(HostileShare, OnlyARegularFileOfTheShareIsRead) {
    const struct Plant {
        const char* name;
        const char* script;  // run as nobody with $1 the target, $2 NAME.log
        std::string target;
    } plants[] = {
        {"link", "ln -s \"$1\" \"$2\"", secret},
        {"device", "ln -s \"$1\" \"$2\"", "/dev/zero"},  // nobody cannot make a device node
        {"fifo", "mkfifo \"$2\"", ""},
        {"folder", "mkdir \"$2\" && echo inside > \"$2/x\"", ""},
    };
    for (const Plant& plant : plants) {
        AddRule(plant.name);
        ASSERT_EQ(AsNobody(plant.script, {plant.target, LogOf(plant.name)}), 0) << plant.name;
    }
    // Where the system lets a user link a file it cannot read (Linux does
    // not while fs.protected_hardlinks is set, as it usually is), nobody
    // could link the secret in; root plants that link here.
    AddRule("hard");
    ASSERT_EQ(link(secret.c_str(), LogOf("hard").c_str()), 0);

    for (const char* name : {"link", "device", "fifo", "folder", "hard"}) {
        const auto start = std::chrono::steady_clock::now();
        const Reply reply = Messages(name, 1000);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.json["error"]["code"], 5001) << name << ": " << Shown(reply.body);
        EXPECT_EQ(reply.body.find(kSecret), std::string::npos) << name;
        EXPECT_LT(took, std::chrono::seconds(10)) << name;
    }
    EXPECT_EQ(qarntest::ReadFile(secret), std::string(kSecret) + "\n");
}

// The old way out: a `messages=` line of the rule's state file, which the
// engine's user can rewrite, named the file to read. The file read is the
// share's, whatever the state says.
TEST_F(HostileShare, TheRuntimeFolderCannotNameTheFileRead) {
    const int port = FreePort("tcp");
    Json::Value rule = qarntest::Rule("live", port, "tcp");
    rule["enable"] = true;
    const Reply created = client.Call("create", rule);
    ASSERT_EQ(created.json["success"], true) << created.body;
    const pid_t engine = Item("live")["pid"].asInt();
    ASSERT_GT(engine, 0);

    SendTcp(port, {"a real line"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (LinesOf(Messages("live", 10)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(LinesOf(Messages("live", 10)), std::vector<std::string>{"a real line"});

    // The rule's state is root's: the engine user cannot rewrite it. Even
    // when it names another file, messages reads the share's own.
    const std::string state = host.storePath() + ".run/rules/live/state";
    const std::string rewrite =
        "{ grep -v '^messages=' \"$1\"; echo \"messages=$2\"; } > \"$1.new\" && "
        "mv -f \"$1.new\" \"$1\"";
    EXPECT_NE(qarntest::RunChild(
                  {"runuser", "-u", "nobody", "--", "sh", "-c", rewrite, "sh", state, secret})
                  .status,
              0);
    ASSERT_EQ(qarntest::RunChild({"sh", "-c", rewrite, "sh", state, secret}).status, 0);
    ASSERT_NE(qarntest::ReadFile(state).find("messages=" + secret), std::string::npos);
    const Reply reply = Messages("live", 10);
    EXPECT_EQ(LinesOf(reply), std::vector<std::string>{"a real line"});
    EXPECT_EQ(reply.body.find(kSecret), std::string::npos);

    // The engine runs as nobody, out of the fixture's reach: stop it here.
    Json::Value name;
    name["name"] = "live";
    EXPECT_EQ(client.Call("disable", name).json["success"], true);
    if (qarntest::Kill(engine, 0) == 0 && qarntest::Kill(engine, SIGKILL) == 0)
        ADD_FAILURE() << "engine " << engine << " still ran after its rule was disabled";
}

// Many requests at once for a FIFO and a folder: each answers 5001 at once,
// no thread is left waiting or spinning, other requests are answered and
// SIGTERM stops the host.
TEST_F(HostileShare, FifosAndFoldersNeitherHoldNorSpinTheHost) {
    AddRule("fifo");
    AddRule("folder");
    ASSERT_EQ(AsNobody("mkfifo \"$1\" && mkdir \"$2\"", {LogOf("fifo"), LogOf("folder")}), 0);
    const pid_t pid = HostPid();
    ASSERT_GT(pid, 0);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<Json::Value>> answers;
    for (int i = 0; i < 80; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            Client own{host};
            Json::Value request;
            request["api"] = kRuntimeApi;
            request["version"] = 1;
            request["method"] = "messages";
            request["params"]["name"] = i % 2 == 0 ? "fifo" : "folder";
            return own.Send("POST", "/webapi/entry", qarntest::Compact(request)).json;
        }));
    }
    for (std::future<Json::Value>& answer : answers) EXPECT_EQ(answer.get()["error"]["code"], 5001);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Idle again, the host uses (almost) no CPU: no thread spins.
    const auto cpuTicks = [pid] {
        std::istringstream stat(qarntest::ReadFile("/proc/" + std::to_string(pid) + "/stat"));
        std::string field;
        long long ticks = 0;
        for (int i = 1; i <= 15 && stat >> field; ++i)
            if (i == 14 || i == 15) ticks += std::stoll(field);  // utime, stime
        return ticks;
    };
    const long long before = cpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuTicks() - before, sysconf(_SC_CLK_TCK) / 2) << "the host kept working";

    EXPECT_EQ(Runtime("status", Json::objectValue)["data"]["total"], 2);
    std::future<int> stopped = std::async(std::launch::async, [this] { return host.Stop(); });
    if (stopped.wait_for(std::chrono::seconds(20)) == std::future_status::timeout) {
        ADD_FAILURE() << "SIGTERM did not stop the host";
        qarntest::Kill(pid, SIGKILL);
    }
    EXPECT_EQ(stopped.get(), 0);
}

}  // namespace

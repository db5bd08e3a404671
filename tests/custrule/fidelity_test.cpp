// Every message whole: record sizes up to the limit and past it over every
// framing and real clients (logger, Python's handler, openssl s_client),
// the TLS versions accepted, the text rules and the placeholders, and a
// message file that cannot be written for a while. Through the built
// libqarn_custrule with real engines on loopback; the engine's counters are
// read from its statistics file with the library's own parser.
#include <qarn/custrule.h>
#include <qarn/custrule_engine.h>
#include <qarn/custrule_runtime.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "child.h"
#include "engine_support.h"
#include "engines.h"
#include "store_fixture.h"

namespace {

const std::size_t kLimit = 65536;  // the longest record written whole
const std::string kHeader = "<13>Dec 23 20:00:00 testhost tester: ";

// `n` bytes of text that differ from record to record (`seed`), so that a
// line taken from the wrong record or a piece of one shows.
std::string Text(std::size_t n, int seed) {
    std::string t = "r" + std::to_string(seed) + " ";
    for (std::size_t i = t.size(); i < n; ++i) t += static_cast<char>('a' + (i * 7 + seed) % 26);
    t.resize(n);
    return t;
}

// Whether `line` is `want`; otherwise where they part, not both whole (a
// line here may hold 64 KiB).
::testing::AssertionResult Same(const std::string& line, const std::string& want) {
    if (line == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < line.size() && at < want.size() && line[at] == want[at]) ++at;
    return ::testing::AssertionFailure()
           << "line of " << line.size() << " bytes, expected " << want.size()
           << "; they part at byte " << at << ": \"" << line.substr(at, 40) << "\" against \""
           << want.substr(at, 40) << "\"";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The lines of `file` once its last line is `last` (records are written in
// the order they came), or whatever it has when `seconds` have passed.
std::vector<std::string> LinesUpTo(const std::string& file, const std::string& last,
                                   double seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
        std::vector<std::string> lines = WaitForLines(file, 0, 0);
        if ((!lines.empty() && lines.back() == last) || std::chrono::steady_clock::now() > deadline)
            return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

enum class Framing { kNewline, kOctet, kNul, kUdp };

// Sends each record over one tcp connection (framed) or as one datagram.
bool SendFramed(Framing framing, int port, const std::vector<std::string>& records) {
    bool udp = framing == Framing::kUdp;
    int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (const std::string& r : records) {
        std::string frame = r;
        if (framing == Framing::kNewline) frame += '\n';
        if (framing == Framing::kNul) frame += '\0';
        if (framing == Framing::kOctet) frame = std::to_string(r.size()) + " " + r;
        ok = ok && send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                       static_cast<ssize_t>(frame.size());
    }
    if (fd >= 0) close(fd);
    return ok;
}

class FidelityTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        std::string error;
        ASSERT_GE(QARNCustomizedRuleEngineConfigure(QARNEngineSettings{}, &error), 0) << error;
    }
    void TearDown() override {
        EXPECT_GE(QARNCustomizedRuleEngineShutdown(nullptr), 0);
        EXPECT_TRUE(ZombieChildren().empty()) << "an engine was left unreaped";
        if (mounted_ && Shell("umount " + sharePath()) != 0) Shell("umount -l " + sharePath());
        StoreTest::TearDown();
    }

    // Starts an enabled rule on a fresh port; its port.
    int Start(const std::string& name, const std::string& protocol,
              const std::string& format = "%msg%", bool ssl = false) {
        int port = FreePort(protocol);
        EXPECT_GE(QARNCustomizedRuleAdd(makeRule(name, protocol, port, ssl, true, format)), 0)
            << Reason(name);
        return port;
    }
    static std::string Reason(const std::string& name) {
        std::vector<QARNRuleRuntime> rules;
        QARNCustomizedRuleRuntimeStatus(rules);
        for (const QARNRuleRuntime& r : rules)
            if (r.name == name) return r.state + ": " + r.reason;
        return "no status";
    }
    static int Pid(const std::string& name) {
        std::vector<QARNRuleRuntime> rules;
        QARNCustomizedRuleRuntimeStatus(rules);
        for (const QARNRuleRuntime& r : rules)
            if (r.name == name) return r.pid;
        return 0;
    }
    std::string LogOf(const std::string& name) const { return sharePath() + "/" + name + ".log"; }
    std::string RunFile(const std::string& name, const std::string& file) const {
        return dbPath() + ".run/rules/" + name + "/engine/" + file;
    }

    // The rule's runtime state once `done` holds for its counters (they come
    // from the engine's statistics, once a second), or the last one read
    // when `seconds` have passed.
    QARNRuleRuntime CountersWhen(const std::string& name,
                                 const std::function<bool(const QARNRuleRuntime&)>& done,
                                 double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        QARNRuleRuntime c;
        for (;;) {
            std::vector<QARNRuleRuntime> rules;
            QARNCustomizedRuleRuntimeStatus(rules);
            for (const QARNRuleRuntime& r : rules)
                if (r.name == name) c = r;
            if (done(c) || std::chrono::steady_clock::now() > deadline) return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The share as a small file system of its own, which a test can make
    // read-only; false where this process may not mount.
    bool MountShare() {
        mounted_ =
            Shell("mount -t tmpfs -o size=64m qarn-share " + sharePath() + " 2>/dev/null") == 0;
        return mounted_;
    }
    bool RemountShare(const char* mode) {
        return Shell(std::string("mount -o remount,") + mode + " " + sharePath()) == 0;
    }

    bool mounted_ = false;
};

// ---------------------------------------------------------------------------
// Sizes and framings.

// How one client sends texts to a port: `headed` clients send the records
// as given (header included), the others make their own headers.
struct Client {
    const char* name;
    const char* protocol;
    bool ssl;
    bool headed;
    std::function<bool(int port, const std::vector<std::string>& texts, const std::string& dir)>
        send;
};

bool SendRaw(Framing f, int port, const std::vector<std::string>& texts) {
    std::vector<std::string> records;
    for (const std::string& t : texts) records.push_back(kHeader + t);
    return SendFramed(f, port, records);
}

// openssl s_client as the client, newline-framed records from a file; its
// exit status is 0 when the handshake and the session went through. Without
// -nocommands it takes a read that starts with some letters ("k", "Q") for
// a command of its own, and drops it. Its input stays open a moment after
// the records: over TLS 1.3 the server sends its session tickets after the
// handshake, and a client that closes before reading them resets the
// connection, which throws away what the server had not read yet.
int SendTls(const char* version, int port, const std::vector<std::string>& texts,
            const std::string& dir) {
    std::string records;
    for (const std::string& t : texts) records += kHeader + t + "\n";
    std::string file = dir + "/tls-input";
    if (!WriteFile(file, records)) return -1;
    return Shell("(cat " + file + "; sleep 0.3) | openssl s_client -connect 127.0.0.1:" +
                 std::to_string(port) + " -" + version +
                 " -cipher DEFAULT@SECLEVEL=0 -quiet -no_ign_eof -nocommands > /dev/null 2>&1");
}

// logger from util-linux, one message a line of its input.
bool SendLogger(const char* options, int port, const std::vector<std::string>& texts,
                const std::string& dir) {
    std::string lines;
    for (const std::string& t : texts) lines += t + "\n";
    std::string file = dir + "/logger-input";
    return WriteFile(file, lines) &&
           Shell(std::string("logger -n 127.0.0.1 -P ") + std::to_string(port) + " " + options +
                 " -t tester -S 100000 < " + file + " 2>/dev/null") == 0;
}

const Client kClients[] = {
    {"newline",
     "tcp",
     false,
     true,
     [](int p, const std::vector<std::string>& t, const std::string&) {
         return SendRaw(Framing::kNewline, p, t);
     }},
    {"octet-counted",
     "tcp",
     false,
     true,
     [](int p, const std::vector<std::string>& t, const std::string&) {
         return SendRaw(Framing::kOctet, p, t);
     }},
    {"nul-terminated",
     "tcp",
     false,
     true,
     [](int p, const std::vector<std::string>& t, const std::string&) {
         return SendRaw(Framing::kNul, p, t);
     }},
    {"udp",
     "udp",
     false,
     true,
     [](int p, const std::vector<std::string>& t, const std::string&) {
         return SendRaw(Framing::kUdp, p, t);
     }},
    {"tls12",
     "tcp",
     true,
     true,
     [](int p, const std::vector<std::string>& t, const std::string& d) {
         return SendTls("tls1_2", p, t, d) == 0;
     }},
    {"tls13",
     "tcp",
     true,
     true,
     [](int p, const std::vector<std::string>& t, const std::string& d) {
         return SendTls("tls1_3", p, t, d) == 0;
     }},
    {"logger-tcp",
     "tcp",
     false,
     false,
     [](int p, const std::vector<std::string>& t, const std::string& d) {
         return SendLogger("-T --rfc3164", p, t, d);
     }},
    {"logger-octet-5424",
     "tcp",
     false,
     false,
     [](int p, const std::vector<std::string>& t, const std::string& d) {
         return SendLogger("-T --octet-count --rfc5424", p, t, d);
     }},
    {"logger-udp",
     "udp",
     false,
     false,
     [](int p, const std::vector<std::string>& t, const std::string& d) {
         return SendLogger("-d --rfc3164", p, t, d);
     }},
};

// 8 KiB, 64 KiB and 70 KiB records over every client, each followed by a
// short one: every record is one line, the longest cut at the limit and
// counted, and nothing of its rest becomes a record of its own. A udp
// datagram holds at most 65,507 bytes, so over udp the largest is that.
TEST_F(FidelityTest, EveryClientWritesEachRecordAsOneLineCutAtTheLimit) {
    const std::size_t kUdpMax = 65507;
    int i = 0;
    struct Sent {
        std::string name;
        std::vector<std::string> texts;
        std::size_t cut;
    };
    std::vector<Sent> all;
    for (const Client& c : kClients) {
        SCOPED_TRACE(c.name);
        bool udp = std::string(c.protocol) == "udp";
        std::vector<std::size_t> sizes = {8192, udp ? kUdpMax : kLimit};
        if (!udp) sizes.push_back(70 * 1024);
        // Records of these sizes; a client that makes its own header (some
        // 40 to 110 bytes) gets that much room.
        std::size_t header = c.headed ? kHeader.size() : 120;
        std::vector<std::string> texts;
        for (std::size_t size : sizes) texts.push_back(Text(size - header, ++i));
        texts.push_back("end of " + std::string(c.name));
        std::string name = std::string("size-") + c.name;
        int port = Start(name, c.protocol, "%msg%", c.ssl);
        ASSERT_TRUE(c.send(port, texts, dir.path()));

        std::vector<std::string> lines = LinesUpTo(LogOf(name), texts.back());
        ASSERT_EQ(lines.size(), texts.size()) << "a record was split or lost";
        EXPECT_EQ(lines.back(), texts.back());
        std::size_t cut = 0;
        for (std::size_t k = 0; k + 1 < texts.size(); ++k) {
            SCOPED_TRACE(sizes[k]);
            if (!udp && sizes[k] > kLimit) {
                ++cut;
                // What is kept of a text behind a header of its own client's
                // making is as long as the line.
                std::size_t keep = c.headed ? kLimit - kHeader.size() : lines[k].size();
                EXPECT_TRUE(Same(lines[k], texts[k].substr(0, keep)));
                EXPECT_GT(lines[k].size(), kLimit - 200);
                EXPECT_LT(lines[k].size(), texts[k].size());
            } else {
                EXPECT_TRUE(Same(lines[k], texts[k]));
            }
        }
        all.push_back({name, texts, cut});
    }
    // The engine counts each record it cut.
    for (const Sent& s : all) {
        SCOPED_TRACE(s.name);
        QARNRuleRuntime c = CountersWhen(
            s.name, [&](const QARNRuleRuntime& e) { return e.received >= s.texts.size(); });
        EXPECT_EQ(c.received, s.texts.size());
        EXPECT_EQ(c.truncated, s.cut);
        EXPECT_EQ(c.failed, 0u);
    }
}

// A frame far longer than the limit keeps its octet-counted framing to its
// end: the frames after it are read as they were sent.
TEST_F(FidelityTest, AnOctetCountedFrameOfMegabytesDropsOnlyItsOwnRest) {
    int port = Start("huge", "tcp");
    std::vector<std::string> records = {
        kHeader + "first", kHeader + Text(3 << 20, 7), kHeader + "after"};
    ASSERT_TRUE(SendFramed(Framing::kOctet, port, records));
    std::vector<std::string> lines = LinesUpTo(LogOf("huge"), "after");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_TRUE(Same(lines[1], Text(3 << 20, 7).substr(0, kLimit - kHeader.size())));
    EXPECT_EQ(lines[2], "after");
}

// Python's logging.handlers.SysLogHandler ends each message with a NUL and
// no newline over tcp; over udp each message is a datagram. Without an
// ident its records have no header at all: each is text from the sender.
TEST_F(FidelityTest, PythonsSyslogHandlerOverTcpAndUdp) {
    const std::string script =
        "import logging, logging.handlers, socket, sys\n"
        "kind = socket.SOCK_STREAM if sys.argv[2] == 'tcp' else socket.SOCK_DGRAM\n"
        "h = logging.handlers.SysLogHandler(address=('127.0.0.1', int(sys.argv[1])),"
        " socktype=kind)\n"
        "h.ident = sys.argv[4]\n"
        "for text in open(sys.argv[3]).read().split('\\n')[:-1]:\n"
        "    h.emit(logging.LogRecord('t', logging.INFO, '', 0, text, None, None))\n"
        "h.close()\n";
    ASSERT_TRUE(WriteFile(dir.file("handler.py"), script));
    const std::string from = LoopbackName() + "|";
    for (const char* protocol : {"tcp", "udp"}) {
        for (bool ident : {true, false}) {
            SCOPED_TRACE(std::string(protocol) + (ident ? ", with an ident" : ", without one"));
            std::vector<std::string> texts = {
                "first from python", "second  with two spaces", "started", Text(60000, 3), "last"};
            std::string input;
            for (const std::string& t : texts) input += t + "\n";
            ASSERT_TRUE(WriteFile(dir.file("handler-input"), input));
            std::string name = std::string("py-") + protocol + (ident ? "-ident" : "");
            int port = Start(name, protocol, "%host%|%app%|%severity%|%msg%");
            ASSERT_EQ(Shell("python3 " + dir.file("handler.py") + " " + std::to_string(port) + " " +
                            protocol + " " + dir.file("handler-input") + " '" +
                            (ident ? "pyapp: " : "") + "'"),
                      0);
            const std::string head = from + (ident ? "pyapp" : "-") + "|info|";
            std::vector<std::string> lines = LinesUpTo(LogOf(name), head + texts.back());
            ASSERT_EQ(lines.size(), texts.size());
            for (std::size_t k = 0; k < texts.size(); ++k)
                EXPECT_TRUE(Same(lines[k], head + texts[k]));
        }
    }
}

// ---------------------------------------------------------------------------
// What senders write.

// Seconds since the epoch of RFC 3339 text, -1 if it is not.
long long Rfc3339Seconds(const std::string& text) {
    static const std::regex form(
        R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|([-+])(\d\d):(\d\d)))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return -1;
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    long long offset = m[8] == "Z" ? 0 : (std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60);
    return timegm(&tm) - (m[9] == "-" ? -offset : offset);
}

// What documented senders write, and the fields a user of each expects. A
// line without a time stamp is text from its PRI on, from the sender, by no
// program, unless a tag is plainly there. `time`: the sender's own (a prefix
// of the line's %time%, or from the month on when it starts with '-'), ""
// for the time of reception, null where the row does not say.
TEST_F(FidelityTest, EachSendersFormatGivesItsFields) {
    const std::string kSender = "\x01";  // stands for the sender's name or address
    const std::string bom = "\xef\xbb\xbf";
    const std::string nul(1, '\0');
    struct Row {
        const char* sender;
        std::string record, host, app, procid, msg;
        const char* time;
    } rows[] = {
        {"RFC 3164, example 1",
         "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
         "mymachine",
         "su",
         "-",
         "'su root' failed for lonvick on /dev/pts/8",
         "-10-11T22:14:15"},
        // Its tag is the alphanumeric word that starts the text.
        {"RFC 3164, example 2",
         "<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!",
         "10.0.0.99",
         "Use",
         "-",
         "the BFG!",
         "-02-05T17:32:18"},
        // No valid time stamp: the whole text is the message.
        {"RFC 3164, example 4",
         "<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's me.",
         kSender,
         "-",
         "-",
         "1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's me.",
         nullptr},
        {"RFC 5424, example 1",
         "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - 'su root' failed for "
         "lonvick on /dev/pts/8",
         "mymachine.example.com",
         "su",
         "-",
         "'su root' failed for lonvick on /dev/pts/8",
         "2003-10-11T22:14:15.003Z"},
        {"RFC 5424, example 2",
         "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make "
         "the do-nuts.",
         "192.0.2.1",
         "myproc",
         "8710",
         "%% It's time to make the do-nuts.",
         "2003-08-24T05:14:15.000003-07:00"},
        {"RFC 5424, structured data and a BOM",
         "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
         "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] " +
             bom + "An application event log entry...",
         "mymachine.example.com",
         "evntslog",
         "-",
         "An application event log entry...",
         "2003-10-11T22:14:15.003Z"},
        // Python's SysLogHandler ends each message with a NUL.
        {"Python's handler",
         "<11>disk almost full on /var" + nul,
         kSender,
         "-",
         "-",
         "disk almost full on /var",
         ""},
        {"Python's handler, one word", "<11>started" + nul, kSender, "-", "-", "started", ""},
        {"Python's handler with an ident",
         "<14>pyapp: disk almost full" + nul,
         kSender,
         "pyapp",
         "-",
         "disk almost full",
         ""},
        {"key=value after the PRI",
         "<134>devname=fw1 level=notice action=accept src=192.0.2.7",
         kSender,
         "-",
         "-",
         "devname=fw1 level=notice action=accept src=192.0.2.7",
         ""},
        {"no PRI at all",
         "disk almost full on /var",
         kSender,
         "-",
         "-",
         "disk almost full on /var",
         ""},
        {"a host and a tag without a time",
         "<11>gw01 dnsmasq[812]: query from 192.0.2.9",
         "gw01",
         "dnsmasq",
         "812",
         "query from 192.0.2.9",
         ""},
        // Two words and a colon are no host and tag.
        {"two words and a colon without a time",
         "<11>disk full: 90% of /var",
         kSender,
         "-",
         "-",
         "disk full: 90% of /var",
         ""},
        {"Go's log/syslog",
         "<30>2026-01-03T04:00:00+01:00 gohost goapp[4242]: started",
         "gohost",
         "goapp",
         "4242",
         "started",
         "2026-01-03T04:00:00+01:00"},
        {"BusyBox, no host",
         "<30>Jan  3 04:00:00 udhcpc[123]: sending discover",
         kSender,
         "udhcpc",
         "123",
         "sending discover",
         "-01-03T04:00:00"},
        {"BSD daemon, no host",
         "<38>Jan 13 04:00:00 sshd[99]: Accepted publickey for admin",
         kSender,
         "sshd",
         "99",
         "Accepted publickey for admin",
         "-01-13T04:00:00"},
        // A sequence number is no program: the line is text, its own time
        // stamp included.
        {"network device, sequence number",
         "<189>123: *Mar  1 18:46:11.123: %SYS-5-CONFIG_I: Configured from console by vty0",
         kSender,
         "-",
         "-",
         "123: *Mar  1 18:46:11.123: %SYS-5-CONFIG_I: Configured from console by vty0",
         ""},
        {"network device, sequence number and origin",
         "<187>45: router1: Mar  1 18:46:11: %LINK-3-UPDOWN: Interface Ethernet0, changed state "
         "to up",
         kSender,
         "-",
         "-",
         "45: router1: Mar  1 18:46:11: %LINK-3-UPDOWN: Interface Ethernet0, changed state to up",
         ""},
        {"year before the time",
         "<13>Jan  3 2026 04:00:00 yearhost app[1]: text",
         "yearhost",
         "app",
         "1",
         "text",
         "2026-01-03T04:00:00"},
        {"year after the time",
         "<13>Jan  3 04:00:00 2026 yearhost app[1]: text",
         "yearhost",
         "app",
         "1",
         "text",
         "2026-01-03T04:00:00"},
        {"kernel",
         "<6>kernel: [12345.678] eth0: link up",
         kSender,
         "kernel",
         "-",
         "[12345.678] eth0: link up",
         ""},
        {"kernel with a time",
         "<6>Jan  3 04:00:00 myhost kernel: [12345.678] eth0: link up",
         "myhost",
         "kernel",
         "-",
         "[12345.678] eth0: link up",
         "-01-03T04:00:00"},
        // Control characters in the host and app fields are escaped as in
        // the text, DEL too.
        {"control characters in every field",
         "<13>1 2026-01-03T04:00:00Z ho\x7fst a\x01p\x7fp 4\x7f"
         "2 - - te\x7fxt\tend",
         "ho#177st",
         "a#001p#177p",
         "4#1772",
         "te#177xt#011end",
         "2026-01-03T04:00:00Z"},
        {"control characters without a header",
         "<11>del\x7f and\x01 more",
         kSender,
         "-",
         "-",
         "del#177 and#001 more",
         ""},
    };
    const std::string sender = LoopbackName();
    for (const char* protocol : {"udp", "tcp"}) {
        SCOPED_TRACE(protocol);
        const std::string name = std::string("senders-") + protocol;
        int port = Start(name, protocol, "%time%|%host%|%app%|%procid%|%msg%");
        long long before = std::time(nullptr);
        std::vector<std::string> records;
        for (const Row& r : rows) records.push_back(r.record);
        bool udp = std::string(protocol) == "udp";
        // Over tcp a record ends with its own NUL or with a newline (the
        // last one's added by SendFramed).
        std::string frames;
        for (const std::string& r : records)
            frames += (frames.empty() || frames.back() == '\0' ? "" : "\n") + r;
        ASSERT_TRUE(udp ? SendFramed(Framing::kUdp, port, records)
                        : SendFramed(Framing::kNewline, port, {frames}));
        std::vector<std::string> lines = WaitForLines(LogOf(name), std::size(rows), 10);
        long long after = std::time(nullptr);
        ASSERT_EQ(lines.size(), std::size(rows));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const Row& r = rows[i];
            SCOPED_TRACE(r.sender);
            std::vector<std::string> f;
            std::size_t at = 0;
            for (int k = 0; k < 4; ++k) {
                std::size_t bar = lines[i].find('|', at);
                ASSERT_NE(bar, std::string::npos) << lines[i];
                f.push_back(lines[i].substr(at, bar - at));
                at = bar + 1;
            }
            f.push_back(lines[i].substr(at));
            EXPECT_EQ(f[1], r.host == kSender ? sender : r.host);
            EXPECT_EQ(f[2], r.app);
            EXPECT_EQ(f[3], r.procid);
            EXPECT_EQ(f[4], r.msg);
            if (!r.time) continue;
            const std::string time = r.time;
            if (time.empty()) {
                long long t = Rfc3339Seconds(f[0]);
                EXPECT_GE(t, before - 1) << f[0];
                EXPECT_LE(t, after + 1) << f[0];
            } else if (time[0] == '-') {
                EXPECT_EQ(f[0].substr(4, time.size()), time);
            } else {
                EXPECT_EQ(f[0].substr(0, time.size()), time);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// TLS versions.

TEST_F(FidelityTest, TlsListenerAcceptsOnlyTls12AndNewer) {
    int port = Start("tls", "tcp", "%msg%", true);
    EXPECT_EQ(SendTls("tls1_2", port, {"over 1.2"}, dir.path()), 0);
    EXPECT_EQ(SendTls("tls1_3", port, {"over 1.3"}, dir.path()), 0);
    // The client offers the old versions (security level 0 lets it), so a
    // failed handshake is the listener's refusal.
    EXPECT_NE(SendTls("tls1_1", port, {"over 1.1"}, dir.path()), 0);
    EXPECT_NE(SendTls("tls1", port, {"over 1.0"}, dir.path()), 0);
    EXPECT_EQ(SendTls("tls1_3", port, {"last"}, dir.path()), 0);
    EXPECT_EQ(LinesUpTo(LogOf("tls"), "last"),
              (std::vector<std::string>{"over 1.2", "over 1.3", "last"}));
    EXPECT_NE(ReadFile(RunFile("tls", "engine.log")).find("unsupported protocol"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Text rules and placeholders.

TEST_F(FidelityTest, TextRulesAndThePlaceholdersOfThe5424Fields) {
    const std::string bom = "\xef\xbb\xbf";
    struct Case {
        std::string record, expected;
    } cases[] = {
        // RFC 3164: the space after the tag goes, the text's own stay.
        {"<13>Dec 23 20:00:00 testhost tester[42]: one", "13|42|-|-|one"},
        {"<13>Dec 23 20:00:00 testhost tester:   three", "13|-|-|-|  three"},
        {"<13>Dec 23 20:00:00 testhost tester: " + bom + "after a bom", "13|-|-|-|after a bom"},
        // RFC 5424: every leading space stays, the byte-order mark goes.
        {"<165>1 2003-10-11T22:14:15.003Z host app 1234 ID47 [ex@32473 a=\"b\"] " + bom + "  two",
         "165|1234|ID47|[ex@32473 a=\"b\"]|  two"},
        {"<165>1 2003-10-11T22:14:15.003Z host app - - -   spaced", "165|-|-|-|  spaced"},
        {"<165>1 2003-10-11T22:14:15.003Z host app - - - " + bom, "165|-|-|-|"},
        {"<134>1 2003-10-11T22:14:15.003Z host app - - - a " + bom + " inside",
         "134|-|-|-|a " + bom + " inside"},
        // DEL is escaped as the engine escapes the other control bytes.
        {"<13>Dec 23 20:00:00 testhost tester: del\x7fx tab\tx\x7f",
         "13|-|-|-|del#177x tab#011x#177"},
    };
    int port = Start("text", "udp", "%pri%|%procid%|%msgid%|%sd%|%msg%");
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_TRUE(SendFramed(Framing::kUdp, port, {c.record}));
        expected.push_back(c.expected);
    }
    EXPECT_EQ(WaitForLines(LogOf("text"), expected.size()), expected);

    // Message files are readable by their group, not by everyone.
    struct stat st;
    ASSERT_EQ(stat(LogOf("text").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // Names that are not placeholders stay text, as every unknown name does.
    port = Start("names", "udp", "%PRI% %sd %%pri%% %pri%");
    ASSERT_TRUE(SendFramed(Framing::kUdp, port, {kHeader + "x"}));
    EXPECT_EQ(WaitForLines(LogOf("names"), 1), std::vector<std::string>{"%PRI% %sd %pri% 13"});
}

// The RFC 5424 line carries the message as the standard has it (its
// byte-order mark included); both standard lines escape DEL.
TEST_F(FidelityTest, TheStandardLinesFollowTheTextRules) {
    const std::string record =
        "<165>1 2003-10-11T22:14:15.003Z host app 77 ID9 - \xef\xbb\xbf text\x7f";
    int p5424 = Start("std5424", "udp", "RFC5424");
    int p3164 = Start("std3164", "udp", "RFC3164");
    // A line without a header: from the sender, by no program.
    const std::string bare = "<11>disk almost full";
    ASSERT_TRUE(SendFramed(Framing::kUdp, p5424, {record, kHeader + "plain", bare}));
    ASSERT_TRUE(SendFramed(Framing::kUdp, p3164, {record, kHeader + "plain", bare}));
    std::vector<std::string> lines = WaitForLines(LogOf("std5424"), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "<165>1 2003-10-11T22:14:15.003Z host app 77 ID9 - \xef\xbb\xbf text#177");
    std::regex line5424(R"(<13>1 \d{4}-12-23T20:00:00[-+]\d\d:\d\d testhost tester - - - plain)");
    EXPECT_TRUE(std::regex_match(lines[1], line5424)) << lines[1];
    const std::string sender = LoopbackName();
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(R"(<11>1 \d{4}-\d\d-\d\dT[^ ]+ )" + sender + " - - - - disk almost full")))
        << lines[2];

    lines = WaitForLines(LogOf("std3164"), 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Oct 11 22:14:15 host app[77] text#177");
    EXPECT_EQ(lines[1], "Dec 23 20:00:00 testhost tester: plain");
    EXPECT_TRUE(std::regex_match(
        lines[2], std::regex("[A-Z][a-z]{2} [ 1-3][0-9] ..:..:.. " + sender + " disk almost full")))
        << lines[2];
}

// %received% is when the engine took the message in, in UTC; %time% is the
// sender's own time stamp.
TEST_F(FidelityTest, ReceivedIsTheEnginesTimeInUtc) {
    int port = Start("received", "udp", "%received%|%time%");
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(SendFramed(
        Framing::kUdp, port, {"<13>1 2003-10-11T22:14:15.003-07:00 host app - - - stamped"}));
    std::vector<std::string> lines = WaitForLines(LogOf("received"), 1);
    ASSERT_EQ(lines.size(), 1u);
    std::size_t bar = lines[0].find('|');
    ASSERT_NE(bar, std::string::npos) << lines[0];
    const std::string received = lines[0].substr(0, bar);
    EXPECT_TRUE(received.size() > 6 && received.compare(received.size() - 6, 6, "+00:00") == 0)
        << received;
    EXPECT_GE(Rfc3339Seconds(received), before - 1) << received;
    EXPECT_LE(Rfc3339Seconds(received), std::time(nullptr) + 1) << received;
    EXPECT_EQ(lines[0].substr(bar + 1), "2003-10-11T22:14:15.003-07:00");
}

// ---------------------------------------------------------------------------
// Write failures.

// While the share is read-only the messages wait in the rule's queue (its
// counter says how many); once it is writable again every one of them is
// written, in order, and nothing is lost.
TEST_F(FidelityTest, MessagesWaitWhileTheShareIsReadOnlyAndNoneIsLost) {
    if (!MountShare()) GTEST_SKIP() << "needs the right to mount a file system";
    int port = Start("ro", "tcp");
    std::vector<std::string> sent = {"before"};
    ASSERT_TRUE(SendRaw(Framing::kNewline, port, sent));
    ASSERT_EQ(WaitForLines(LogOf("ro"), 1).size(), 1u);

    // HUP closes the file; a file system with a file open for writing
    // cannot be made read-only, so try until the engine has closed it.
    ASSERT_EQ(qarntest::Kill(Pid("ro"), SIGHUP), 0);
    bool readOnly = false;
    for (int i = 0; i < 250 && !readOnly; ++i) {
        readOnly = RemountShare("ro");
        if (!readOnly) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(readOnly);

    const std::size_t kWaiting = 3000;
    for (std::size_t i = 0; i < kWaiting; i += 100) {
        std::vector<std::string> part;
        for (std::size_t k = i; k < i + 100; ++k) part.push_back("m" + std::to_string(k));
        ASSERT_TRUE(SendRaw(Framing::kNewline, port, part));
        sent.insert(sent.end(), part.begin(), part.end());
    }
    QARNRuleRuntime c =
        CountersWhen("ro", [&](const QARNRuleRuntime& e) { return e.waiting >= kWaiting; });
    EXPECT_EQ(c.waiting, kWaiting);
    EXPECT_EQ(c.received, kWaiting + 1);
    EXPECT_NE(c.reason.find("cannot be written"), std::string::npos) << c.reason;
    EXPECT_EQ(WaitForLines(LogOf("ro"), 2, 0.5).size(), 1u) << "written to a read-only share?";

    ASSERT_TRUE(RemountShare("rw"));
    EXPECT_EQ(LinesUpTo(LogOf("ro"), sent.back()), sent);
    c = CountersWhen("ro", [](const QARNRuleRuntime& e) { return e.waiting == 0; });
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_EQ(c.failed, 0u);
    EXPECT_EQ(c.reason, "");
}

}  // namespace

namespace {

// A full share is said in the rule's state while it is full (the engine's
// file output cannot keep what the disk refuses), and no longer once there
// is room again.
TEST_F(FidelityTest, AFullShareIsSaidInTheState) {
    if (!MountShare()) GTEST_SKIP() << "needs the right to mount a file system";
    if (geteuid() == 0) qarntest::GiveToEngines(sharePath());
    Start("full", "udp");
    const std::string filler = sharePath() + "/filler";
    Shell("dd if=/dev/zero of=" + filler + " bs=1M count=80 2>/dev/null");
    QARNRuleRuntime c =
        CountersWhen("full", [](const QARNRuleRuntime& r) { return !r.reason.empty(); });
    EXPECT_NE(c.reason.find("is full"), std::string::npos) << c.reason;
    ASSERT_EQ(unlink(filler.c_str()), 0);
    c = CountersWhen("full", [](const QARNRuleRuntime& r) { return r.reason.empty(); });
    EXPECT_EQ(c.reason, "");
}

}  // namespace

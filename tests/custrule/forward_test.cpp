// Forwarding to a central collector (the rule settings forward_to and
// forward_queue_bytes), with a real collector of the test's own: what
// arrives, a collector outage, a collector that stops reading and an
// engine killed while messages wait (nothing missing over RELP and tcp, no
// pile of duplicates), a datagram too large for udp, the queue's bound and
// its counter, and the targets refused.
#include <qarn/custrule_settings.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "child.h"
#include "collector.h"
#include "engine_fixture.h"
#include "forward_contract.h"

namespace {

using Clock = std::chrono::steady_clock;

class ForwardTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        collectorDir = dir.file("collector");
        ASSERT_EQ(mkdir(collectorDir.c_str(), 0755), 0);
        collector = std::make_unique<Collector>(collectorDir);
    }
    void TearDown() override {
        EngineTest::TearDown();
        collector.reset();  // stopped after the rules' engines
    }
    // A running tcp rule forwarding to `target`.
    _CUSTOMIZED_RULE_tag Forwarding(const std::string& name, const std::string& target,
                                    int64_t queueBytes = 64 << 20) {
        _CUSTOMIZED_RULE_tag r = AddRunning(name, "tcp");
        EXPECT_GE(QARNCustomizedRuleSettingsSet(
                      name, {{"forward_to", target}, {"forward_queue_bytes", queueBytes}}),
                  0);
        EXPECT_EQ(StatusOf(name).state, "running") << StatusOf(name).reason;
        return r;
    }
    // From its next start the collector takes tls too, with a self-signed
    // certificate for 127.0.0.1 (a rule without a CA does not check it).
    void CollectorTakesTls() {
        ASSERT_EQ(Shell("cd " + dir.path() +
                        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout key.pem"
                        " -subj /CN=collector -addext subjectAltName=IP:127.0.0.1 -out cert.pem"
                        " 2>/dev/null"),
                  0);
        collector->UseTls(dir.file("cert.pem"), dir.file("key.pem"));
    }
    // Waits until the collector holds every number below `n`.
    bool Arrived(long n, double seconds = 20) {
        return WaitUntil(
            [&] { return static_cast<long>(SeqCounts(collector->file()).size()) >= n; }, seconds);
    }

    std::string collectorDir;
    std::unique_ptr<Collector> collector;
};

// Every message reaches the collector once, over each scheme, as an RFC
// 5424 line, while the rule's own file keeps its own format; the counters
// say so.
TEST_F(ForwardTest, MessagesArriveOnceOverEachScheme) {
    ASSERT_TRUE(collector->Start());
    const long n = 10000;
    long base = 0;
    for (const char* scheme : {"relp", "tcp", "udp"}) {
        SCOPED_TRACE(scheme);
        std::string name = std::string("fwd-") + scheme;
        _CUSTOMIZED_RULE_tag r = Forwarding(name, collector->Target(scheme));
        // udp is sent in small doses so that no socket buffer overflows.
        long count = std::string(scheme) == "udp" ? 500 : n;
        ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(base, base + count, "forwarded")));
        ASSERT_EQ(WaitForLines(LogOf(name), count, 20).size(), static_cast<std::size_t>(count));
        EXPECT_TRUE(WaitUntil(
            [&] { return static_cast<long>(SeqCounts(collector->file()).size()) >= base + count; },
            20));
        std::map<long, int> got = SeqCounts(collector->file());
        long missing = 0, duplicates = 0;
        for (long i = base; i < base + count; ++i) {
            auto it = got.find(i);
            if (it == got.end())
                ++missing;
            else
                duplicates += it->second - 1;
        }
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(duplicates, 0);
        EXPECT_TRUE(WaitUntil(
            [&] { return StatusOf(name).forwarded == static_cast<unsigned long long>(count); }, 5))
            << StatusOf(name).forwarded;
        QARNRuleRuntime s = StatusOf(name);
        EXPECT_EQ(s.forwardQueued, 0u);
        EXPECT_EQ(s.forwardDropped, 0u);
        EXPECT_EQ(s.reason, "");
        base += count;
    }
    // The record as the collector received it: the RFC 5424 line.
    std::vector<std::string> lines = WaitForLines(collector->file(), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("<13>1 ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" testhost tester - - - seq=0 forwarded"), std::string::npos)
        << lines[0];
    // The rule's own file keeps its own format.
    EXPECT_EQ(WaitForLines(LogOf("fwd-relp"), 1)[0], "seq=0 forwarded");
}

// A forwarded line carries the fields the rule's own lines would, also
// where the rule's format writes none of them: a line without a header as
// from its sender, by no program.
TEST_F(ForwardTest, TheForwardedLineCarriesTheSendersFields) {
    ASSERT_TRUE(collector->Start());
    _CUSTOMIZED_RULE_tag r = Forwarding("fields", collector->Target("tcp"));
    ASSERT_TRUE(SendRecords("tcp",
                            r.port,
                            {"<11>disk almost full on /var",
                             "<13>1 2026-01-03T04:00:00Z web-01 app\x7f 7 - - headed"}));
    std::vector<std::string> lines = WaitForLines(collector->file(), 2, 20);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex bare("<11>1 \\S+ " + LoopbackName() + " - - - - disk almost full on /var");
    EXPECT_TRUE(std::regex_match(lines[0], bare)) << lines[0];
    EXPECT_EQ(lines[1], "<13>1 2026-01-03T04:00:00Z web-01 app#177 7 - - headed");
    EXPECT_EQ(WaitForLines(LogOf("fields"), 2),
              (std::vector<std::string>{"disk almost full on /var", "headed"}));
}

// The collector goes away while a sender goes on, and comes back: nothing
// is missing over RELP, tcp and tls, what waited arrives, at most a few
// twice; meanwhile the rule says the collector is unreachable.
TEST_F(ForwardTest, ACollectorOutageLosesNothing) {
    CollectorTakesTls();
    ASSERT_TRUE(collector->Start());
    for (const char* scheme : {"relp", "tcp", "tls"}) {
        SCOPED_TRACE(scheme);
        std::string name = std::string("out-") + scheme;
        _CUSTOMIZED_RULE_tag r = Forwarding(name, collector->Target(scheme));
        // A fresh file (the collector writes on into one it has open).
        collector->Stop();
        unlink(collector->file().c_str());
        ASSERT_TRUE(collector->Start());
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        std::thread sender([&] {
            while (!stop) {
                long at = sent;
                if (!SendSyslog("tcp", r.port, Numbered(at, at + 100, "forwarded"))) break;
                sent = at + 100;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return sent > 1000; }, 10));
        collector->Stop();
        long atStop = sent;
        // The outage: until the rule has noticed and messages wait.
        EXPECT_TRUE(WaitUntil(
            [&] {
                QARNRuleRuntime s = StatusOf(name);
                return s.forwardQueued > 0 && s.reason.find("unreachable") != std::string::npos;
            },
            10))
            << StatusOf(name).reason;
        EXPECT_NE(StatusOf(name).reason.find(collector->Target(scheme)), std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_GT(sent, atStop);
        ASSERT_TRUE(collector->Start());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
        sender.join();
        const long n = sent;
        ASSERT_EQ(WaitForLines(LogOf(name), n, 20).size(), static_cast<std::size_t>(n));
        // In order: once the last has come, everything that will come has.
        EXPECT_TRUE(WaitUntil([&] { return SeqCounts(collector->file()).count(n - 1) > 0; }, 30));
        std::map<long, int> got = SeqCounts(collector->file());
        long missing = 0, duplicates = 0;
        Tally(got, n, missing, duplicates);
        std::printf("%s: %ld sent, %ld missing, %ld twice\n", scheme, n, missing, duplicates);

        // Over tcp and tls too: a message counts as taken only once the
        // collector's end acknowledged it, so what the dropped connection
        // held goes again.
        EXPECT_EQ(missing, 0) << "of " << n;
        EXPECT_LE(duplicates, 64) << "of " << n;
        EXPECT_TRUE(WaitUntil(
            [&] {
                QARNRuleRuntime s = StatusOf(name);
                return s.reason.empty() && s.forwardQueued == 0;
            },
            5))
            << StatusOf(name).reason;
        ASSERT_GE(QARNCustomizedRuleDel(name), 0);
    }
}

// A collector that keeps its connection but stops reading, under a steady
// sender, until the forwarder gives the connection up and connects again:
// the connection given up delivers nothing late, so the collector gets at
// most what was in flight twice (over RELP one window of unanswered
// messages, over tcp and tls about nothing), and every message once the
// collector reads again; meanwhile the rule says the collector stalled.
TEST_F(ForwardTest, AStalledCollectorGetsNoPileOfDuplicates) {
    CollectorTakesTls();
    QARNEngineSettings settings;
    settings.forwardStallSeconds = 2;
    Configure(settings);
    struct Case {
        const char* scheme;
        long duplicates;  // the most allowed
    };
    // RELP: the messages the collector's system took and it had not yet
    // answered (at most its window); tcp and tls: a line cut off where each
    // reset came (a connection given up without a reset delivers thousands).
    for (const Case& c : {Case{"relp", 4096}, Case{"tcp", 10}, Case{"tls", 10}}) {
        SCOPED_TRACE(c.scheme);
        std::string name = std::string("stall-") + c.scheme;
        collector->Stop();
        unlink(collector->file().c_str());
        ASSERT_TRUE(collector->Start());
        _CUSTOMIZED_RULE_tag r = Forwarding(name, collector->Target(c.scheme));
        // The rule's file does not rotate meanwhile (a rotation's wait
        // would be the reason for a moment).
        ASSERT_GE(QARNCustomizedRuleSettingsSet(name, {{"max_file_bytes", int64_t{1} << 30}}), 0);
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        // About 2,000 messages a second, long enough to fill the buffers
        // between the forwarder and a collector that reads nothing.
        std::thread sender([&] {
            const std::string pad(300, 'p');
            while (!stop) {
                long at = sent;
                std::vector<std::string> batch = Numbered(at, at + 100, "forwarded");
                for (std::string& m : batch) m += " " + pad;
                if (!SendSyslog("tcp", r.port, batch)) break;
                sent = at + 100;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return sent >= 2000; }, 10));
        collector->Pause();
        QARNRuleRuntime s;
        EXPECT_TRUE(WaitUntil(
            [&] {
                s = StatusOf(name);
                return s.reason.find("stalled: took nothing for") != std::string::npos;
            },
            60))
            << s.reason;
        EXPECT_NE(s.reason.find("the collector " + collector->Target(c.scheme)), std::string::npos)
            << s.reason;
        EXPECT_GT(s.forwardQueued, 0u);
        // Past the stall time again: the forwarder has connected anew (and
        // over tcp sent the waiting messages again) while the collector
        // still reads nothing, and the rule said it stalled all along.
        auto until = Clock::now() + std::chrono::seconds(4);
        long samples = 0, unsaid = 0;
        std::string said;
        for (; Clock::now() < until; ++samples) {
            std::string reason = StatusOf(name).reason;
            if (reason.find("stalled") == std::string::npos) {
                ++unsaid;
                said = reason;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(unsaid, 0) << "of " << samples << ", such as \"" << said << "\"";
        collector->Resume();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
        sender.join();
        // (The rule's file may have rotated: the forwarder's counters say
        // when the engine has handed it every message.)
        const long n = sent;
        EXPECT_TRUE(WaitUntil(
            [&] {
                s = StatusOf(name);
                return s.forwarded + s.forwardDropped == static_cast<unsigned long long>(n);
            },
            60))
            << s.forwarded << " + " << s.forwardDropped << " of " << n;
        EXPECT_TRUE(WaitUntil([&] { return SeqCounts(collector->file()).count(n - 1) > 0; }, 10));
        std::map<long, int> got = SeqCounts(collector->file());
        long missing = 0, duplicates = 0;
        Tally(got, n, missing, duplicates);
        std::printf("%s: %ld sent, %ld missing, %ld twice\n", c.scheme, n, missing, duplicates);
        EXPECT_EQ(static_cast<unsigned long long>(got.size()) + s.forwardDropped,
                  static_cast<unsigned long long>(n));
        EXPECT_EQ(s.forwardDropped, 0u);
        EXPECT_EQ(missing, 0);
        EXPECT_LE(duplicates, c.duplicates);
        EXPECT_EQ(s.forwardQueued, 0u);
        EXPECT_TRUE(WaitUntil([&] { return StatusOf(name).reason.empty(); }, 5))
            << StatusOf(name).reason;
        ASSERT_GE(QARNCustomizedRuleDel(name), 0);
    }
}

// A record too large for one udp datagram cannot be sent: the collector
// gets the others, and the rule counts it dropped, never forwarded.
TEST_F(ForwardTest, AUdpDatagramThatCannotBeSentIsCountedDropped) {
    ASSERT_TRUE(collector->Start());
    _CUSTOMIZED_RULE_tag r = Forwarding("udp-big", collector->Target("udp"));
    std::vector<std::string> messages = Numbered(0, 7, "forwarded");
    // Written whole into the rule's file (the record is within 64 KiB),
    // but its forwarded line passes what a datagram can carry.
    messages[3] += " " + std::string(65480 - messages[3].size() - 1, 'x');
    ASSERT_TRUE(SendSyslog("tcp", r.port, messages));
    ASSERT_EQ(WaitForLines(LogOf("udp-big"), 7, 20).size(), 7u);
    QARNRuleRuntime s;
    EXPECT_TRUE(WaitUntil(
        [&] {
            s = StatusOf("udp-big");
            return s.forwarded + s.forwardDropped == 7;
        },
        10))
        << s.forwarded << " + " << s.forwardDropped;
    EXPECT_EQ(s.forwarded, 6u);
    EXPECT_EQ(s.forwardDropped, 1u);
    EXPECT_EQ(s.forwardQueued, 0u);
    EXPECT_TRUE(WaitUntil([&] { return SeqCounts(collector->file()).count(6) > 0; }, 10));
    std::map<long, int> got = SeqCounts(collector->file());
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(got.count(3), 0u);
    EXPECT_EQ(got.count(6), 1u);
    std::ifstream log(dbPath() + ".run/rules/udp-big/engine/forward.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("1 message(s) could not be sent: Message too long"), std::string::npos)
        << text;
}

// Messages waiting for the collector survive a SIGKILL of the rule's
// engine: started again, it sends them once the collector is back.
TEST_F(ForwardTest, WaitingMessagesSurviveAKilledEngine) {
    for (const char* scheme : {"relp", "tcp"}) {
        SCOPED_TRACE(scheme);
        std::string name = std::string("kill-") + scheme;
        unlink(collector->file().c_str());
        _CUSTOMIZED_RULE_tag r = Forwarding(name, collector->Target(scheme));
        const long n = 3000;
        ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(0, n, "forwarded")));
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(name).forwardQueued == n; }, 10))
            << StatusOf(name).forwardQueued;
        int pid = StatusOf(name).pid;
        ASSERT_EQ(qarntest::Kill(pid, SIGKILL), 0);
        ASSERT_TRUE(WaitUntil([&] { return StatusOf(name).state == "failed"; }, 5));
        std::vector<std::string> problems;
        ASSERT_GE(QARNCustomizedRuleEngineRevive(&problems), 0);
        ASSERT_EQ(StatusOf(name).state, "running") << StatusOf(name).reason;
        ASSERT_TRUE(collector->Start());
        EXPECT_TRUE(Arrived(n));
        long missing = 0, duplicates = 0;
        Tally(SeqCounts(collector->file()), n, missing, duplicates);
        EXPECT_EQ(missing, 0);
        EXPECT_LE(duplicates, 64);
        collector->Stop();
        ASSERT_GE(QARNCustomizedRuleDel(name), 0);
    }
}

// A tls:// collector is verified against the CA the library was given:
// its chain must lead to that CA and its certificate must name the
// target's host. One that fails either check gets nothing, and the rule
// says why while its messages wait.
TEST_F(ForwardTest, ATlsCollectorIsVerifiedAgainstTheCa) {
    const std::string cd = "cd " + dir.path() + " && ";
    for (const char* ca : {"ca", "other"})
        ASSERT_EQ(Shell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + ca +
                        "-key.pem -subj /CN=" + ca + " -out " + ca + ".pem 2>/dev/null"),
                  0);
    // The collector's certificates: one for its address, one for a name.
    for (auto [name, san] :
         {std::pair{"right", "IP:127.0.0.1"}, std::pair{"misnamed", "DNS:elsewhere.example"}}) {
        std::string n = name;
        ASSERT_EQ(Shell(cd + "printf 'subjectAltName=" + san + "\\n' > " + n + ".ext && " +
                        "openssl req -new -newkey rsa:2048 -nodes -keyout " + n +
                        "-key.pem -subj /CN=collector -out " + n + ".csr 2>/dev/null && " +
                        "openssl x509 -req -in " + n +
                        ".csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile " + n +
                        ".ext -out " + n + ".pem 2>/dev/null"),
                  0)
            << name;
    }
    struct Case {
        const char* rule;
        const char* ca;    // the library's CA
        const char* cert;  // the collector's
        bool delivered;
        const char* why;
    };
    const Case cases[] = {
        {"tls-ok", "ca", "right", true, ""},
        {"tls-other-ca", "other", "right", false, "certificate was refused"},
        {"tls-misnamed", "ca", "misnamed", false, "certificate was refused"},
    };
    long base = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        QARNEngineSettings settings;
        settings.tlsCa = dir.file(std::string(c.ca) + ".pem");
        Configure(settings);
        collector->Stop();
        unlink(collector->file().c_str());
        collector->UseTls(dir.file(std::string(c.cert) + ".pem"),
                          dir.file(std::string(c.cert) + "-key.pem"));
        ASSERT_TRUE(collector->Start());
        _CUSTOMIZED_RULE_tag r = Forwarding(c.rule, collector->Target("tls"));
        const long n = 200;
        ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(base, base + n, "forwarded")));
        ASSERT_EQ(WaitForLines(LogOf(c.rule), n, 20).size(), static_cast<std::size_t>(n));
        if (c.delivered) {
            EXPECT_TRUE(WaitUntil(
                [&] { return static_cast<long>(SeqCounts(collector->file()).size()) >= n; }, 20));
            EXPECT_TRUE(WaitUntil([&] { return StatusOf(c.rule).forwarded == n; }, 5));
        } else {
            QARNRuleRuntime s;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    s = StatusOf(c.rule);
                    return s.forwardQueued == static_cast<unsigned long long>(n) &&
                           s.reason.find(c.why) != std::string::npos;
                },
                10))
                << s.reason;
            EXPECT_EQ(SeqCounts(collector->file()).size(), 0u);
        }
        ASSERT_GE(QARNCustomizedRuleDel(c.rule), 0);
        base += n;
    }
}

// The pid of the forwarder the engine `enginePid` runs (0 without).
int ForwarderOf(int enginePid) {
    int found = 0;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state;
        int ppid = 0;
        if (stat >> pid >> comm >> state >> ppid && ppid == enginePid && comm == "(qarn-forward)")
            found = std::atoi(pid.c_str());
    }
    if (d) closedir(d);
    return found;
}

// The forwarder killed on its own: the engine starts it again within a
// second or two, and it goes on from the position the collector took.
TEST_F(ForwardTest, AKilledForwarderIsStartedAgainAndGoesOn) {
    ASSERT_TRUE(collector->Start());
    _CUSTOMIZED_RULE_tag r = Forwarding("restarted", collector->Target("relp"));
    ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(0, 1000, "forwarded")));
    ASSERT_TRUE(Arrived(1000));
    const int engine = StatusOf("restarted").pid;
    const int first = ForwarderOf(engine);
    ASSERT_GT(first, 0);
    collector->Stop();
    ASSERT_TRUE(SendSyslog("tcp", r.port, Numbered(1000, 3000, "forwarded")));
    ASSERT_TRUE(WaitUntil([&] { return StatusOf("restarted").forwardQueued == 2000; }, 10));
    ASSERT_EQ(qarntest::Kill(first, SIGKILL), 0);
    int second = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            second = ForwarderOf(engine);
            return second > 0 && second != first;
        },
        5));
    ASSERT_TRUE(collector->Start());
    EXPECT_TRUE(Arrived(3000));
    long missing = 0, duplicates = 0;
    Tally(SeqCounts(collector->file()), 3000, missing, duplicates);
    EXPECT_EQ(missing, 0);
    EXPECT_LE(duplicates, 64);
    EXPECT_EQ(StatusOf("restarted").pid, engine);
}

// The bytes of the files under `folder` whose names start with `prefix`.
long long BytesOf(const std::string& folder, const std::string& prefix) {
    long long total = 0;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        struct stat st;
        if (std::string(e->d_name).rfind(prefix, 0) == 0 &&
            stat((folder + "/" + e->d_name).c_str(), &st) == 0)
            total += st.st_size;
    }
    if (d) closedir(d);
    return total;
}

// With the collector away the queue holds what its bound allows; what a
// full queue refuses is counted, and the rule's own file keeps every line.
TEST_F(ForwardTest, TheQueueBoundHoldsAndDropsAreCounted) {
    const int64_t bound = 1 << 20;
    _CUSTOMIZED_RULE_tag r = Forwarding("bounded", collector->Target("relp"), bound);
    const long n = 12000;
    const std::string pad(200, 'x');
    std::vector<std::string> messages = Numbered(0, n, "forwarded");
    for (std::string& m : messages) m += " " + pad;
    ASSERT_TRUE(SendSyslog("tcp", r.port, messages));
    ASSERT_EQ(WaitForLines(LogOf("bounded"), n, 20).size(), static_cast<std::size_t>(n));
    QARNRuleRuntime s;
    EXPECT_TRUE(WaitUntil(
        [&] {
            s = StatusOf("bounded");
            return s.forwardQueued + s.forwardDropped == static_cast<unsigned long long>(n);
        },
        10))
        << s.forwardQueued << " + " << s.forwardDropped;
    EXPECT_GT(s.forwardDropped, 0u);
    EXPECT_GT(s.forwardQueued, 1000u);
    const std::string spool = dbPath() + ".run/rules/bounded/engine/forward";
    EXPECT_LE(BytesOf(spool, "spool"), bound);
    // What waited arrives once the collector is up: the newest messages,
    // every one of them, the oldest having made room.
    ASSERT_TRUE(collector->Start());
    EXPECT_TRUE(Arrived(static_cast<long>(s.forwardQueued)));
    std::map<long, int> got = SeqCounts(collector->file());
    EXPECT_EQ(got.size(), s.forwardQueued);
    EXPECT_EQ(got.begin()->first, static_cast<long>(s.forwardDropped));
    EXPECT_EQ(got.rbegin()->first, n - 1);
    // Sent files go; only the one being written stays.
    EXPECT_TRUE(WaitUntil([&] { return BytesOf(spool, "spool.") == 0; }, 5));
}

// A rule without forward_to writes no forwarding at all; the targets that
// are not exactly SCHEME://HOST:PORT are refused and change nothing.
TEST_F(ForwardTest, TargetsAreParsedStrictly) {
    AddRunning("plain", "tcp");
    std::ifstream conf(ConfOf("plain"));
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("qarn_fwd"), std::string::npos);
    QARNRuleRuntime s = StatusOf("plain");
    EXPECT_EQ(s.forwarded + s.forwardQueued + s.forwardDropped, 0u);
    QARNSettingValues stored;
    ASSERT_GE(QARNCustomizedRuleSettingsGet("plain", stored), 0);
    EXPECT_EQ(std::get<std::string>(stored["forward_to"]), "");
    EXPECT_EQ(std::get<int64_t>(stored["forward_queue_bytes"]), 67108864);

    for (const char* good : {"relp://collector.example:2514",
                             "tcp://10.0.0.1:514",
                             "tls://[2001:db8::1]:6514",
                             "udp://a-b.c:1",
                             "relp://[::1]:65535",
                             "tcp://LOG1:514"}) {
        EXPECT_TRUE(QARNCustomizedRuleSettingFits("forward_to", std::string(good))) << good;
    }
    const char* const bad[] = {
        "relp://host",  // no port
        "relp://host:0",        "relp://host:65536",
        "relp://host:+514",     "relp://host:0514",
        "relp://host:51a",      "http://host:80",
        "RELP://host:514",      "relp:/host:514",
        "relp://:514",          "relp://-host:514",
        "relp://host-.x:514",   "relp://a..b:514",
        "relp://999.1.1.1:514", "relp://1.2.3:514",
        "relp://::1:514",       "relp://[::1%lo]:514",
        "relp://[::g]:514",     "relp://[]:514",
        "relp://host\":514",    "relp://host:514\n",
        "relp://ho st:514",     "relp://host:514 x",
        "relp://h\\\\ost:514",  "tcp://host:514\") action(type=\"omfile\" file=\"/tmp/x\"",
        " relp://host:514"};
    for (const char* target : bad) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(QARNCustomizedRuleSettingFits("forward_to", std::string(target)));
        EXPECT_LT(QARNCustomizedRuleSettingsSet("plain", {{"forward_to", std::string(target)}}), 0);
    }
    EXPECT_FALSE(QARNCustomizedRuleSettingFits("forward_to", std::string(301, 'a')));
    EXPECT_FALSE(QARNCustomizedRuleSettingFits("forward_queue_bytes", int64_t{1048575}));
    EXPECT_TRUE(QARNCustomizedRuleSettingFits("forward_queue_bytes", int64_t{1048576}));
    ASSERT_GE(QARNCustomizedRuleSettingsGet("plain", stored), 0);
    EXPECT_EQ(std::get<std::string>(stored["forward_to"]), "");
    EXPECT_EQ(StatusOf("plain").state, "running");

    // Every scheme's config is one the engine accepts, carrying only the
    // parsed host and port (an IPv6 host without its brackets).
    for (const char* target : {"tls://[::1]:6514",
                               "udp://127.0.0.1:514",
                               "tcp://log-1.example:514",
                               "relp://127.0.0.1:2514"}) {
        SCOPED_TRACE(target);
        ASSERT_GE(QARNCustomizedRuleSettingsSet("plain", {{"forward_to", std::string(target)}}), 0);
        EXPECT_EQ(StatusOf("plain").state, "running");
        EXPECT_EQ(Shell("rsyslogd -N1 -f " + ConfOf("plain") + " >/dev/null 2>&1"), 0);
    }
    std::ifstream tls(ConfOf("plain"));
    std::string last((std::istreambuf_iterator<char>(tls)), std::istreambuf_iterator<char>());
    EXPECT_NE(last.find("\\nrelp\\n127.0.0.1\\n2514\\n67108864\\n\\nstall 0\\n\""),
              std::string::npos);
}

// The settings the engine writes for the forwarder, one a line, from the
// rule's engine config.
std::vector<std::string> ForwarderSettings(const std::string& conf) {
    std::ifstream in(conf);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open =
        "template(name=\"qarn_fwd_settings\" type=\"list\") { constant(value=\"";
    std::vector<std::string> lines;
    std::size_t at = text.find(open);
    if (at == std::string::npos) return lines;
    at += open.size();
    const std::size_t end = text.find("\")", at);
    for (std::size_t nl; (nl = text.find("\\n", at)) < end; at = nl + 2)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

// Every scheme a rule may forward with is taken by the setting's check by
// its exact name, and its engine hands the forwarder the versioned
// settings: the CA with every scheme carried over TLS, with no other.
TEST_F(ForwardTest, EachSchemeGivesTheForwarderItsSettingsAndTheCaWhenTls) {
    const std::string ca = dir.file("ca.pem");
    ASSERT_EQ(Shell("cd " + dir.path() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca-key.pem"
                    " -subj /CN=ca -out ca.pem 2>/dev/null"),
              0);
    QARNEngineSettings settings;
    settings.tlsCa = ca;
    Configure(settings);
    AddRunning("plain", "tcp");
    // The schemes and whether each is carried over TLS (its collector then
    // verified).
    const std::map<std::string, bool> overTls = {
        {"relp", false}, {"tcp", false}, {"tls", true}, {"udp", false}};
    EXPECT_EQ(std::size(qarn_forward::kSchemes), overTls.size());
    for (const qarn_forward::SchemeTraits& t : qarn_forward::kSchemes) {
        SCOPED_TRACE(t.name);
        const std::string name = t.name;
        ASSERT_EQ(overTls.count(name), 1u);
        EXPECT_EQ(t.tls, overTls.at(name));
        std::string shouted = name;
        for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_FALSE(QARNCustomizedRuleSettingFits("forward_to", shouted + "://127.0.0.1:2514"));
        const std::string target = name + "://[::1]:2514";
        EXPECT_TRUE(QARNCustomizedRuleSettingFits("forward_to", target));
        ASSERT_GE(QARNCustomizedRuleSettingsSet("plain", {{"forward_to", target}}), 0);
        EXPECT_EQ(StatusOf("plain").state, "running") << StatusOf("plain").reason;
        const std::vector<std::string> want = {"version 1",
                                               dbPath() + ".run/rules/plain/engine",
                                               name,
                                               "::1",
                                               "2514",
                                               "67108864",
                                               overTls.at(name) ? ca : "",
                                               "stall 0"};
        EXPECT_EQ(ForwarderSettings(ConfOf("plain")), want);
    }
}

// What the forwarder says, in its log, and its exit status, for settings
// `input` on its standard input.
qarntest::ChildRun RunForwarder(const std::string& folder, const std::string& input) {
    const std::string in = folder + "/settings", err = folder + "/forward.log";
    { std::ofstream(in) << input; }
    qarntest::ChildIo io;
    io.in = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    io.err = qarntest::OpenForWrite(err);
    qarntest::ChildRun run;
    const pid_t pid = qarntest::StartChild({QARN_FORWARDER}, io);
    close(io.in);
    close(io.err);
    run.status = qarntest::WaitChild(pid, 20, &run.timedOut);
    run.err = qarntest::ReadFile(err);
    return run;
}

// Settings of a version the forwarder does not know, or of none, or that
// do not read as that version's, are refused, with a line that says which.
TEST_F(ForwardTest, TheForwarderRefusesSettingsItCannotRead) {
    const std::string engine = dir.file("engine");
    ASSERT_EQ(mkdir(engine.c_str(), 0700), 0);
    const std::string body = engine + "\ntcp\n127.0.0.1\n514\n67108864\n\nstall 0\n";
    const struct {
        std::string input;
        const char* says;
    } cases[] = {
        {"version 2\n" + body,
         "the settings on standard input are of version 2, this forwarder reads version 1"},
        {"version 0\n" + body,
         "the settings on standard input are of version 0, this forwarder reads version 1"},
        {"verzion 1\n" + body, "the settings on standard input name no version"},
        {"version 1\n" + engine + "\nTCP\n127.0.0.1\n514\n67108864\n\nstall 0\n",
         "bad settings on standard input"},
        {"version 1\n" + engine + "\ntcp\n", "no settings on standard input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        qarntest::ChildRun run = RunForwarder(dir.path(), c.input);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("qarn-forward: ") + c.says + "\n");
    }
    // Refused before it touched the engine's folder.
    struct stat st;
    EXPECT_NE(stat((engine + "/forward").c_str(), &st), 0);
    // The six lines of an engine started before the settings had versions
    // (its folder first, no stall line) are read as they were meant: it
    // runs (it tries the collector), and ends when its input closes.
    qarntest::ChildRun legacy =
        RunForwarder(dir.path(), engine + "\ntcp\n127.0.0.1\n514\n67108864\n\n");
    EXPECT_FALSE(legacy.timedOut);
    EXPECT_EQ(legacy.status, 0) << legacy.err;
    EXPECT_EQ(legacy.err.find("settings"), std::string::npos) << legacy.err;
}

// A line longer than the forwarder reads at a time (which the engine
// never writes) is counted dropped and passed; the lines around it go.
TEST_F(ForwardTest, ALineLongerThanTheForwardersChunkIsCountedDropped) {
    ASSERT_TRUE(collector->Start());
    qarn_forward::Endpoint tcp;
    ASSERT_TRUE(qarn_forward::ParseForwardTo(collector->Target("tcp"), tcp));
    const std::string engine = dir.file("engine");
    ASSERT_EQ(mkdir(engine.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((engine + "/forward").c_str(), 0700), 0);
    const std::string head = "<14>1 2027-01-01T00:00:00Z host app - - - ";
    {
        std::ofstream spool(engine + "/forward/spool.000000000001", std::ios::binary);
        spool << head << "seq=0 before\n"
              << head << std::string(qarn_limits::kForwardReadChunk + 4096, 'x') << "\n"
              << head << "seq=1 after\n";
    }
    int settings[2];
    ASSERT_EQ(pipe2(settings, O_CLOEXEC), 0);
    qarntest::ChildIo io;
    io.in = settings[0];
    io.err = qarntest::OpenForWrite(engine + "/forward.log");
    const pid_t pid = qarntest::StartChild({QARN_FORWARDER}, io);
    close(settings[0]);
    close(io.err);
    std::string text = "version 1\n" + engine + "\ntcp\n" + tcp.host + "\n" +
                       std::to_string(tcp.port) + "\n67108864\n\nstall 0\n";
    EXPECT_EQ(write(settings[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string status;
    EXPECT_TRUE(WaitUntil(
        [&] {
            status = qarntest::ReadFile(engine + "/forward.status");
            return status.find("forwarded 2\nqueued 0\ndropped 1\n") == 0;
        },
        20))
        << status;
    EXPECT_TRUE(Arrived(2));
    std::map<long, int> got = SeqCounts(collector->file());
    EXPECT_EQ(got, (std::map<long, int>{{0, 1}, {1, 1}}));
    EXPECT_NE(qarntest::ReadFile(engine + "/forward.log").find("1 message(s) could not be sent"),
              std::string::npos);
    close(settings[1]);  // the engine gone: it ends
    EXPECT_EQ(qarntest::WaitChild(pid, 20), 0);
}

}  // namespace

// A rule's policy (its settings: who may send and how much), applied by
// its real engine on loopback: senders bound to 127.0.0.2 and 127.0.0.3,
// sessions, rates and client certificates; and how a change of the
// settings restarts a running rule, or, changing nothing, leaves it be.
#include <qarn/custrule_settings.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "child.h"
#include "engine_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// The test's client (policy_client.py): its exit status.
int Client(const std::string& args) {
    return Shell(std::string("python3 ") + POLICY_CLIENT + " " + args);
}

int Send(const std::string& protocol, int port, const std::string& source, int count,
         const std::string& text, const std::string& certAndKey = "") {
    return Client("send " + protocol + " " + std::to_string(port) + " " + source + " " +
                  std::to_string(count) + " '" + text + "' " + certAndKey);
}

class PolicyTest : public EngineTest {
protected:
    // Waits until the rule's refused count is `count` (the engine writes
    // its counters once a second); the last count seen.
    unsigned long long RefusedOnce(const std::string& name, unsigned long long count) {
        unsigned long long seen = 0;
        for (int i = 0; i < 60 && (seen = StatusOf(name).refused) != count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen;
    }
    // The rule's state once `done` holds (the counters come once a second),
    // or the last one seen after ten seconds.
    QARNRuleRuntime StatusWhen(const std::string& name,
                               const std::function<bool(const QARNRuleRuntime&)>& done) {
        QARNRuleRuntime seen;
        for (int i = 0; i < 100 && !done(seen = StatusOf(name)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen;
    }
    unsigned long long ReceivedOnce(const std::string& name, unsigned long long count) {
        return StatusWhen(name, [&](const QARNRuleRuntime& r) { return r.received == count; })
            .received;
    }
    static QARNSettingValues SettingsOf(const std::string& name) {
        QARNSettingValues values;
        EXPECT_GE(QARNCustomizedRuleSettingsGet(name, values), 0) << name;
        return values;
    }
    // The lines of the rule's file once `count` are there, then a little
    // longer, so that a line that should not come has had its chance.
    Strings LinesSettled(const std::string& name, std::size_t count) {
        WaitForLines(LogOf(name), count);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return WaitForLines(LogOf(name), count, 0);
    }
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::size_t CountWith(const Strings& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    });
}

// A rule that has never been given a policy allows everything.
TEST_F(PolicyTest, ARuleWithoutAPolicyHasTheDefaults) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("web", "tcp", FreePort("tcp"))), 0);
    QARNSettingValues expected = {{"allowed_senders", Strings{}},
                                  {"max_sessions", int64_t{200}},
                                  {"rate_limit", int64_t{0}},
                                  {"client_certs", std::string("none")},
                                  {"permitted_peers", Strings{}},
                                  {"max_file_bytes", int64_t{16777216}},
                                  {"keep_files", int64_t{4}},
                                  {"forward_to", std::string()},
                                  {"forward_queue_bytes", int64_t{67108864}}};
    EXPECT_EQ(SettingsOf("web"), expected);
}

// Only the listed senders are written, over udp, tcp and TLS; the others
// are refused and counted.
TEST_F(PolicyTest, SendersOutsideTheListAreRefusedAndCounted) {
    struct Case {
        const char* protocol;
        bool ssl;
        const char* client;
    } cases[] = {{"udp", false, "udp"}, {"tcp", false, "tcp"}, {"tcp", true, "tls"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client);
        std::string name = std::string("senders-") + c.client;
        _CUSTOMIZED_RULE_tag r = AddRunning(name, c.protocol, "%fromip% %msg%", c.ssl);
        ASSERT_GE(QARNCustomizedRuleSettingsSet(
                      name, {{"allowed_senders", Strings{"10.0.0.0/8", "127.0.0.2", "::1"}}}),
                  0);
        ASSERT_EQ(StatusOf(name).state, "running") << StatusOf(name).reason;
        EXPECT_EQ(Send(c.client, r.port, "127.0.0.3", 4, "refused"), 0);
        EXPECT_EQ(Send(c.client, r.port, "127.0.0.2", 3, "allowed"), 0);
        EXPECT_EQ(Send(c.client, r.port, "::1", 2, "six"), 0);
        Strings lines = LinesSettled(name, 5);
        EXPECT_EQ(CountWith(lines, "127.0.0.2 allowed"), 3u);
        EXPECT_EQ(CountWith(lines, "::1 six"), 2u);
        EXPECT_EQ(CountWith(lines, "refused"), 0u);
        EXPECT_EQ(RefusedOnce(name, 4), 4u);
        EXPECT_EQ(ReceivedOnce(name, 5), 5u) << "the refused are not received";
    }
}

// IPv6 blocks are matched however the engine writes the address.
TEST_F(PolicyTest, AnIpv6BlockAdmitsItsAddressesOnly) {
    _CUSTOMIZED_RULE_tag r = AddRunning("six", "udp");
    for (const char* block : {"::/127", "0:0::0:0/112", "::1/128"}) {
        SCOPED_TRACE(block);
        ASSERT_GE(QARNCustomizedRuleSettingsSet("six", {{"allowed_senders", Strings{block}}}), 0);
        EXPECT_EQ(Send("udp", r.port, "::1", 1, std::string("in ") + block), 0);
    }
    ASSERT_GE(QARNCustomizedRuleSettingsSet("six", {{"allowed_senders", Strings{"::2/127"}}}), 0);
    EXPECT_EQ(Send("udp", r.port, "::1", 1, "outside"), 0);
    EXPECT_EQ(RefusedOnce("six", 1), 1u);
    Strings lines = LinesSettled("six", 3);
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_EQ(CountWith(lines, "outside"), 0u);
}

// Past the session limit a connection is closed unread; the first ones
// keep working.
TEST_F(PolicyTest, SessionsBeyondTheLimitAreRefused) {
    _CUSTOMIZED_RULE_tag r = AddRunning("sessions", "tcp");
    ASSERT_GE(QARNCustomizedRuleSettingsSet("sessions", {{"max_sessions", int64_t{2}}}), 0);
    std::string out = dir.file("sessions.out");
    ASSERT_EQ(Client("sessions " + std::to_string(r.port) + " 127.0.0.2 4 > " + out), 0);
    Strings lines = LinesSettled("sessions", 4);
    std::sort(lines.begin(), lines.end());  // the sessions are read in any order
    EXPECT_EQ(lines, (Strings{"again 0", "again 1", "session 0", "session 1"}));
    EXPECT_EQ(WaitForLines(out, 4, 0), (Strings{"0 ok", "1 ok", "2 closed", "3 closed"}));
    // Each connection closed for the limit is refused once; what the
    // others sent is all that was received.
    EXPECT_EQ(RefusedOnce("sessions", 2), 2u);
    EXPECT_EQ(ReceivedOnce("sessions", 4), 4u);
}

// A client that opens one connection at a time: every connection's record
// is written or its connection counted as refused, none lost uncounted.
TEST_F(PolicyTest, BackToBackSessionsAreWrittenOrCounted) {
    _CUSTOMIZED_RULE_tag r = AddRunning("serial", "tcp");
    ASSERT_GE(QARNCustomizedRuleSettingsSet("serial", {{"max_sessions", int64_t{2}}}), 0);
    const std::size_t sent = 200;
    ASSERT_EQ(Client("one-by-one " + std::to_string(r.port) + " 127.0.0.2 200 serial"), 0);
    Strings lines;
    QARNRuleRuntime c = StatusWhen("serial", [&](const QARNRuleRuntime& r) {
        lines = WaitForLines(LogOf("serial"), sent, 0);
        return lines.size() + r.refused == sent && r.received == lines.size();
    });
    EXPECT_EQ(lines.size() + c.refused, sent) << lines.size() << " written";
    EXPECT_EQ(c.received, lines.size());
}

// A burst far past the rate: what is written and what is refused add up to
// what was sent, and no second gets more than the rate.
TEST_F(PolicyTest, ARateLimitHoldsUnderABurst) {
    _CUSTOMIZED_RULE_tag r = AddRunning("rate", "tcp");
    const int rate = 40, sent = 400;
    ASSERT_GE(QARNCustomizedRuleSettingsSet("rate", {{"rate_limit", int64_t{rate}}}), 0);
    ASSERT_EQ(Send("tcp", r.port, "127.0.0.2", sent, "burst"), 0);
    Strings lines = LinesSettled("rate", rate);
    // The burst may straddle the turn of a second.
    EXPECT_GE(lines.size(), static_cast<std::size_t>(rate));
    EXPECT_LE(lines.size(), static_cast<std::size_t>(2 * rate));
    EXPECT_EQ(RefusedOnce("rate", sent - lines.size()), sent - lines.size());
    EXPECT_EQ(ReceivedOnce("rate", lines.size()), lines.size());
    // The next second takes messages again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(Send("tcp", r.port, "127.0.0.2", 1, "later"), 0);
    EXPECT_EQ(CountWith(WaitForLines(LogOf("rate"), lines.size() + 1), "later"), 1u);
}

// The rate counts messages as they arrive: a sender well within it whose
// messages waited while the message file could not be opened has them all
// written once it can, none refused.
TEST_F(PolicyTest, WhatWaitedForTheFileIsNotCountedAgainstTheRate) {
    _CUSTOMIZED_RULE_tag r = AddRunning("steady", "tcp");
    ASSERT_GE(QARNCustomizedRuleSettingsSet("steady", {{"rate_limit", int64_t{100}}}), 0);
    const std::string log = LogOf("steady");
    ASSERT_EQ(Send("tcp", r.port, "127.0.0.2", 1, "first"), 0);
    ASSERT_EQ(WaitForLines(log, 1).size(), 1u);
    // The file moved aside and a folder in its place: once the engine has
    // let go of the old one (HUP), every write fails until it is gone.
    ASSERT_EQ(rename(log.c_str(), (log + ".before").c_str()), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    ASSERT_EQ(qarntest::Kill(StatusOf("steady").pid, SIGHUP), 0);
    ASSERT_EQ(Send("tcp", r.port, "127.0.0.2", 1, "probe"), 0);
    unsigned long long waiting =
        StatusWhen("steady", [](const QARNRuleRuntime& r) { return r.waiting > 0; }).waiting;
    ASSERT_EQ(waiting, 1u) << "the probe did not wait";

    // 400 at 40 a second: ten seconds without a file.
    ASSERT_EQ(Client("paced " + std::to_string(r.port) + " 127.0.0.2 400 40 steady"), 0);
    EXPECT_EQ(
        StatusWhen("steady", [](const QARNRuleRuntime& r) { return r.waiting == 401; }).waiting,
        401u);
    ASSERT_EQ(rmdir(log.c_str()), 0);
    Strings lines = LinesSettled("steady", 401);
    ASSERT_EQ(lines.size(), 401u);
    EXPECT_EQ(lines.front(), "probe 0");
    EXPECT_EQ(lines.back(), "steady 399");
    QARNRuleRuntime c = StatusWhen(
        "steady", [](const QARNRuleRuntime& r) { return r.received == 402 && r.waiting == 0; });
    EXPECT_EQ(c.received, 402u);
    EXPECT_EQ(c.waiting, 0u);
    EXPECT_EQ(c.refused, 0u);
    EXPECT_EQ(WaitForLines(log + ".before", 1, 0), Strings{"first 0"});
}

// Messages an engine of the earlier layout left waiting on disk (its
// rule's queue held them before its policy ran) are written with their
// text once the rule starts again; those of senders outside the list are
// refused.
TEST_F(PolicyTest, WhatAnEarlierEngineLeftWaitingIsWrittenAsItWas) {
    _CUSTOMIZED_RULE_tag r = AddRunning("earlier", "tcp", "%fromip% %msg%");
    ASSERT_GE(QARNCustomizedRuleSettingsSet("earlier", {{"allowed_senders", Strings{"127.0.0.2"}}}),
              0);
    ASSERT_GE(QARNCustomziedRuleControl("earlier", CUSTOMIZED_RULE_CMD_STOP), 0);
    const std::string work = dbPath() + ".run/rules/earlier/engine/work";
    struct stat owner;
    ASSERT_EQ(stat(work.c_str(), &owner), 0);

    // That engine by hand, its queue in the rule's work folder and its
    // output below a file (never written): a stop saves what waits but the
    // one message being retried. Its own messages say when a client's
    // connection has been read to its end.
    const std::string conf = dir.file("earlier.conf"), pid = dir.file("earlier.pid");
    const std::string own = dir.file("earlier-own.log"), nowhere = dir.file("not-a-folder");
    ASSERT_EQ(Shell("touch " + nowhere), 0);
    {
        std::ofstream out(conf);
        out << "global(workDirectory=\"" << work << "\" processInternalMessages=\"on\")\n"
            << "module(load=\"imtcp\" notifyOnConnectionClose=\"on\")\n"
            << "ruleset(name=\"qarn_rule\" queue.type=\"LinkedList\" queue.filename=\"qarn_rule\""
               " queue.saveOnShutdown=\"on\" queue.dequeueBatchSize=\"1\""
               " queue.timeoutShutdown=\"200\" queue.timeoutActionCompletion=\"200\") {\n"
            << "  action(type=\"omfile\" file=\"" << nowhere
            << "/x.log\" action.resumeRetryCount=\"-1\")\n}\n"
            << "input(type=\"imtcp\" port=\"" << r.port << "\" ruleset=\"qarn_rule\")\n"
            << "action(type=\"omfile\" file=\"" << own << "\")\n";
    }
    ASSERT_EQ(Shell("rsyslogd -n -f " + conf + " -i " + pid + " >/dev/null 2>&1 &"), 0);
    // Stopped by its pid whatever the test's outcome (a stop saves its queue).
    struct Stop {
        std::string pid;
        void Now() {
            if (!pid.empty())
                Shell("p=$(cat " + pid + ") && kill $p && while kill -0 $p 2>/dev/null; do " +
                      "sleep 0.05; done");
            pid.clear();
        }
        ~Stop() { Now(); }
    } stop{pid};
    bool listening = false;
    for (int i = 0; i < 100 && !(listening = PortInUse("tcp", r.port)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(listening);
    EXPECT_EQ(Send("tcp", r.port, "127.0.0.2", 10, "kept"), 0);
    EXPECT_EQ(Send("tcp", r.port, "127.0.0.3", 2, "outside"), 0);
    std::size_t read = 0;
    // The probe that found it listening, then the two clients.
    for (int i = 0; i < 100 && read < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        read = CountWith(WaitForLines(own, 0, 0), "closed by remote peer");
    }
    ASSERT_EQ(read, 3u) << "the earlier engine did not read both clients";
    stop.Now();
    ASSERT_EQ(Shell("test -f " + work + "/qarn_rule.qi && chown -R " +
                    std::to_string(owner.st_uid) + ":" + std::to_string(owner.st_gid) + " " + work),
              0);

    ASSERT_GE(QARNCustomziedRuleControl("earlier", CUSTOMIZED_RULE_CMD_START), 0);
    Strings lines = LinesSettled("earlier", 9);
    ASSERT_GE(lines.size(), 9u) << "what waited was not written";
    ASSERT_LE(lines.size(), 10u);
    // The newest of the ten, each with its text.
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "127.0.0.2 kept " + std::to_string(10 - lines.size() + i));
    EXPECT_EQ(RefusedOnce("earlier", 2), 2u);
}

// The test's certificates: a CA, a client of it, a client of another CA
// with the same name, and a second client of the CA; the host is given the
// CA with --tls-ca.
class ClientCertTest : public PolicyTest {
protected:
    void SetUp() override {
        PolicyTest::SetUp();
        const std::string cd = "cd " + dir.path() + " && ";
        for (const char* ca : {"ca", "other"})
            ASSERT_EQ(Shell(cd + "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + ca +
                            "-key.pem -subj /CN=" + ca + " -out " + ca + ".pem 2>/dev/null"),
                      0);
        for (auto [name, cn, ca] : {std::tuple{"client", "client.example", "ca"},
                                    std::tuple{"rogue", "client.example", "other"},
                                    std::tuple{"second", "second.example", "ca"}}) {
            std::string n = name;
            ASSERT_EQ(Shell(cd + "printf 'subjectAltName=DNS:" + cn +
                            "\\nextendedKeyUsage=clientAuth\\n' > " + n + ".ext && " +
                            "openssl req -new -newkey rsa:2048 -nodes -keyout " + n +
                            "-key.pem -subj /CN=" + cn + " -out " + n + ".csr 2>/dev/null && " +
                            "openssl x509 -req -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca +
                            "-key.pem -CAcreateserial -days 2 -extfile " + n + ".ext -out " + n +
                            ".pem 2>/dev/null"),
                      0)
                << name;
        }
        QARNEngineSettings s;
        s.tlsCa = dir.file("ca.pem");
        Configure(s);
    }
    std::string Cert(const std::string& name) const {
        return dir.file(name + ".pem") + " " + dir.file(name + "-key.pem");
    }
    // The client's certificate's SHA-256 fingerprint, as "SHA256:AA:BB:...".
    std::string Fingerprint(const std::string& name) const {
        std::string out = dir.file(name + ".fp");
        EXPECT_EQ(Shell("openssl x509 -in " + dir.file(name + ".pem") +
                        " -noout -fingerprint -sha256 | sed 's/^.*=/SHA256:/' > " + out),
                  0);
        Strings lines = WaitForLines(out, 1, 0);
        return lines.empty() ? "" : lines[0];
    }
};

TEST_F(ClientCertTest, OnlyClientsOfTheCaAndOfThePermittedPeersAreWritten) {
    _CUSTOMIZED_RULE_tag r = AddRunning("certs", "tcp", "%msg%", true);
    ASSERT_GE(QARNCustomizedRuleSettingsSet("certs", {{"client_certs", std::string("required")}}),
              0);
    EXPECT_NE(Send("tls", r.port, "127.0.0.2", 1, "no certificate"), 0);
    EXPECT_NE(Send("tls", r.port, "127.0.0.2", 1, "another ca", Cert("rogue")), 0);
    EXPECT_EQ(Send("tls", r.port, "127.0.0.2", 1, "the ca", Cert("client")), 0);
    EXPECT_EQ(Send("tls", r.port, "127.0.0.2", 1, "the ca too", Cert("second")), 0);
    EXPECT_EQ(LinesSettled("certs", 2), (Strings{"the ca 0", "the ca too 0"}));

    // Peers by name: the second client's name is not among them. By
    // fingerprint (in either case): the first client's is not. A list is
    // all names or all fingerprints.
    EXPECT_FALSE(QARNCustomizedRuleSettingFits("permitted_peers",
                                               Strings{"client.example", Fingerprint("second")}));
    struct Case {
        Strings peers;
        const char* accepted;
        const char* refused;
    } cases[] = {{{"client.example"}, "client", "second"},
                 {{Fingerprint("rogue"), Lower(Fingerprint("second"))}, "second", "client"}};
    std::size_t written = 2;
    for (const Case& c : cases) {
        ASSERT_GE(QARNCustomizedRuleSettingsSet("certs", {{"permitted_peers", c.peers}}), 0);

        EXPECT_EQ(Send("tls", r.port, "127.0.0.2", 1, "peer", Cert(c.accepted)), 0) << c.accepted;
        EXPECT_NE(Send("tls", r.port, "127.0.0.2", 1, "not a peer", Cert(c.refused)), 0)
            << c.refused;
        Strings lines = LinesSettled("certs", ++written);
        EXPECT_EQ(lines.size(), written);
        EXPECT_EQ(CountWith(lines, "not a peer"), 0u);
    }
}

// Without a CA a rule cannot require client certificates: refused, and
// nothing changes.
TEST_F(PolicyTest, RequiringCertificatesWithoutACaIsRefused) {
    AddRunning("certs", "tcp", "%msg%", true);
    int pid = StatusOf("certs").pid;
    QARNSettingValues before = SettingsOf("certs");
    EXPECT_LT(QARNCustomizedRuleSettingsSet("certs", {{"client_certs", std::string("required")}}),
              0);
    EXPECT_EQ(SettingsOf("certs"), before);
    EXPECT_EQ(StatusOf("certs").pid, pid);
}

// Values the engine could not apply never get to it.
TEST_F(PolicyTest, ValuesOutOfTheirDomainAreRefused) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("web", "udp", FreePort("udp"))), 0);
    Strings tooMany(257, "10.0.0.1");
    const QARNSettingValues bad[] = {
        {{"allowed_senders", Strings{"10.0.0.0/33"}}},
        {{"allowed_senders", Strings{"10.0.0.1 "}}},
        {{"allowed_senders", Strings{"10.0.0.1\"), 1.2.3.4"}}},
        {{"allowed_senders", Strings{"::1/129"}}},
        {{"allowed_senders", Strings{"fe80::1%lo"}}},
        {{"allowed_senders", Strings{"010.0.0.1"}}},
        {{"allowed_senders", Strings{"host.example"}}},
        {{"allowed_senders", tooMany}},
        {{"max_sessions", int64_t{0}}},
        {{"max_sessions", int64_t{65536}}},
        {{"rate_limit", int64_t{-1}}},
        {{"client_certs", std::string("optional")}},
        {{"permitted_peers", Strings{"a\"b"}}},
        {{"permitted_peers", Strings{"SHA256:00"}}},
        {{"permitted_peers", Strings{"two words"}}},
        {{"max_sessions", std::string("2")}},
        {{"nosuch", int64_t{1}}},
    };
    for (const QARNSettingValues& values : bad) {
        EXPECT_FALSE(QARNCustomizedRuleSettingFits(values.begin()->first, values.begin()->second))
            << values.begin()->first;
        EXPECT_LT(QARNCustomizedRuleSettingsSet("web", values), 0) << values.begin()->first;
    }
    EXPECT_EQ(SettingsOf("web").at("max_sessions"), QARNSettingValue(int64_t{200}));
    for (const char* good : {"10.0.0.0/8", "0.0.0.0/0", "2001:db8::/32", "::1", "::/0"})
        EXPECT_TRUE(QARNCustomizedRuleSettingFits("allowed_senders", Strings{good})) << good;
    std::string fingerprint = "SHA256:00";
    for (int i = 1; i < 32; ++i) fingerprint += ":aB";
    for (const std::string& good :
         {std::string("*.example.com"), std::string("client"), fingerprint})
        EXPECT_TRUE(QARNCustomizedRuleSettingFits("permitted_peers", Strings{good})) << good;
}

// The policy follows a rename and goes with a delete; a failed change
// keeps the old policy and the old listener.
TEST_F(PolicyTest, ThePolicyFollowsTheRuleAndAFailedChangeKeepsIt) {
    _CUSTOMIZED_RULE_tag r = AddRunning("web", "udp");
    const QARNSettingValues policy = {{"allowed_senders", Strings{"127.0.0.2"}},
                                      {"rate_limit", int64_t{1000}}};
    ASSERT_GE(QARNCustomizedRuleSettingsSet("web", policy), 0);
    QARNSettingValues stored = SettingsOf("web");
    _CUSTOMIZED_RULE_tag renamed = r;
    renamed.name = "site";
    ASSERT_GE(QARNCustomizedRuleSet("web", renamed), 0);
    EXPECT_EQ(SettingsOf("site"), stored);

    // The engine cannot be found: the change is refused before the running
    // listener is touched.
    int pid = StatusOf("site").pid;
    QARNEngineSettings missing;
    missing.enginePath = dir.file("no-engine");
    Configure(missing);
    EXPECT_LT(QARNCustomizedRuleSettingsSet("site", {{"rate_limit", int64_t{5}}}), 0);
    Configure(QARNEngineSettings{});
    EXPECT_EQ(SettingsOf("site"), stored);
    EXPECT_EQ(StatusOf("site").pid, pid);
    EXPECT_EQ(Send("udp", r.port, "127.0.0.3", 1, "refused"), 0);
    EXPECT_EQ(Send("udp", r.port, "127.0.0.2", 1, "allowed"), 0);
    EXPECT_EQ(WaitForLines(LogOf("site"), 1), Strings{"allowed 0"});
    // Another address in place of the first: only the engine's table
    // differs, and the engine is restarted with it.
    ASSERT_GE(QARNCustomizedRuleSettingsSet("site", {{"allowed_senders", Strings{"127.0.0.3"}}}),
              0);
    EXPECT_NE(StatusOf("site").pid, pid);
    EXPECT_EQ(Send("udp", r.port, "127.0.0.3", 1, "now allowed"), 0);
    EXPECT_EQ(WaitForLines(LogOf("site"), 2), (Strings{"allowed 0", "now allowed 0"}));

    ASSERT_GE(QARNCustomizedRuleDel("site"), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("site", "udp", FreePort("udp"))), 0);
    EXPECT_EQ(SettingsOf("site").at("allowed_senders"), QARNSettingValue(Strings{}));
}

}  // namespace

// The rule functions and the three checks against a real store.
#include "store_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace {

using Names = std::list<std::string>;

// Whether this process could bind `port` on every address right now.
bool Bindable(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

const std::string k64(64, 'n');
const std::string k65(65, 'n');

TEST_F(StoreTest, AddThenGetFillsEveryField) {
    _CUSTOMIZED_RULE_tag a = makeRule("alpha", "tcp", 514, true, false, "");
    // beta is enabled, so it listens: on a port nobody holds.
    _CUSTOMIZED_RULE_tag b = makeRule("beta", "udp", FreePort("udp"), false, true, "<%pri%> %msg%");
    ASSERT_GE(QARNCustomizedRuleAdd(a), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(b), 0);

    // Start from a record that differs in every field, so each must be written.
    _CUSTOMIZED_RULE_tag got = makeRule("x", "udp", 9, false, true, "stale");
    ASSERT_GE(QARNCustomizedRuleGet("alpha", got), 0);
    EXPECT_EQ(got, a);
    got = makeRule("x", "tcp", 9, true, false, "stale");
    ASSERT_GE(QARNCustomizedRuleGet("beta", got), 0);
    EXPECT_EQ(got, b);
}

TEST_F(StoreTest, FormatKeepsArbitraryBytes) {
    _CUSTOMIZED_RULE_tag a = makeRule(
        "f", "tcp", 1, false, false, std::string("quote' \"; DROP TABLE rule;--\0tail", 33));
    ASSERT_GE(QARNCustomizedRuleAdd(a), 0);
    _CUSTOMIZED_RULE_tag got;
    ASSERT_GE(QARNCustomizedRuleGet("f", got), 0);
    EXPECT_EQ(got, a);
}

TEST_F(StoreTest, MissingRuleIsNegativeForEveryCall) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("present", "tcp", 100)), 0);
    _CUSTOMIZED_RULE_tag r;
    EXPECT_LT(QARNCustomizedRuleGet("absent", r), 0);
    EXPECT_LT(QARNCustomizedRuleSet("absent", makeRule("absent", "tcp", 200)), 0);
    EXPECT_LT(QARNCustomizedRuleDel("absent"), 0);
    EXPECT_LT(QARNCustomziedRuleControl("absent", CUSTOMIZED_RULE_CMD_START), 0);
    EXPECT_LT(QARNCustomziedRuleControl("absent", CUSTOMIZED_RULE_CMD_STOP), 0);
    // Names match byte for byte: no case folding, no prefix match.
    EXPECT_LT(QARNCustomizedRuleGet("PRESENT", r), 0);
    EXPECT_LT(QARNCustomizedRuleGet("pres", r), 0);
    EXPECT_EQ(storedNames(), Names{"present"});
}

// Records the store must never hold: each is refused and changes nothing.
struct BadRecord {
    const char* what;
    _CUSTOMIZED_RULE_tag rule;
};

const BadRecord kBadRecords[] = {
    {"duplicate name", makeRule("seed", "udp", 2000)},
    {"same protocol and port", makeRule("other", "tcp", 1000)},
    {"port 0", makeRule("p0", "tcp", 0)},
    {"port 65536", makeRule("p65536", "tcp", 65536)},
    {"negative port", makeRule("pneg", "tcp", -1)},
    {"protocol upper case", makeRule("pu", "TCP", 2001)},
    {"protocol empty", makeRule("pe", "", 2002)},
    {"protocol with NUL", makeRule("pn", std::string("tcp\0", 4), 2003)},
    {"protocol other", makeRule("po", "sctp", 2004)},
    {"empty name", makeRule("", "tcp", 2005)},
    {"65-char name", makeRule(k65, "tcp", 2006)},
    {"name with space", makeRule("a b", "tcp", 2007)},
    {"name with NUL", makeRule(std::string("ab\0c", 4), "tcp", 2008)},
    {"name with non-ASCII", makeRule("caf\xc3\xa9", "tcp", 2009)},
    {"name with quote", makeRule("a'b", "tcp", 2010)},
};

TEST_F(StoreTest, AddAndSetRefuseRecordsThatMustNotBeStored) {
    const _CUSTOMIZED_RULE_tag seed = makeRule("seed", "tcp", 1000);
    ASSERT_GE(QARNCustomizedRuleAdd(seed), 0);
    for (const BadRecord& bad : kBadRecords) {
        SCOPED_TRACE(bad.what);
        EXPECT_LT(QARNCustomizedRuleAdd(bad.rule), 0);
        if (bad.rule.name != "seed" && bad.rule.port != 1000) {
            EXPECT_LT(QARNCustomizedRuleSet("seed", bad.rule), 0);
        }
        _CUSTOMIZED_RULE_tag got;
        ASSERT_GE(QARNCustomizedRuleGet("seed", got), 0);
        EXPECT_EQ(got, seed);
        EXPECT_EQ(storedNames(), Names{"seed"});
    }
}

TEST_F(StoreTest, BoundaryRecordsAreStored) {
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("p1", "tcp", 1)), 0);
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("p65535", "tcp", 65535)), 0);
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule(k64, "udp", 1)), 0);  // same port, other protocol
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("Az09_-", "udp", 2)), 0);
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("P1", "udp", 3)), 0);  // differs from "p1" by case
    EXPECT_EQ(storedNames(), (Names{"p1", "p65535", k64, "Az09_-", "P1"}));
}

TEST_F(StoreTest, EnumerationKeepsInsertionOrderAcrossRenameAndDelete) {
    for (const char* n : {"charlie", "alpha", "bravo"})
        ASSERT_GE(QARNCustomizedRuleAdd(makeRule(n, "tcp", 100 + n[0])), 0);
    EXPECT_EQ(storedNames(), (Names{"charlie", "alpha", "bravo"}));

    ASSERT_GE(QARNCustomizedRuleSet("alpha", makeRule("zulu", "udp", 7)), 0);
    EXPECT_EQ(storedNames(), (Names{"charlie", "zulu", "bravo"}));

    ASSERT_GE(QARNCustomizedRuleDel("bravo"), 0);  // the newest: its id may come again
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("delta", "tcp", 9)), 0);
    ASSERT_GE(QARNCustomizedRuleDel("charlie"), 0);
    EXPECT_EQ(storedNames(), (Names{"zulu", "delta"}));

    // Enum appends; it does not clear what the caller passed.
    Names names{"kept"};
    ASSERT_GE(QARNCustomizedRuleEnum(names), 0);
    EXPECT_EQ(names, (Names{"kept", "zulu", "delta"}));
}

TEST_F(StoreTest, SetReplacesFieldsAndKeepsEnableAsGiven) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "udp", 10, false, false)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("other", "udp", 20)), 0);

    // Same name, every other field changed, enable switched on by the record
    // (which starts its listener: ssl needs tcp, and a port that is free).
    _CUSTOMIZED_RULE_tag same = makeRule("r", "tcp", FreePort("tcp"), true, true, "new");
    ASSERT_GE(QARNCustomizedRuleSet("r", same), 0);
    _CUSTOMIZED_RULE_tag got;
    ASSERT_GE(QARNCustomizedRuleGet("r", got), 0);
    EXPECT_EQ(got, same);

    // A rename: one rule, under the new name, with the record's fields.
    _CUSTOMIZED_RULE_tag renamed = makeRule("r2", "udp", 11, true, false, "renamed");
    ASSERT_GE(QARNCustomizedRuleSet("r", renamed), 0);
    EXPECT_LT(QARNCustomizedRuleGet("r", got), 0);
    ASSERT_GE(QARNCustomizedRuleGet("r2", got), 0);
    EXPECT_EQ(got, renamed);
    EXPECT_EQ(storedNames(), (Names{"r2", "other"}));

    // Renaming onto another rule's name or port fails and changes neither.
    EXPECT_LT(QARNCustomizedRuleSet("r2", makeRule("other", "udp", 11)), 0);
    EXPECT_LT(QARNCustomizedRuleSet("r2", makeRule("r3", "udp", 20)), 0);
    ASSERT_GE(QARNCustomizedRuleGet("r2", got), 0);
    EXPECT_EQ(got, renamed);
    ASSERT_GE(QARNCustomizedRuleGet("other", got), 0);
    EXPECT_EQ(got, makeRule("other", "udp", 20));
}

TEST_F(StoreTest, DeleteRemovesOnlyThatRule) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("b", "tcp", 2)), 0);
    ASSERT_GE(QARNCustomizedRuleDel("a"), 0);
    EXPECT_LT(QARNCustomizedRuleDel("a"), 0);
    EXPECT_EQ(storedNames(), Names{"b"});
    // Its name and port are free again.
    EXPECT_GE(QARNCustomizedRuleAdd(makeRule("a", "tcp", 1)), 0);
}

TEST_F(StoreTest, ControlStartsAndStops) {
    const int port = FreePort("tcp");  // start runs its listener (TLS) there
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "tcp", port, true, false, "fmt")), 0);
    _CUSTOMIZED_RULE_tag got;
    ASSERT_GE(QARNCustomziedRuleControl("r", CUSTOMIZED_RULE_CMD_START), 0);
    ASSERT_GE(QARNCustomizedRuleGet("r", got), 0);
    EXPECT_EQ(got, makeRule("r", "tcp", port, true, true, "fmt"));
    ASSERT_GE(QARNCustomziedRuleControl("r", CUSTOMIZED_RULE_CMD_START), 0);  // already on
    ASSERT_GE(QARNCustomziedRuleControl("r", CUSTOMIZED_RULE_CMD_STOP), 0);
    ASSERT_GE(QARNCustomizedRuleGet("r", got), 0);
    EXPECT_EQ(got, makeRule("r", "tcp", port, true, false, "fmt"));

    EXPECT_LT(QARNCustomziedRuleControl("r", static_cast<_CUSTOMIZED_RULE_CMD_tag>(2)), 0);
    EXPECT_LT(QARNCustomziedRuleControl("r", static_cast<_CUSTOMIZED_RULE_CMD_tag>(-1)), 0);
    ASSERT_GE(QARNCustomizedRuleGet("r", got), 0);
    EXPECT_FALSE(got.enable);
}

TEST_F(StoreTest, NameCheck) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("taken", "tcp", 1)), 0);
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"", false},
        {"a", true},
        {k64, true},
        {k65, false},
        {"Az09_-", true},
        {"taken", false},
        {"Taken", true},
        {"take", true},
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {"a'b", false},
        {"a\"b", false},
        {"a;b", false},
        {"a*", false},
        {"a%", false},
        {"a\n", false},
        {"a\t", false},
        {"caf\xc3\xa9", false},
        {std::string("a\0b", 3), false},
        {std::string("taken\0", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\" (" + std::to_string(c.name.size()) + " bytes)");
        EXPECT_EQ(QARNCustomizedRuleNameCheck(c.name) >= 0, c.accepted);
    }
}

TEST_F(StoreTest, PortCheck) {
    // Ports nobody holds: the check also test-binds them.
    const int web = FreePort("tcp"), free = FreePort("tcp");
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("web", "tcp", web)), 0);
    const struct {
        const char* name;
        int port;
        std::string protocol;
        bool accepted;
    } cases[] = {
        {"new", 0, "tcp", false},
        {"new", 1, "tcp", Bindable(SOCK_STREAM, 1)},         // below 1024 only root may bind
        {"new", 65535, "udp", Bindable(SOCK_DGRAM, 65535)},  // the top, unless held
        {"new", 65536, "tcp", false},
        {"new", -web, "tcp", false},
        {"new", web, "tcp", false},  // another rule's protocol and port
        {"new", web, "udp", true},   // same port, other protocol
        {"web", web, "tcp", true},   // the rule's own port under its own name
        {"Web", web, "tcp", false},  // names match byte for byte
        {"new", free, "TCP", false},
        {"new", free, "", false},
        {"new", free, "tcp ", false},
        {"new", free, std::string("udp\0", 4), false},
        {"web", free, "icmp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.port) + "/" + c.protocol);
        EXPECT_EQ(QARNCustomizedRulePortCheck(c.name, c.port, c.protocol) >= 0, c.accepted);
    }
}

TEST_F(StoreTest, ShareCheck) {
    std::string error;
    auto checkWith = [&](const std::string& share) {
        EXPECT_GE(QARNCustomizedRuleStoreOpen(dbPath(), share, &error), 0) << error;
        return QARNCustomizedRuleShareCheck();
    };
    EXPECT_GE(checkWith(sharePath()), 0);
    EXPECT_LT(checkWith(dir.file("missing")), 0);
    EXPECT_LT(checkWith(""), 0);

    std::ofstream(dir.file("plain")) << "x";
    EXPECT_LT(checkWith(dir.file("plain")), 0);

    // The tests run as root, for whom write access is never denied: the mode
    // bits must decide.
    ASSERT_EQ(chmod(sharePath().c_str(), 0555), 0);
    EXPECT_LT(checkWith(sharePath()), 0);
    ASSERT_EQ(chmod(sharePath().c_str(), 0755), 0);
    EXPECT_GE(checkWith(sharePath()), 0);
}

// Every function of the library, as a call that reports its result.
const std::pair<const char*, std::function<int()>> kEveryCall[] = {
    {"Enum",
     [] {
         Names n;
         return QARNCustomizedRuleEnum(n);
     }},
    {"Get",
     [] {
         _CUSTOMIZED_RULE_tag r;
         return QARNCustomizedRuleGet("r", r);
     }},
    {"Add", [] { return QARNCustomizedRuleAdd(makeRule("n", "tcp", 2)); }},
    {"Set", [] { return QARNCustomizedRuleSet("r", makeRule("r", "tcp", 3)); }},
    {"Control", [] { return QARNCustomziedRuleControl("r", CUSTOMIZED_RULE_CMD_START); }},
    {"NameCheck", [] { return QARNCustomizedRuleNameCheck("fresh"); }},
    {"PortCheck", [] { return QARNCustomizedRulePortCheck("r", 4, "tcp"); }},
    {"ShareCheck", [] { return QARNCustomizedRuleShareCheck(); }},
    {"Del", [] { return QARNCustomizedRuleDel("r"); }},
};

TEST_F(StoreTest, EveryCallFailsWhileNoStoreIsOpen) {
    ASSERT_GE(QARNCustomizedRuleAdd(makeRule("r", "tcp", 1)), 0);
    QARNCustomizedRuleStoreClose();
    for (const auto& call : kEveryCall) {
        SCOPED_TRACE(call.first);
        EXPECT_LT(call.second(), 0);
    }
    QARNCustomizedRuleStoreClose();  // closing twice is harmless

    // The same calls succeed once the store is open again.
    std::string error;
    ASSERT_GE(QARNCustomizedRuleStoreOpen(dbPath(), sharePath(), &error), 0) << error;
    for (const auto& call : kEveryCall) {
        SCOPED_TRACE(call.first);
        EXPECT_GE(call.second(), 0);
    }
}

}  // namespace

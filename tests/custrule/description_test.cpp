// The description of what a rule may hold (custrule_format.h) against what
// the library really accepts, and the preview's words: every placeholder and
// preset it lists is one the format language knows, and nothing else is.
#include <qarn/custrule_format.h>

#include <regex>
#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

// The helper returns a value, so it can't use ASSERT: a failed call is recorded by EXPECT_GE and
// the test goes on with whatever d holds.
QARNCustomizedRuleDescription Described() {
    QARNCustomizedRuleDescription d;
    EXPECT_GE(QARNCustomizedRuleDescribe(d), 0);
    return d;
}

// Every field is filled, and none holds its own placeholder's text, so a placeholder that comes
// out unchanged was not replaced. The values agree with each other: pri 28 is daemon (3) * 8 +
// warning (4), and received is the same instant as time in UTC, a tenth of a second later.
QARNCustomizedRuleSample Sample() {
    QARNCustomizedRuleSample s;
    s.msg = "text";
    s.host = "h";
    s.time = "2026-12-23T20:30:00+01:00";
    s.received = "2026-12-23T19:30:00.1+00:00";
    s.severity = "warning";
    s.facility = "daemon";
    s.pri = "28";
    s.app = "a";
    s.procid = "1";
    s.msgid = "m";
    s.sd = "-";
    s.fromip = "192.0.2.1";
    return s;
}

// The rule name is fixed to "r", the one input that Sample() does not supply. A refused format is
// reported with its text, and the test goes on.
std::string Preview(const std::string& format) {
    std::string line;
    EXPECT_GE(QARNCustomizedRuleFormatPreview(format, "r", Sample(), line), 0) << format;
    return line;
}

// The name rule as described is the one the name check applies: for every
// single byte, the lengths around the limits, and a few names of several
// kinds of character.
TEST_F(StoreTest, TheNameRuleIsTheNameChecks) {
    QARNCustomizedRuleDescription d = Described();
    EXPECT_EQ(d.nameMinLength, 1);
    EXPECT_EQ(d.nameMaxLength, 64);
    EXPECT_EQ(d.nameCharacters, "A-Z a-z 0-9 _ -");
    // The same pattern is compiled under two grammars, so it must mean the same in both. A pattern
    // that is not valid in one of them makes the constructor throw and fails the test.
    const std::regex ecma(d.namePattern);
    const std::regex posix(d.namePattern, std::regex::extended);
    std::vector<std::string> names = {"",
                                      std::string(d.nameMaxLength, 'n'),
                                      std::string(d.nameMaxLength + 1, 'n'),
                                      "web-1_X",
                                      "my rule",
                                      "caf\xc3\xa9",
                                      "a.b",
                                      "a/b",
                                      "a\nb"};
    // Bytes 128 to 255 matter here too: a character class that let one of them through would show
    // up as a mismatch with the name check.
    for (int c = 1; c < 256; ++c) names.push_back(std::string(1, static_cast<char>(c)));
    for (const std::string& name : names) {
        // The library's own answer is the expected value, so the names above need no verdict of
        // their own. regex_match has to cover the whole string, which is why "a\nb" can't pass on
        // its first letter alone.
        bool accepted = QARNCustomizedRuleNameCheck(name) >= 0;
        EXPECT_EQ(std::regex_match(name, ecma), accepted) << "\"" << name << "\"";
        EXPECT_EQ(std::regex_match(name, posix), accepted) << "\"" << name << "\"";
    }
}

// The protocols, the port range and the format's limit are those the
// library stores and checks.
TEST_F(StoreTest, TheLimitsAreTheLibrarys) {
    QARNCustomizedRuleDescription d = Described();
    EXPECT_EQ(d.protocols, (std::vector<std::string>{"tcp", "udp"}));
    EXPECT_EQ(d.portMin, 1);
    EXPECT_EQ(d.portMax, 65535);
    EXPECT_EQ(d.formatMaxBytes, 1024);
    int n = 0;
    // Each try uses up a new name, even a refused one, so no refusal can come from a duplicate
    // name. The rules are added disabled, so no listener has to start on ports such as 1 or 65535.
    auto add = [&n](const std::string& protocol, int port, const std::string& format) {
        return QARNCustomizedRuleAdd(
            makeRule("r" + std::to_string(n++), protocol, port, false, false, format));
    };
    // Both protocols take port 1: the same number under tcp and udp is no clash.
    for (const std::string& protocol : d.protocols) EXPECT_GE(add(protocol, d.portMin, ""), 0);
    EXPECT_LT(add("sctp", d.portMin, ""), 0);
    EXPECT_GE(add("tcp", d.portMax, ""), 0);
    EXPECT_LT(add("tcp", d.portMin - 1, ""), 0);
    EXPECT_LT(add("tcp", d.portMax + 1, ""), 0);
    EXPECT_LT(QARNCustomizedRulePortCheck("new", d.portMin - 1, "tcp"), 0);
    EXPECT_LT(QARNCustomizedRulePortCheck("new", d.portMax + 1, "udp"), 0);
    // The two lengths, 1024 and 1025 bytes, go to different ports; on port 9 again, the second
    // could be refused for the port instead of its length.
    EXPECT_GE(add("udp", 9, std::string(d.formatMaxBytes, 'f')), 0);
    EXPECT_LT(add("udp", 10, std::string(d.formatMaxBytes + 1, 'f')), 0);
}

// Each placeholder listed is one the format language replaces, each preset
// one it writes as a standard line; words like them are literal text.
TEST(FormatDescription, ListsEveryPlaceholderAndPresetTheLanguageKnows) {
    QARNCustomizedRuleDescription d = Described();
    std::vector<std::string> names;
    for (const QARNCustomizedRuleTerm& p : d.placeholders) {
        names.push_back(p.name);
        EXPECT_FALSE(p.meaning.empty()) << p.name;
        // Replacement is proved by difference: "%msg%" must not come back as "%msg%", as an
        // unknown word would.
        EXPECT_NE(Preview("%" + p.name + "%"), "%" + p.name + "%") << p.name;
    }
    // The comparison is exact, order included, so adding, dropping or moving a placeholder in the
    // description means changing this list too.
    EXPECT_EQ(names,
              (std::vector<std::string>{"msg",
                                        "host",
                                        "time",
                                        "received",
                                        "severity",
                                        "facility",
                                        "pri",
                                        "app",
                                        "procid",
                                        "msgid",
                                        "sd",
                                        "fromip",
                                        "rule"}));
    names.clear();
    for (const QARNCustomizedRuleTerm& p : d.presets) {
        names.push_back(p.name);
        EXPECT_FALSE(p.meaning.empty()) << p.name;
        EXPECT_NE(Preview(p.name), p.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"RFC3164", "RFC5424"}));
    // Matching is by exact spelling: another case, a missing closing percent sign or a space
    // beside a preset's name leaves the text as it is.
    for (const char* literal : {"%MSG%", "%nosuch%", "%msg", "rfc5424", " RFC3164", "RFC5424 "})
        EXPECT_EQ(Preview(literal), literal);
    // A doubled percent sign writes one, so the msg between the pairs is not taken for a
    // placeholder.
    EXPECT_EQ(Preview("%%msg%%"), "%msg%");
    EXPECT_EQ(Preview(""), Preview("RFC3164"));
}

// The time is checked as a whole, and an accepted one is written exactly as given: the lower-case
// t, the six-digit fraction and the offset all survive.
TEST(FormatPreview, NeedsTheSampleTimeInRfc3339) {
    for (const char* time : {"2026-12-23T20:30:00Z",
                             "2026-12-23t20:30:00.412093+00:00",
                             "2026-01-05T08:09:10-07:00"}) {
        QARNCustomizedRuleSample s = Sample();
        s.time = time;
        std::string line;
        EXPECT_GE(QARNCustomizedRuleFormatPreview("%time%", "r", s, line), 0) << time;
        EXPECT_EQ(line, time);
    }
    // Each entry breaks one thing, among them a space for the T, month 13, no offset, a point
    // without digits, an offset without its colon and text after the end.
    for (const char* time : {"",
                             "yesterday",
                             "2026-12-23 20:30:00Z",
                             "2026-13-01T00:00:00Z",
                             "2026-12-23T20:30:00",
                             "2026-12-23T20:30:00.Z",
                             "2026-12-23T20:30:00+0100",
                             "2026-12-23T20:30:00Z trailing"}) {
        QARNCustomizedRuleSample s = Sample();
        s.time = time;
        // The format does not use %time%, so the refusal shows that the time is checked whether it
        // is needed or not. The preset text shows that a refused preview leaves the caller's line
        // alone.
        std::string line = "kept";
        EXPECT_LT(QARNCustomizedRuleFormatPreview("%msg%", "r", s, line), 0) << time;
        EXPECT_EQ(line, "kept");
    }
}

}  // namespace

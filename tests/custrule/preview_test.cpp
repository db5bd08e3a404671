// The format preview against real engines: for each preset and templates
// that use every placeholder, literal text and `%%`, messages with known
// fields (RFC 5424 and RFC 3164, with control characters, DEL, a byte-order
// mark, leading spaces and a trailing line feed in their text) are sent to a
// rule, and each line its engine writes must be the preview of that format
// for those fields. Through the built libqarn_custrule, on loopback.
#include <qarn/custrule.h>
#include <qarn/custrule_format.h>

#include <regex>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "engine_support.h"

namespace {

const std::string kBom = "\xef\xbb\xbf";
// Stands for the time of reception, which differs from engine to engine.
const std::string kReceived = "\x02received\x02";

// Whether `line` is `preview`, with a time in UTC (RFC 3339) where the
// preview has kReceived.
::testing::AssertionResult IsPreview(const std::string& line, const std::string& preview) {
    std::size_t at = preview.find(kReceived);
    std::string before = preview.substr(0, at);
    std::string after = at == std::string::npos ? "" : preview.substr(at + kReceived.size());
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
    bool same =
        at == std::string::npos
            ? line == preview
            : line.size() >= before.size() + after.size() &&
                  line.compare(0, before.size(), before) == 0 &&
                  line.compare(line.size() - after.size(), after.size(), after) == 0 &&
                  std::regex_match(
                      line.substr(before.size(), line.size() - before.size() - after.size()), time);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << line << "\" is not the preview \"" << preview << "\"";
}

// A record as sent, and the fields the engine holds for it. The time of an
// RFC 3164 record in RFC 3339 (the year and zone the engine gives it) is
// read from the line of a rule that writes it.
struct Message {
    std::string record;
    QARNCustomizedRuleSample sample;
};

QARNCustomizedRuleSample Fields(bool rfc5424, const std::string& msg, const std::string& host,
                                const std::string& time, const std::string& severity,
                                const std::string& facility, const std::string& pri,
                                const std::string& app, const std::string& procid,
                                const std::string& msgid, const std::string& sd) {
    QARNCustomizedRuleSample s;
    s.rfc5424 = rfc5424;
    s.msg = msg;
    s.host = host;
    s.time = time;
    s.severity = severity;
    s.facility = facility;
    s.pri = pri;
    s.app = app;
    s.procid = procid;
    s.msgid = msgid;
    s.sd = sd;
    s.received = kReceived;
    s.fromip = "127.0.0.1";
    return s;
}

std::vector<Message> Messages() {
    const std::string sd = "[meta sequenceId=\"42\"][origin ip=\"192.0.2.10\"]";
    const std::string text5424 = kBom + "  tab\there del\x7f end\x01";
    const std::string nul(1, '\0');
    return {
        {"<165>1 2026-12-23T20:30:00.123+01:00 web-01 diskwatch 812 disk " + sd +
             " Disk /var is 91% full",
         Fields(true,
                "Disk /var is 91% full",
                "web-01",
                "2026-12-23T20:30:00.123+01:00",
                "notice",
                "local4",
                "165",
                "diskwatch",
                "812",
                "disk",
                sd)},
        // The text keeps its leading spaces; the line feed that ends it goes.
        {"<28>1 2026-01-05T08:09:10Z h2 app - - - " + text5424 + "\n",
         Fields(true,
                text5424 + "\n",
                "h2",
                "2026-01-05T08:09:10Z",
                "warning",
                "daemon",
                "28",
                "app",
                "-",
                "-",
                "-")},
        {"<14>1 2026-12-23T20:30:00Z h3 app 7 id - ",
         Fields(
             true, "", "h3", "2026-12-23T20:30:00Z", "info", "user", "14", "app", "7", "id", "-")},
        // RFC 3164: the text starts with the space after the tag's colon.
        {"<13>Dec  3 20:00:00 testhost tester[42]: one\x01two" + nul + "x\x7f",
         Fields(false,
                " one\x01two" + nul + "x\x7f",
                "testhost",
                "",
                "notice",
                "user",
                "13",
                "tester",
                "42",
                "-",
                "-")},
        {"<30>Dec 23 20:00:00 h4 cron:   " + kBom + "spaced",
         Fields(false,
                "   " + kBom + "spaced",
                "h4",
                "",
                "info",
                "daemon",
                "30",
                "cron",
                "-",
                "-",
                "-")},
        {"<13>Dec 23 20:00:00 h5 cron: " + kBom + "bom",
         Fields(
             false, " " + kBom + "bom", "h5", "", "notice", "user", "13", "cron", "-", "-", "-")},
        {"<13>Dec 23 20:00:00 h6 cron:",
         Fields(false, "", "h6", "", "notice", "user", "13", "cron", "-", "-", "-")},
    };
}

class PreviewTest : public EngineTest {};

TEST_F(PreviewTest, EachLineTheEngineWritesIsThePreviewOfItsFormat) {
    const std::vector<std::string> formats = {
        "RFC3164",
        "RFC5424",
        "",
        "%msg%|%host%|%time%|%received%|%severity%|%facility%|%pri%|%app%|%procid%|%msgid%|"
        "%sd%|%fromip%|%rule%",
        "100%% [%rule%] %nosuch% %%msg%% <%pri%>%msg% %",
        std::string("ctl\x01 del\x7f \xc3\xa9 nul\0 %app%%msg%\"\\", 30),
    };
    std::vector<Message> messages = Messages();
    std::vector<std::string> records;
    for (const Message& m : messages) records.push_back(m.record);

    // The RFC 3339 time of each message as the engine writes it.
    _CUSTOMIZED_RULE_tag times = AddRunning("times", "udp", "%time%");
    std::vector<_CUSTOMIZED_RULE_tag> rules;
    for (std::size_t i = 0; i < formats.size(); ++i)
        rules.push_back(AddRunning("fmt" + std::to_string(i), "udp", formats[i]));

    ASSERT_TRUE(SendRecords("udp", times.port, records));
    for (const _CUSTOMIZED_RULE_tag& r : rules) ASSERT_TRUE(SendRecords("udp", r.port, records));

    std::vector<std::string> timeLines = WaitForLines(LogOf("times"), messages.size());
    ASSERT_EQ(timeLines.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        QARNCustomizedRuleSample& s = messages[i].sample;
        if (s.rfc5424) {
            EXPECT_EQ(timeLines[i], s.time) << "the sender's time as the engine writes it";
        } else {
            // The sender's clock time, in the year and zone the engine gave it.
            const std::regex form(R"(\d{4}-12-[0-3]\dT20:00:00[-+]\d\d:\d\d)");
            EXPECT_TRUE(std::regex_match(timeLines[i], form)) << timeLines[i];
            s.time = timeLines[i];
        }
    }

    for (std::size_t f = 0; f < formats.size(); ++f) {
        const std::string name = rules[f].name;
        SCOPED_TRACE("format \"" + formats[f] + "\"");
        std::vector<std::string> lines = WaitForLines(LogOf(name), messages.size());
        ASSERT_EQ(lines.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("message " + std::to_string(i));
            std::string preview;
            ASSERT_GE(
                QARNCustomizedRuleFormatPreview(formats[f], name, messages[i].sample, preview), 0);
            EXPECT_TRUE(IsPreview(lines[i], preview));
        }
    }
}

}  // namespace

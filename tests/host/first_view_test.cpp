// The page's first view (first_view.h) in process: the rows and count the
// host writes into index.html from the rule list and the runtime status.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>

#include "first_view.h"

namespace {

using qarnhost::FirstView;

// The page holds both kinds of mark that the view needs: a single one for the count and a pair
// around the rows. The "Loading" row sits inside the pair, so a filled page must no longer contain
// it.
const char kPage[] =
    "<p id=\"count\"><!--first-count--></p>"
    "<tbody><!--first-rows--><tr class=\"empty\"><td>Loading</td></tr><!--/first-rows--></tbody>";
// A fixed clock keeps the relative ages exact. 11:19:48 on the same day is 12 seconds earlier, and
// 11:20:00 on 20 December is exactly 5 days earlier.
const long long kNow = 1798197600;  // 2026-12-25T11:20:00Z

// A parse error is recorded as a failure but does not stop the test, so the caller still goes on
// with whatever value came back.
Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

// A complete rule of valid types. Tests change single fields afterwards, so that what they see
// follows from that one change.
Json::Value Rule(const std::string& name, bool enable, const std::string& format = "%msg%") {
    Json::Value rule;
    rule["name"] = name;
    rule["format"] = format;
    rule["protocol"] = "tcp";
    rule["port"] = 1514;
    rule["ssl"] = false;
    rule["enable"] = enable;
    return rule;
}

// A status item with zero counts and a null last_received, which is the form that a rule with no
// messages yet takes. The name is what ties it to a rule.
Json::Value State(const std::string& name, const std::string& state,
                  const std::string& reason = "") {
    Json::Value item;
    item["name"] = name;
    item["state"] = state;
    item["reason"] = reason;
    item["received"] = 0;
    item["failed"] = 0;
    item["refused"] = 0;
    item["last_received"] = Json::Value();
    return item;
}

// A negative total means "as many as there are items". Passing a larger one describes a list in
// which some rules were counted but not delivered.
Json::Value List(const std::vector<Json::Value>& rules, int total = -1) {
    Json::Value list;
    list["items"] = Json::Value(Json::arrayValue);
    for (const Json::Value& r : rules) list["items"].append(r);
    list["total"] = total < 0 ? static_cast<int>(rules.size()) : total;
    return list;
}

// What lies between the rows' markers, and the count.
std::string Rows(const std::string& page) {
    // 17 is the length of the opening mark. The marks have to survive in the filled page, since
    // this search relies on finding them there.
    const size_t start = page.find("<!--first-rows-->") + 17;
    return page.substr(start, page.find("<!--/first-rows-->") - start);
}

std::string Count(const std::string& page) {
    // 18 is the length of the count mark, so the text returned starts right after it and ends at
    // the paragraph's closing tag.
    const size_t start = page.find("<!--first-count-->") + 18;
    return page.substr(start, page.find("</p>") - start);
}

TEST(FirstView, WritesEachRuleWithItsStateAsTheScriptsDo) {
    Json::Value busy = State("busy", "running");
    busy["received"] = 1234567;
    busy["failed"] = 3;
    busy["refused"] = 1000;
    busy["last_received"] = "2026-12-25T11:19:48Z";
    Json::Value ssl = Rule("ssl", true, "");
    ssl["ssl"] = true;
    ssl["protocol"] = "udp";
    ssl["port"] = 6514;
    Json::Value old = State("old", "stopped");
    old["last_received"] = "2026-12-20T11:20:00Z";
    const Json::Value status = Parse("{\"items\": []}");
    Json::Value states = status;
    // "gone" is left out on purpose: an enabled rule without a status item must show as unknown.
    // "off" is disabled yet has a failed state, which must come out as Stopped with the old reason
    // beside it.
    for (const Json::Value& s : {busy,
                                 State("ssl", "failed", "port taken"),
                                 State("off", "failed", "no such user"),
                                 old}) {
        states["items"].append(s);
    }
    const std::string page = FirstView(
        kPage,
        List({Rule("busy", true), ssl, Rule("off", false), Rule("old", false), Rule("gone", true)}),
        states,
        kNow);
    const std::string rows = Rows(page);
    struct Expect {
        const char* what;
        const char* text;
    } const kExpect[] = {
        {"state and its word", "<tr data-name=\"busy\" data-state=\"running\">"},
        {"state word",
         "<span class=\"state running\">Running</span><span class=\"reason\" hidden>"},
        {"counts grouped, what was lost beside them",
         "<td class=\"num received has-failed\" data-label=\"received\" title=\"Counted since the "
         "engine last started\">1,234,567 (3 not written) (1,000 refused)</td>"},
        {"seconds ago", ">12s ago</td>"},
        {"days ago", ">5d ago</td>"},
        {"never received", ">never</td>"},
        {"an enabled rule's failure and its reason",
         "<span class=\"state failed\">Failed</span><span class=\"reason\">port taken</span>"},
        {"a disabled rule is Stopped with its last failure",
         "<span class=\"state stopped\">Stopped</span><span class=\"reason last-failure\">Last "
         "start failed: no such user</span>"},
        {"no state known", "<tr data-name=\"gone\" data-state=\"unknown\">"},
        {"no counts known",
         "<td class=\"num received\" data-label=\"received\" title=\"Counted "
         "since the engine last started\">\xE2\x80\x94</td>"},
        {"an empty format", "<td class=\"format muted\" title=\"\">(empty)</td>"},
        {"transport with SSL", "<td class=\"mono port\">6514/udp <span class=\"tag on ssl\">SSL"},
        {"the switch", "aria-label=\"Enabled: off\" aria-checked=\"false\" data-name=\"off\">"},
        {"the actions", "data-role=\"delete\" aria-label=\"Delete old\">Delete</button></td></tr>"},
    };
    // The fragments are searched for one by one, so a mismatch names the aspect that broke and
    // prints the rows, instead of failing on one long string.
    for (const Expect& e : kExpect) {
        EXPECT_NE(rows.find(e.text), std::string::npos) << e.what << "\n" << rows;
    }
    EXPECT_EQ(Count(page), "5 rules");
    EXPECT_EQ(page.find("Loading"), std::string::npos);
}

TEST(FirstView, EscapesEveryValue) {
    // Names are held to A-Z a-z 0-9 _ - by the rule library; the host
    // escapes them all the same.
    const std::string nasty = "\"><script>alert('x')</script>&amp;";
    // The input already ends in an entity, and its ampersand has to be escaped again: "&amp;"
    // becomes "&amp;amp;". Otherwise the browser would show a different text from the one stored.
    const std::string escaped =
        "&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;amp;";
    // The same text goes into the name, format, protocol, state and reason, so it reaches both
    // attribute values and cell text.
    Json::Value rule = Rule(nasty, true, nasty);
    rule["protocol"] = nasty;
    Json::Value states = Parse("{\"items\": []}");
    states["items"].append(State(nasty, nasty, nasty));
    const std::string rows = Rows(FirstView(kPage, List({rule}), states, kNow));
    // The rows' own markup uses double quotes only, so a single quote found here can only have
    // come from an unescaped value.
    EXPECT_EQ(rows.find('\''), std::string::npos) << rows;
    EXPECT_EQ(rows.find("<script"), std::string::npos) << rows;
    EXPECT_NE(rows.find("data-name=\"" + escaped + "\""), std::string::npos) << rows;
    EXPECT_NE(rows.find("title=\"" + escaped + "\">" + escaped + "</td>"), std::string::npos);
    EXPECT_NE(rows.find("1514/" + escaped + "</td>"), std::string::npos) << rows;
    EXPECT_NE(rows.find("<span class=\"reason\">" + escaped + "</span>"), std::string::npos);
}

TEST(FirstView, TheFirstPageOnlyAndTheWholeCount) {
    std::vector<Json::Value> rules;
    // Names run from r0 to r1199, which makes the page boundary visible: 15 rows end at r14. The
    // closing quote in the searches below keeps r14 from matching r140.
    for (int i = 0; i < 1200; ++i) rules.push_back(Rule("r" + std::to_string(i), false));
    const std::string page = FirstView(kPage, List(rules, 1203), Parse("{\"items\": []}"), kNow);
    const std::string rows = Rows(page);
    EXPECT_NE(rows.find("data-name=\"r14\""), std::string::npos);
    EXPECT_EQ(rows.find("data-name=\"r15\""), std::string::npos);
    // The count is of the items delivered, not of the rows shown. A total of 1203 against 1200
    // items leaves 3 that could not be read.
    EXPECT_EQ(Count(page), "1,200 rules (3 could not be read)");

    const std::string one =
        FirstView(kPage, List({Rule("a", false)}), Parse("{\"items\":[]}"), kNow);
    // One rule takes the singular, while zero takes the plural.
    EXPECT_EQ(Count(one), "1 rule");
    const std::string none = FirstView(kPage, List({}), Parse("{\"items\": []}"), kNow);
    EXPECT_EQ(Count(none), "0 rules");
    // An empty list is a usable answer, so the "Loading" row gives way to a hint, compared here in
    // full. The cell spans all nine columns.
    EXPECT_EQ(Rows(none),
              "<tr class=\"empty\"><td colspan=\"9\">No rules yet. Create one with "
              "\xE2\x80\x9CNew rule\xE2\x80\x9D.</td></tr>");
}

TEST(FirstView, LeavesThePageAsItIsWithoutItsMarksOrUsableAnswers) {
    const Json::Value status = Parse("{\"items\": []}");
    const Json::Value list = List({Rule("a", true)});
    // The right digits in the wrong JSON type: a string must not be accepted as a port.
    Json::Value badPort = Rule("a", true);
    badPort["port"] = "1514";
    Json::Value badState = Parse("{\"items\": [{\"name\": \"a\", \"state\": 1}]}");
    struct Case {
        const char* what;
        std::string page;
        Json::Value list, status;
    } const kCases[] = {
        {"no marks", "<p>plain</p>", list, status},
        {"no count mark", "<!--first-rows--><!--/first-rows-->", list, status},
        {"rows' end before their start",
         "<!--/first-rows--><!--first-rows--><!--first-count-->",
         list,
         status},
        {"a list that is not one", kPage, Json::Value("x"), status},
        {"a port of the wrong type", kPage, List({badPort}), status},
        {"a state of the wrong type", kPage, list, badState},
        {"no status items", kPage, list, Parse("{}")},
    };
    // The whole page is compared, so a half-filled one fails too. For a bad port, for example, the
    // count must stay unwritten as well, even though the number of rules is known.
    for (const Case& c : kCases) {
        EXPECT_EQ(FirstView(c.page, c.list, c.status, kNow), c.page) << c.what;
    }
}

}  // namespace

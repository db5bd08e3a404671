/*
 * Puts the first rows of the rule table, and the count of rules, into an HTML page from two JSON
 * answers: the rule list and the runtime status. FirstView checks the page's markers and the shape
 * of both answers before it builds anything, and hands back the page unchanged if one of them does
 * not fit. It then joins each rule to its state by name, has Row draw it, and splices the result
 * in at the comment markers. Row relies on those checks for its typed reads, and passes text taken
 * from the answers through EscapeHtml.
 */
#include "first_view.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

namespace qarnhost {

// Arrays rather than pointers, because FirstView takes their length with sizeof.
const char kFirstRowsStart[] = "<!--first-rows-->";
const char kFirstRowsEnd[] = "<!--/first-rows-->";
const char kFirstCount[] = "<!--first-count-->";

namespace {

// 1234567 as "1,234,567".
std::string Grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so an insertion never shifts the places still to come: 1234567 gets a
    // comma at 4, then at 1. Stopping at 3 keeps 123456 from becoming ",123,456".
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

bool IsCount(const Json::Value& v) {
    // Turns away negative and fractional numbers, so that a later asUInt64 cannot throw.
    return v.isUInt64();
}

// The fields a row draws, of the types the answers document.
bool IsRule(const Json::Value& r) {
    // isObject comes first because looking up a key in a string or number is an error. A missing
    // key in a const value reads as null and so fails its type test.
    return r.isObject() && r["name"].isString() && r["format"].isString() &&
           r["protocol"].isString() && r["port"].isInt() && r["ssl"].isBool() &&
           r["enable"].isBool();
}

bool IsState(const Json::Value& s) {
    // A missing last_received reads as null and is accepted; Row shows it as "never".
    return s.isObject() && s["name"].isString() && s["state"].isString() &&
           s["reason"].isString() && IsCount(s["received"]) && IsCount(s["failed"]) &&
           IsCount(s["refused"]) && (s["last_received"].isNull() || s["last_received"].isString());
}

// "2026-12-23T20:30:00Z" as Unix seconds; -1 when it is not such a time.
long long ParseUtc(const std::string& text) {
    std::tm utc{};
    char end = 0;
    // The seventh conversion takes the character after the seconds, so a time without a zone
    // yields six and is refused, as is "00.5Z", where that character is a dot.
    if (std::sscanf(text.c_str(),
                    "%4d-%2d-%2dT%2d:%2d:%2d%c",
                    &utc.tm_year,
                    &utc.tm_mon,
                    &utc.tm_mday,
                    &utc.tm_hour,
                    &utc.tm_min,
                    &utc.tm_sec,
                    &end) != 7 ||
        end != 'Z') {
        return -1;
    }
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm
    // reads the fields as UTC whatever the host's time zone.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<long long>(timegm(&utc));
}

// How long ago, as the page writes it: "12s ago", "3m ago", "5h ago", "2d ago".
std::string Ago(long long seconds) {
    // A time ahead of this clock shows as "0s ago"; cast to unsigned while negative, it would
    // become a huge number of days.
    if (seconds < 0) seconds = 0;
    const auto n = static_cast<std::uint64_t>(seconds);
    if (n < 60) return Grouped(n) + "s ago";
    if (n < 3600) return Grouped(n / 60) + "m ago";
    if (n < 86400) return Grouped(n / 3600) + "h ago";
    return Grouped(n / 86400) + "d ago";
}

std::string StateWord(const std::string& state) {
    if (state == "running") return "Running";
    if (state == "stopped") return "Stopped";
    if (state == "failed") return "Failed";
    if (state == "unknown") return "Unknown";
    return state;
}

// One row, as app.js's template and fillRow make it: `item` is the rule's
// runtime state, null when the view has none for it.
std::string Row(const Json::Value& rule, const Json::Value* item, long long now) {
    // Escaped once here, since the name goes into several attributes as well as the cell's text.
    // The format stays raw for now so that it can be tested for emptiness.
    const std::string name = EscapeHtml(rule["name"].asString());
    const std::string format = rule["format"].asString();
    const bool enable = rule["enable"].asBool();

    // A disabled rule is Stopped, never Failed: its last failure is a note.
    std::string state = "unknown";
    std::string why;
    bool note = false;
    if (item != nullptr) {
        state = (*item)["state"].asString();
        why = (*item)["reason"].asString();
        // Only "failed" is rewritten. With a reason of "port in use" the cell reads "Last start
        // failed: port in use"; with no reason, note stays false and the reason span is hidden.
        if (!enable && state == "failed") {
            state = "stopped";
            note = !why.empty();
            if (note) why = "Last start failed: " + why;
        }
    }

    std::string row = "<tr data-name=\"" + name + "\" data-state=\"" + EscapeHtml(state) + "\">";
    row += "<td class=\"select\"><input type=\"checkbox\" class=\"pick\" data-role=\"pick\" ";
    row += "aria-label=\"Select " + name + "\"></td>";
    row += "<td class=\"name\"><span class=\"name-text\">" + name +
           "</span><p class=\"row-note\" hidden></p></td>";
    row += "<td class=\"state-cell\"><span class=\"state " + EscapeHtml(state) + "\">" +
           EscapeHtml(StateWord(state)) + "</span><span class=\"reason";
    // The class attribute is still open at this point: this append closes it, and the next one
    // closes the tag, so their order matters.
    row += note ? " last-failure\"" : "\"";
    row += why.empty() ? " hidden>" : ">";
    row += EscapeHtml(why) + "</span></td>";
    row += format.empty() ? "<td class=\"format muted\"" : "<td class=\"format\"";
    row += " title=\"" + EscapeHtml(format) + "\">" +
           (format.empty() ? std::string("(empty)") : EscapeHtml(format)) + "</td>";
    row += "<td class=\"mono port\">" + std::to_string(rule["port"].asInt()) + "/" +
           EscapeHtml(rule["protocol"].asString());
    if (rule["ssl"].asBool()) row += " <span class=\"tag on ssl\">SSL</span>";
    row += "</td>";

    std::string received = "\xE2\x80\x94";  // an em dash: no state known
    std::string last = received;
    bool failed = false;
    if (item != nullptr) {
        received = Grouped((*item)["received"].asUInt64());
        const std::uint64_t notWritten = (*item)["failed"].asUInt64();
        const std::uint64_t refused = (*item)["refused"].asUInt64();
        // Only unwritten messages mark the cell as failed; refused ones are just counted. 1500
        // received with 2 failed gives "1,500 (2 not written)".
        failed = notWritten > 0;
        if (failed) received += " (" + Grouped(notWritten) + " not written)";
        if (refused > 0) received += " (" + Grouped(refused) + " refused)";
        const Json::Value& at = (*item)["last_received"];
        // A null time and one that cannot be parsed both become -1, and so "never".
        const long long when = at.isString() ? ParseUtc(at.asString()) : -1;
        last = when >= 0 ? Ago(now - when) : "never";
    }
    row += failed ? "<td class=\"num received has-failed\"" : "<td class=\"num received\"";
    row += " data-label=\"received\" title=\"Counted since the engine last started\">" + received +
           "</td>";
    row += "<td class=\"last\" data-label=\"last received\">" + last + "</td>";
    row += "<td class=\"enabled\"><button type=\"button\" class=\"switch\" role=\"switch\" ";
    row += "data-role=\"switch\" aria-label=\"Enabled: " + name + "\" aria-checked=\"";
    row += enable ? "true" : "false";
    row += "\" data-name=\"" + name + "\"></button></td>";
    row += "<td class=\"actions\">";
    row +=
        "<button type=\"button\" class=\"small\" data-role=\"messages\" aria-label=\"Messages of " +
        name + "\">Messages</button>";
    row += "<button type=\"button\" class=\"small\" data-role=\"edit\" aria-label=\"Edit " + name +
           "\">Edit</button>";
    row += "<button type=\"button\" class=\"small danger-text\" data-role=\"delete\" ";
    row += "aria-label=\"Delete " + name + "\">Delete</button></td></tr>";
    return row;
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is looked at once, so the ampersand of an entity just written is not
    // escaped again. Both quotes are covered because the results also stand inside attributes.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

bool HasFirstViewMarkers(const std::string& page) {
    // The end marker is sought from the start marker onwards, so a pair in the wrong order does
    // not count. FirstView uses the positions without testing them again.
    const size_t start = page.find(kFirstRowsStart);
    return start != std::string::npos && page.find(kFirstRowsEnd, start) != std::string::npos &&
           page.find(kFirstCount) != std::string::npos;
}

std::string FirstView(const std::string& page, const Json::Value& list, const Json::Value& status,
                      long long now) {
    if (!HasFirstViewMarkers(page) || !list.isObject() || !list["items"].isArray() ||
        !IsCount(list["total"]) || !status.isObject() || !status["items"].isArray()) {
        return page;
    }
    const Json::Value& rules = list["items"];
    // One misshapen rule gives up the whole view, even if it lies beyond the rows that would be
    // drawn.
    for (const Json::Value& rule : rules)
        if (!IsRule(rule)) return page;
    std::unordered_map<std::string, const Json::Value*> states;
    for (const Json::Value& item : status["items"]) {
        if (!IsState(item)) return page;
        // Points into the caller's status, which outlives the map. If a name occurs twice, the
        // later item wins.
        states[item["name"].asString()] = &item;
    }

    std::string rows;
    if (rules.empty()) {
        rows =
            "<tr class=\"empty\"><td colspan=\"9\">No rules yet. Create one with "
            "\xE2\x80\x9CNew rule\xE2\x80\x9D.</td></tr>";
    }
    for (Json::ArrayIndex i = 0; i < rules.size() && i < kFirstViewRows; ++i) {
        const auto found = states.find(rules[i]["name"].asString());
        rows += Row(rules[i], found == states.end() ? nullptr : found->second, now);
    }
    // Counts every rule in the list, not just the rows drawn above.
    const std::uint64_t shown = rules.size();
    std::string count = shown == 1 ? "1 rule" : Grouped(shown) + " rules";
    const std::uint64_t total = list["total"].asUInt64();
    // The comparison also keeps the unsigned subtraction from wrapping. A total of 12 with 10
    // listed gives "10 rules (2 could not be read)".
    if (total > shown) count += " (" + Grouped(total - shown) + " could not be read)";

    std::string out = page;
    // sizeof includes the terminating null, hence the 1 taken off. The replaced span starts after
    // one marker and ends before the other, so both stay in the page.
    const size_t start = out.find(kFirstRowsStart) + sizeof kFirstRowsStart - 1;
    out.replace(start, out.find(kFirstRowsEnd, start) - start, rows);
    // Searched for only now, because replacing the rows may have moved this marker.
    out.insert(out.find(kFirstCount) + sizeof kFirstCount - 1, count);
    return out;
}

}  // namespace qarnhost

/*
** A rule's policy as its engine applies it (engine_policy.h).
**
** Senders: the ruleset compares the message's sender address with the
** list before anything else. An IPv4 address is one number (ip42num), so
** the blocks become sorted, merged ranges in a lookup table of the engine
** (a sparse array: each range's first number maps to "1", the one after
** its last to "0"), one search in the engine's own code per message; the
** table's digest is in the config, so that a changed list is a changed
** config. An IPv6 address is compared as the engine writes it
** (the numeric text of getnameinfo, as inet_ntop writes it): a single
** address as that very text, a block as an extended regular expression
** that matches every text whose value lies in the block, however its zero
** groups are written. A message refused is counted by an action that only
** counts ("qarn_refused") and goes no further.
**
** Rate: the engine's own rate limiter counts nothing, so the ruleset keeps
** the second and the messages seen in it in two global variables; past the
** limit the rest of that second is counted ("qarn_limited") and dropped.
** Both run as messages arrive, before the message file's queue, so that
** what waits for the file is never counted against the rate again.
**
** Sessions: the listener keeps to the limit itself and closes one more
** connection unread; it notes each in a message of its own, which is
** counted ("qarn_sessions"), one per connection (its messages were never
** read, so their number is not known).
*/
#include "engine_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace qarn_engine {

namespace {

const char kAllowedSenders[] = "allowed_senders";
const char kMaxSessions[] = "max_sessions";
const char kRateLimit[] = "rate_limit";
const char kClientCerts[] = "client_certs";
const char kPermittedPeers[] = "permitted_peers";

/* An address or block of the list, parsed. */
struct Block {
    bool v6 = false;
    unsigned char bytes[16] = {};
    int prefix = 0;  // bits
};

/* A decimal prefix length of at most `max`, without sign or leading zero. */
bool PrefixLength(const std::string& text, int max, int& bits) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    bits = std::atoi(text.c_str());
    return bits <= max;
}

/* "ADDRESS" or "ADDRESS/BITS", IPv4 or IPv6, nothing else. */
bool ParseBlock(const std::string& text, Block& b) {
    std::size_t slash = text.find('/');
    std::string address = text.substr(0, slash);
    b.v6 = address.find(':') != std::string::npos;
    const int max = b.v6 ? 128 : 32;
    if (inet_pton(b.v6 ? AF_INET6 : AF_INET, address.c_str(), b.bytes) != 1) return false;
    b.prefix = max;
    return slash == std::string::npos || PrefixLength(text.substr(slash + 1), max, b.prefix);
}

/* A permitted peer: "SHA256:" and 32 hex pairs separated by colons (any
** case), or a host name (letters, digits, '-', '_', dots between labels,
** "*." first for any one label). */
bool IsFingerprint(const std::string& s) {
    if (s.size() != 7 + 32 * 3 - 1 || strncasecmp(s.c_str(), "SHA256:", 7) != 0) return false;
    for (std::size_t i = 7; i < s.size(); ++i) {
        bool colon = (i - 7) % 3 == 2;
        if (colon ? s[i] != ':' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

bool IsPeerName(const std::string& s) {
    std::string name = s.compare(0, 2, "*.") == 0 ? s.substr(2) : s;
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

const std::vector<std::string>* ListOf(const QARNSettingValue& v) {
    return std::get_if<std::vector<std::string>>(&v);
}

/* Upper-case hex, as the engine writes fingerprints. */
std::string Fingerprint(const std::string& s) {
    std::string out = "SHA256:";
    for (std::size_t i = 7; i < s.size(); ++i)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    return out;
}

// ---------------------------------------------------------------------------
// IPv4: ranges of numbers.

using Range = std::pair<uint32_t, uint32_t>;

Range RangeOf(const Block& b) {
    uint32_t a = (uint32_t{b.bytes[0]} << 24) | (uint32_t{b.bytes[1]} << 16) |
                 (uint32_t{b.bytes[2]} << 8) | b.bytes[3];
    uint32_t host = b.prefix == 0 ? 0xFFFFFFFFu : (uint32_t{1} << (32 - b.prefix)) - 1;
    if (b.prefix == 32) host = 0;
    return {a & ~host, (a & ~host) | host};
}

/* Sorted, with overlapping and adjacent ranges merged. */
std::vector<Range> Merged(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && uint64_t{r.first} <= uint64_t{out.back().second} + 1)
            out.back().second = std::max(out.back().second, r.second);
        else
            out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------------------
// IPv6: the text the engine writes.

const char kHex[] = "0123456789abcdef";

/* The hex digits d with the bits of `mask` as in `value`, as a class. */
std::string NibbleClass(unsigned value, unsigned mask) {
    std::string digits;
    for (unsigned d = 0; d < 16; ++d)
        if ((d & mask) == (value & mask)) digits += kHex[d];
    return digits.size() == 1 ? digits : "[" + digits + "]";
}

/* A group's text (one to four hex digits, leading zeros left out) whose
** value has the `bits` high bits of `value`. */
std::string GroupPattern(unsigned value, int bits) {
    if (bits == 0) return "[0-9a-f]{1,4}";
    std::string nibble[4];
    bool canBeZero[4];
    for (int n = 0; n < 4; ++n) {
        int fixed = std::min(4, std::max(0, bits - 4 * n));
        unsigned mask = (0xFu << (4 - fixed)) & 0xFu;
        unsigned v = (value >> (12 - 4 * n)) & 0xFu;
        nibble[n] = NibbleClass(v, mask);
        canBeZero[n] = (v & mask) == 0;
    }
    std::string alternatives;
    for (int first = 0; first < 4; ++first) {
        if (first > 0 && !canBeZero[first - 1]) break;
        std::string tail;
        for (int n = first; n < 4; ++n) tail += nibble[n];
        alternatives += (alternatives.empty() ? "" : "|") + tail;
    }
    return "(" + alternatives + ")";
}

/* A regular expression for every text of an address in block `b`: the
** eight groups written out, or a run of zero groups written as "::". */
std::string BlockPattern(const Block& b) {
    std::string group[8];
    bool zeroFits[8];
    for (int g = 0; g < 8; ++g) {
        unsigned value = (unsigned{b.bytes[2 * g]} << 8) | b.bytes[2 * g + 1];
        int bits = std::min(16, std::max(0, b.prefix - 16 * g));
        unsigned mask = bits == 0 ? 0 : (0xFFFFu << (16 - bits)) & 0xFFFFu;
        group[g] = GroupPattern(value, bits);
        zeroFits[g] = (value & mask) == 0;
    }
    auto join = [&](int from, int to) {
        std::string s;
        for (int g = from; g < to; ++g) s += (g > from ? ":" : "") + group[g];
        return s;
    };
    std::string alternatives = join(0, 8);
    for (int start = 0; start < 8; ++start)
        for (int end = start + 1; end <= 8 && zeroFits[end - 1]; ++end)
            alternatives += "|" + join(0, start) + "::" + join(end, 8);
    return alternatives;
}

/* The engine's text of an IPv6 address. */
std::string Text6(const Block& b) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, b.bytes, text, sizeof text) ? text : "";
}

/* The list's IPv4 entries as merged ranges. */
std::vector<Range> Ranges(const std::vector<std::string>& senders) {
    std::vector<Range> ranges;
    for (const std::string& s : senders) {
        Block b;
        if (ParseBlock(s, b) && !b.v6) ranges.push_back(RangeOf(b));
    }
    return Merged(ranges);
}

/* The condition a sender of the list meets. */
std::string SenderCondition(const std::vector<std::string>& senders) {
    std::vector<std::string> exact6;
    std::string blocks6;
    for (const std::string& s : senders) {
        Block b;
        if (!ParseBlock(s, b) || !b.v6) continue;  // a bad one is never stored
        if (b.prefix == 128)
            exact6.push_back(Text6(b));
        else
            blocks6 += (blocks6.empty() ? "" : "|") + BlockPattern(b);
    }
    std::vector<std::string> terms;
    // ip42num is -1 for an IPv6 address, which the table must not see as
    // the top of the IPv4 range.
    if (!Ranges(senders).empty())
        terms.push_back(
            "not ($fromhost-ip contains \":\") and"
            " lookup(\"qarn_senders\", ip42num($fromhost-ip)) == \"1\"");
    std::sort(exact6.begin(), exact6.end());
    exact6.erase(std::unique(exact6.begin(), exact6.end()), exact6.end());
    for (const std::string& a : exact6) terms.push_back("$fromhost-ip == \"" + a + "\"");
    // A link-local sender's text carries its interface ("%eth0").
    if (!blocks6.empty())
        terms.push_back("re_match($fromhost-ip, '^(" + blocks6 + ")(%[^%]*)?\\$')");
    std::string e;
    for (const std::string& t : terms) e += (e.empty() ? "(" : " or (") + t + ")";
    return e.empty() ? "0 == 1" : e;
}

/* An action that only counts what reaches it. */
std::string Counted(const char* name) {
    return "    action(type=\"omfile\" name=\"" + std::string(name) +
           "\" file=\"/dev/null\" template=\"qarn_none\")\n    stop\n";
}

}  // namespace

Policy PolicyOf(const QARNSettingValues& settings) {
    Policy p;
    for (const auto& [name, value] : settings) {
        const auto* list = ListOf(value);
        const auto* number = std::get_if<int64_t>(&value);
        const auto* text = std::get_if<std::string>(&value);
        if (name == kAllowedSenders && list) p.allowedSenders = *list;
        if (name == kPermittedPeers && list) p.permittedPeers = *list;
        if (name == kMaxSessions && number) p.maxSessions = *number;
        if (name == kRateLimit && number) p.rateLimit = *number;
        if (name == kClientCerts && text) p.clientCerts = *text == "required";
    }
    return p;
}

bool PolicyValueMeets(const std::string& field, const QARNSettingValue& value) {
    if (field == kAllowedSenders || field == kPermittedPeers) {
        const auto* list = ListOf(value);
        if (!list) return false;
        std::size_t fingerprints = 0;
        for (const std::string& item : *list) {
            Block b;
            bool ok = field == kAllowedSenders ? ParseBlock(item, b)
                                               : IsFingerprint(item) || IsPeerName(item);
            if (!ok) return false;
            fingerprints += field == kPermittedPeers && IsFingerprint(item);
        }
        // The engine checks peers by name or by fingerprint, not both.
        return fingerprints == 0 || fingerprints == list->size();
    }
    if (field == kClientCerts) {
        const auto* text = std::get_if<std::string>(&value);
        return text && (*text == "none" || *text == "required");
    }
    return true;
}

std::string SendersTable(const Policy& policy) {
    std::vector<Range> ranges = Ranges(policy.allowedSenders);
    if (ranges.empty()) return "";
    std::string table;
    for (const Range& r : ranges) {
        table += std::string(table.empty() ? "" : ",") + "{\"index\":" + std::to_string(r.first) +
                 ",\"value\":\"1\"}";
        if (r.second != 0xFFFFFFFFu)
            table += ",{\"index\":" + std::to_string(uint64_t{r.second} + 1) + ",\"value\":\"0\"}";
    }
    return "{\"version\":1,\"nomatch\":\"0\",\"type\":\"sparseArray\",\"table\":[" + table + "]}\n";
}

std::string PolicyDeclarations(const Policy& policy, const std::string& table) {
    const std::string text = SendersTable(policy);
    if (text.empty()) return "";
    // The table is read at start (before privileges are dropped), never
    // again: a HUP reopens files only.
    return "# allowed senders: table digest " + std::to_string(std::hash<std::string>{}(text)) +
           "\nlookup_table(name=\"qarn_senders\" file=\"" + table + "\" reloadOnHUP=\"off\")\n";
}

std::string PolicyFilter(const Policy& policy, const char* refused) {
    std::string s;
    if (!policy.allowedSenders.empty())
        s += "  if not (" + SenderCondition(policy.allowedSenders) + ") then {\n" +
             Counted(refused) + "  }\n";
    if (policy.rateLimit > 0) {
        // Within the second: one more, and past the rate refused; a new
        // second starts the count again at this message.
        s += "  if $/qarn_second == $$now-unixtimestamp then {\n"
             "    set $/qarn_count = $/qarn_count + 1;\n"
             "    if $/qarn_count > " +
             std::to_string(policy.rateLimit) + " then {\n" + Counted("qarn_limited") +
             "    }\n"
             "  } else {\n"
             "    set $/qarn_second = $$now-unixtimestamp;\n"
             "    set $/qarn_count = 1;\n"
             "  }\n";
    }
    return s;
}

std::string SessionRefusals() {
    // The listener says so in two messages of its own for each connection
    // it refuses; a client's text never reaches this ruleset.
    const std::string own = "if $inputname == \"rsyslogd\" and $msg contains ";
    return own + "\"too many tcp sessions - dropping incoming request\" then {\n" +
           Counted("qarn_sessions") + "}\n" + own +
           "\"failed to process incoming connection with error -2079\" then stop\n";
}

bool PeersAreFingerprints(const Policy& policy) {
    return !policy.permittedPeers.empty() && IsFingerprint(policy.permittedPeers[0]);
}

std::string PeersParameter(const Policy& policy) {
    std::string list;
    for (const std::string& peer : policy.permittedPeers) {
        if (!IsFingerprint(peer) && !IsPeerName(peer)) continue;  // never stored
        list += (list.empty() ? "" : ", ") + std::string("\"") +
                (IsFingerprint(peer) ? Fingerprint(peer) : peer) + "\"";
    }
    return list.empty() ? "" : " permittedPeer=[" + list + "]";
}

}  // namespace qarn_engine

/*
** A rule's engine config, written from the rule alone.
**
** The format language: `%msg% %host% %time% %received% %severity%
** %facility% %pri% %app% %procid% %msgid% %sd% %fromip% %rule%` are
** placeholders and `%%` is a literal `%`; every other byte is literal text,
** a `%` that starts no placeholder included, except NUL, which is dropped.
** Each message becomes the rendered text and a newline. "RFC3164" (and the
** empty format) and "RFC5424" name the two standard lines.
**
** The engine reads a constant's text through two rounds of backslash
** unescaping, so a literal backslash is written as four, a quote as `\"`,
** and every byte outside printable ASCII as a three-digit octal escape
** (a hexadecimal escape is a syntax error that fails the whole config).
** Everything else passes as it is: `$`, `{`, `}`, `#`, `;` and backticks
** mean nothing inside a quoted constant.
**
** What a message becomes, whatever the format:
** - Sizes: a record of up to kMaxRecord bytes is written whole over udp,
**   tcp and TLS; a longer one is cut to kMaxRecord and the rest of its
**   frame is dropped (never read as records of its own). The engine's
**   limit is one byte more than ours, so that a record it had to cut is
**   recognisable by its length: the config takes that byte off again and
**   runs the record through an action that only counts ("qarn_cut").
** - Framing over tcp: newline, octet counting and NUL-terminated frames.
** - Text: the one space RFC 3164 puts after the tag is removed (a 5424
**   message keeps its own leading spaces), a leading UTF-8 byte-order mark
**   is dropped (except in the RFC 5424 line, which carries it by the
**   standard) and DEL is escaped as `#177`, as the engine escapes the other
**   control characters on reception. The result is the variable
**   `$.qarn_msg`, which every template writes in place of the engine's
**   own message property.
** - Headers: a line without a time stamp after its PRI (nor a tag plainly
**   there) is text from its PRI on, from the sender, by no program: the
**   engine would take its first two words for host and tag. The host, app,
**   process ID and tag a rule's lines write are variables, set from the
**   engine's fields or from the sender, and only those its lines use.
** - Write failures: the rule's messages wait in the message file output's
**   own queue (spilling to the rule's work folder when it grows, kept there
**   over a restart) while the file cannot be written, and the output
**   retries without end.
**
** The preview (RenderSample) writes a sample message's line from the same
** definitions the config is written from: each piece of a line (a
** placeholder's or a preset's) carries its statement and what it writes for
** a sample, and each text rule its statement and the same rule on a
** sample's text.
*/
#include "engine_config.h"

#include "engine_policy.h"
#include "message_reserve.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <regex>
#include <variant>
#include <vector>

namespace qarn_engine {

namespace {

/* A sample message as the pieces of a line see it, for the preview: its
** fields, its text after the engine's rules (SampleText), and the two
** fields only the RFC 3164 line writes. */
struct SampleView {
    const QARNCustomizedRuleSample& fields;
    std::string msg;
    std::string time3164;  // "Dec 23 20:30:00"
    std::string tag;       // "diskwatch[812]:"
};

/* `text` with every control character (and DEL, with `del`) as `#` and
** three octal digits, as the engine takes a message in. */
std::string EscapeControls(const std::string& text, bool del) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || (del && c == 0x7f)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "#%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

/* A field of a sample as a line writes it: DEL too escaped. */
std::string AsTaken(const std::string& field) {
    return EscapeControls(field, true);
}

/* One piece of a written line: its statement in the list template, and what
** it writes for a sample message (`text` when it writes the same for every
** message). */
struct Field {
    const char* statement;
    std::string (*render)(const SampleView&);
    const char* text;
    // A field whose value depends on whether the line has a header: the
    // statement reads `variable`, which the rule's ruleset sets from
    // `headed` or from `bare` (see TextRules).
    const char* variable = nullptr;
    const char* headed = nullptr;
    const char* bare = nullptr;
};

const Field kMsg = {"property(name=\"$.qarn_msg\" droplastlf=\"on\")",
                    [](const SampleView& s) { return s.msg; },
                    nullptr};
// A line without a header has the sender as its host and no program: its
// first words are text, not the host and tag the engine took them for.
const Field kHost = {"property(name=\"$.qarn_host\")",
                     [](const SampleView& s) { return AsTaken(s.fields.host); },
                     nullptr,
                     "$.qarn_host",
                     "$hostname",
                     "$fromhost"};
const Field kTime = {"property(name=\"timereported\" dateFormat=\"rfc3339\")",
                     [](const SampleView& s) { return s.fields.time; },
                     nullptr};
const Field kReceived = {
    "property(name=\"timegenerated\" dateFormat=\"rfc3339\" date.inUTC=\"on\")",
    [](const SampleView& s) { return s.fields.received; },
    nullptr};
const Field kSeverity = {"property(name=\"syslogseverity-text\")",
                         [](const SampleView& s) { return s.fields.severity; },
                         nullptr};
const Field kFacility = {"property(name=\"syslogfacility-text\")",
                         [](const SampleView& s) { return s.fields.facility; },
                         nullptr};
const Field kPri = {
    "property(name=\"pri\")", [](const SampleView& s) { return s.fields.pri; }, nullptr};
const Field kApp = {"property(name=\"$.qarn_app\")",
                    [](const SampleView& s) { return AsTaken(s.fields.app); },
                    nullptr,
                    "$.qarn_app",
                    "$app-name",
                    "\"-\""};
const Field kProcid = {"property(name=\"$.qarn_procid\")",
                       [](const SampleView& s) { return AsTaken(s.fields.procid); },
                       nullptr,
                       "$.qarn_procid",
                       "$procid",
                       "\"-\""};
const Field kMsgid = {
    "property(name=\"msgid\")", [](const SampleView& s) { return s.fields.msgid; }, nullptr};
const Field kSd = {
    "property(name=\"structured-data\")", [](const SampleView& s) { return s.fields.sd; }, nullptr};
const Field kFromip = {
    "property(name=\"fromhost-ip\")", [](const SampleView& s) { return s.fields.fromip; }, nullptr};
// Only in the RFC 3164 line: the time in that line's own form; the host
// and the tag (the sender alone for a line without a header); and the
// space between tag and text, unless the text is empty or starts with one.
// The standard lines take the fields that stand together as one variable,
// which costs the engine far less than one each.
const Field kTime3164 = {
    "property(name=\"timereported\")", [](const SampleView& s) { return s.time3164; }, nullptr};
const Field kHostTag = {
    "property(name=\"$.qarn_host_tag\")",
    [](const SampleView& s) { return AsTaken(s.fields.host) + " " + AsTaken(s.tag); },
    nullptr,
    "$.qarn_host_tag",
    "$hostname & \" \" & $syslogtag",
    "$fromhost"};
// Only in the RFC 5424 line: its host, app and process ID.
const Field kHostAppProcid = {"property(name=\"$.qarn_host_app_procid\")",
                              [](const SampleView& s) {
                                  return AsTaken(s.fields.host) + " " + AsTaken(s.fields.app) +
                                         " " + AsTaken(s.fields.procid);
                              },
                              nullptr,
                              "$.qarn_host_app_procid",
                              "$hostname & \" \" & $app-name & \" \" & $procid",
                              "$fromhost & \" - -\""};
const Field kSpaceUnlessMsgHasOne = {
    "property(name=\"$.qarn_msg\" spifno1stsp=\"on\")",
    [](const SampleView& s) { return std::string(s.msg.empty() || s.msg[0] == ' ' ? "" : " "); },
    nullptr};
const Field kSpace = {"constant(value=\" \")", nullptr, " "};
const Field kPriOpen = {"constant(value=\"<\")", nullptr, "<"};
const Field kPriClose5424 = {"constant(value=\">1 \")", nullptr, ">1 "};
const Field kLineEnd = {"constant(value=\"\\n\")", nullptr, "\n"};

/* The placeholders: each name, what it means (for the admin page) and what
** it writes. */
struct Placeholder {
    const char* name;
    const char* meaning;
    const Field* field;  // null: the rule's name, a constant of the rule's own config
};

const Placeholder kPlaceholders[] = {
    {"msg", "the message text", &kMsg},
    {"host", "the sender\xe2\x80\x99s host name", &kHost},
    {"time", "the time the sender stamped on it (RFC 3339)", &kTime},
    {"received", "the time this service received it, in UTC (RFC 3339)", &kReceived},
    {"severity", "its severity (for example warning)", &kSeverity},
    {"facility", "its facility (for example daemon)", &kFacility},
    {"pri", "its priority number: facility \xc3\x97 8 + severity", &kPri},
    {"app", "the sending program", &kApp},
    {"procid", "the sending process\xe2\x80\x99s ID (- when none)", &kProcid},
    {"msgid", "its message type, RFC 5424\xe2\x80\x99s MSGID (- when none)", &kMsgid},
    {"sd", "its RFC 5424 structured data (- when none)", &kSd},
    {"fromip", "the sender\xe2\x80\x99s IP address", &kFromip},
    {"rule", "this rule\xe2\x80\x99s name", nullptr},
};

/* The two standard lines, as the engine's own templates of the same names
** write them, with the message text of our rules. */
const Field* const kRfc3164Line[] = {
    &kTime3164, &kSpace, &kHostTag, &kSpaceUnlessMsgHasOne, &kMsg, &kLineEnd};
const Field* const kRfc5424Line[] = {&kPriOpen,
                                     &kPri,
                                     &kPriClose5424,
                                     &kTime,
                                     &kSpace,
                                     &kHostAppProcid,
                                     &kSpace,
                                     &kMsgid,
                                     &kSpace,
                                     &kSd,
                                     &kSpace,
                                     &kMsg,
                                     &kLineEnd};

struct Preset {
    const char* name;
    const char* meaning;
    const Field* const* fields;
    std::size_t count;
    bool keepsBom;  // the line carries the text's byte-order mark, as its standard has it
};

const Preset kPresets[] = {
    {"RFC3164",
     "the traditional syslog line: time, host, tag and message (also what an empty format "
     "writes)",
     kRfc3164Line,
     std::size(kRfc3164Line),
     false},
    {"RFC5424",
     "the RFC 5424 line: priority, version, time, host, app, process ID, message ID, "
     "structured data and message",
     kRfc5424Line,
     std::size(kRfc5424Line),
     true},
};

/* The preset a whole format names; the empty format is the RFC 3164 line. */
const Preset* PresetOf(const std::string& format) {
    if (format.empty()) return &kPresets[0];
    for (const Preset& p : kPresets)
        if (format == p.name) return &p;
    return nullptr;
}

/* A line as its pieces, in order: fields, and runs of literal text (the
** rule's name for %rule%, and the line end). */
struct Piece {
    const Field* field;   // null: `literal`
    std::string literal;  // never empty
};

/* The placeholder whose `%name%` starts at format[at], or null; `close` is
** where its closing `%` is. */
const Placeholder* PlaceholderAt(const std::string& format, std::size_t at, std::size_t& close) {
    close = format.find('%', at + 1);
    if (close == std::string::npos) return nullptr;
    const std::string name = format.substr(at + 1, close - at - 1);
    for (const Placeholder& p : kPlaceholders)
        if (name == p.name) return &p;
    return nullptr;
}

/* A format that names no preset: literal text, `%%`, and placeholders. */
std::vector<Piece> TemplatePieces(const std::string& format, const std::string& ruleName) {
    std::vector<Piece> pieces;
    std::string literal;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c == '\0') continue;
        if (c != '%') {
            literal += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            literal += '%';
            ++i;
            continue;
        }
        std::size_t close = 0;
        const Placeholder* found = PlaceholderAt(format, i, close);
        if (!found) {
            literal += '%';
            continue;
        }
        if (!found->field) {
            literal += ruleName;
        } else {
            if (!literal.empty()) pieces.push_back({nullptr, literal});
            literal.clear();
            pieces.push_back({found->field, {}});
        }
        i = close;
    }
    literal += '\n';
    pieces.push_back({nullptr, literal});
    return pieces;
}

std::vector<Piece> PiecesOf(const std::string& format, const std::string& ruleName) {
    const Preset* preset = PresetOf(format);
    if (!preset) return TemplatePieces(format, ruleName);
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < preset->count; ++i) pieces.push_back({preset->fields[i], {}});
    return pieces;
}

/* The value of a constant(value="...") that renders as `text`. */
std::string EscapeConstant(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void AddConstant(std::string& body, const std::string& text) {
    if (text.empty()) return;
    body += "  constant(value=\"" + EscapeConstant(text) + "\")\n";
}

/* A config string parameter; the caller has checked the text is safe. */
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

/* The rules that make `$.qarn_msg` from the received text (see the file's
** comment), each as the statement of the config and as the same rule on a
** sample's text. The statements test the engine's own properties, which
** cost far less than the variable, so that a message none of the rare rules
** touch is copied once. */
struct TextRule {
    std::string statement;
    void (*onSample)(std::string& text, const QARNCustomizedRuleSample& sample);
};

const char kBom[] = "\xef\xbb\xbf";

// What makes a line one with a header: after its PRI (or at its start, the
// engine taking a line without one as if it had one), a time stamp of
// either standard form, "Mmm dd hh:mm:ss" (the day padded or not, a year
// before the time allowed) or RFC 3339's; or, without one, a tag plainly
// there: "app:" or "app[pid]:" first, or "host app[pid]:" (two words and a
// colon, "disk full: 90%", are text). A tag is not all digits (a device's
// sequence number). Bracket expressions stand for the brackets, so that no
// backslash has to survive the config's string rules.
const char kStamped[] =
    "^(<[0-9]{1,3}>)?((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9]?[0-9] "
    "([0-9]{4} )?[0-9][0-9]:[0-9][0-9]:[0-9][0-9]"
    "|[0-9]{4}-[0-9][0-9]-[0-9][0-9][Tt][0-9][0-9]:[0-9][0-9]:[0-9][0-9])";
const char kTagged[] =
    "^(<[0-9]{1,3}>)?([-.0-9A-Za-z]+ [^] :<>[]*[^] :<>[0-9][^] :<>[]*[[][^] ]*[]]"
    "|[^] :<>[]*[^] :<>[0-9][^] :<>[]*([[][^] ]*[]])?): ";

/* The fields that read a variable, of every line the rule writes, once
** each. */
std::vector<const Field*> VariableFields(const std::vector<const Field*>& fields) {
    std::vector<const Field*> out;
    for (const Field* f : fields)
        if (f->variable && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    return out;
}

std::string SetEach(const std::vector<const Field*>& fields, bool headed) {
    std::string s;
    for (const Field* f : fields)
        s += std::string("    set ") + f->variable + " = " + (headed ? f->headed : f->bare) + ";\n";
    return s;
}

/* `fields`: the fields of the rule's lines that read a variable, which
** the rules set (a sample has no such rule: it has a header and its
** fields). */
std::vector<TextRule> TextRules(bool keepBom, const std::vector<const Field*>& fields = {}) {
    const std::string limit = std::to_string(kMaxRecord);
    std::vector<TextRule> rules;
    // A line without a header is text from its PRI on: its first words are
    // neither host nor tag, and its host is the sender.
    rules.push_back({std::string("  if $protocol-version == \"1\" or re_match($rawmsg, \"") +
                         kStamped + "\") or re_match($rawmsg, \"" + kTagged + "\") then {\n" +
                         SetEach(fields, true) +
                         "    if $protocol-version != \"1\" and substring($msg, 0, 1) == \" \" "
                         "then {\n"
                         "      set $.qarn_msg = substring($msg, 1, " +
                         limit +
                         ");\n"
                         "    } else {\n"
                         "      set $.qarn_msg = $msg;\n"
                         "    }\n"
                         "  } else {\n"
                         "    set $.qarn_msg = re_extract($rawmsg, \"^<[0-9]{1,3}>(.*)\", 0, 1,"
                         " $rawmsg);\n" +
                         SetEach(fields, false) + "  }\n",
                     [](std::string& text, const QARNCustomizedRuleSample& sample) {
                         if (!sample.rfc5424 && !text.empty() && text[0] == ' ') text.erase(0, 1);
                     }});
    // A sample is never longer than a record.
    rules.push_back({"  if strlen($rawmsg) > " + limit +
                         " then {\n"
                         "    set $.qarn_msg = substring($.qarn_msg, 0, strlen($.qarn_msg) - 1);\n"
                         "    action(type=\"omfile\" name=\"qarn_cut\" file=\"/dev/null\""
                         " template=\"qarn_none\")\n"
                         "  }\n",
                     nullptr});
    if (!keepBom)
        rules.push_back(
            {"  if $rawmsg contains \"\\357\\273\\277\" and"
             " substring($.qarn_msg, 0, 3) == \"\\357\\273\\277\" then"
             " set $.qarn_msg = substring($.qarn_msg, 3, " +
                 limit + ");\n",
             [](std::string& text, const QARNCustomizedRuleSample&) {
                 if (text.compare(0, 3, kBom) == 0) text.erase(0, 3);
             }});
    // DEL, which the engine does not escape on reception, in the text and in
    // every field taken from the message.
    std::string del =
        "  if $rawmsg contains \"\\177\" then {\n"
        "    set $.qarn_msg = replace($.qarn_msg, \"\\177\", \"#177\");\n";
    for (const Field* f : fields)
        del += std::string("    set ") + f->variable + " = replace(" + f->variable +
               ", \"\\177\", \"#177\");\n";
    rules.push_back({del + "  }\n", [](std::string& text, const QARNCustomizedRuleSample&) {
                         for (std::size_t at = text.find('\x7f'); at != std::string::npos;
                              at = text.find('\x7f', at))
                             text.replace(at, 1, "#177");
                     }});
    return rules;
}

std::string MessageRules(bool keepBom, const std::vector<const Field*>& fields) {
    std::string s;
    for (const TextRule& rule : TextRules(keepBom, VariableFields(fields))) s += rule.statement;
    return s;
}

bool KeepsBom(const std::string& format) {
    const Preset* preset = PresetOf(format);
    return preset && preset->keepsBom;
}

/* A sample's text as the template sees it: as the engine takes it in (one
** line feed that ends the message dropped, every other control character
** written as `#` and three octal digits), then through the text rules. */
std::string SampleText(const QARNCustomizedRuleSample& sample, bool keepBom) {
    std::string text = sample.msg;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string taken = EscapeControls(text, false);
    for (const TextRule& rule : TextRules(keepBom))
        if (rule.onSample) rule.onSample(taken, sample);
    return taken;
}

/* Whether `time` is RFC 3339 text ("2026-12-23T20:30:00.412+01:00"); if so
** `out` is the RFC 3164 line's form of it ("Dec 23 20:30:00", the day
** padded with a space), the same clock time. */
bool Rfc3164Time(const std::string& time, std::string& out) {
    static const char* const kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const std::regex kRfc3339(
        R"(\d{4}-(\d\d)-(\d\d)[Tt](\d\d:\d\d:\d\d)(\.\d+)?([Zz]|[-+]\d\d:\d\d))");
    std::smatch m;
    if (!std::regex_match(time, m, kRfc3339)) return false;
    const int month = std::stoi(m[1]), day = std::stoi(m[2]);
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %s", kMonths[month - 1], day, m.str(3).c_str());
    out = buf;
    return true;
}

/* The engine's tag: as an RFC 3164 sender writes it, and as the engine
** makes one for an RFC 5424 message (no colon). */
std::string TagOf(const QARNCustomizedRuleSample& sample) {
    std::string tag = sample.app;
    if (sample.procid != "-") tag += "[" + sample.procid + "]";
    if (!sample.rfc5424) tag += ":";
    return tag;
}

}  // namespace

bool ConfigSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    return true;
}

namespace {

/* The engine's output buffer: what it writes at once. */
constexpr int64_t kWriteBuffer = 4096;

/* The setting `name` of `settings`, `fallback` when it has none of that kind. */
template <typename T>
T SettingOf(const QARNSettingValues& settings, const char* name, T fallback) {
    auto it = settings.find(name);
    const T* v = it == settings.end() ? nullptr : std::get_if<T>(&it->second);
    return v ? *v : fallback;
}

}  // namespace

int64_t MaxFileBytes(const QARNSettingValues& settings) {
    return SettingOf<int64_t>(settings, "max_file_bytes", 16777216);
}

int64_t KeepFiles(const QARNSettingValues& settings) {
    return SettingOf<int64_t>(settings, "keep_files", 4);
}

int64_t RotationLimit(int64_t maxFileBytes) {
    return maxFileBytes > 2 * kWriteBuffer ? maxFileBytes - kWriteBuffer : maxFileBytes / 2;
}

bool SettingMeets(const std::string& field, const QARNSettingValue& value) {
    if (field != kForwardTo) return PolicyValueMeets(field, value);
    const std::string* text = std::get_if<std::string>(&value);
    qarn_forward::Endpoint target;
    return text && (text->empty() || qarn_forward::ParseForwardTo(*text, target));
}

std::string TemplateFor(const std::string& format, const std::string& ruleName) {
    std::string body;
    for (const Piece& piece : PiecesOf(format, ruleName)) {
        if (piece.field)
            body += std::string("  ") + piece.field->statement + "\n";
        else
            AddConstant(body, piece.literal);
    }
    return body;
}

std::vector<QARNCustomizedRuleTerm> PlaceholderTerms() {
    std::vector<QARNCustomizedRuleTerm> terms;
    for (const Placeholder& p : kPlaceholders) terms.push_back({p.name, p.meaning});
    return terms;
}

std::vector<QARNCustomizedRuleTerm> PresetTerms() {
    std::vector<QARNCustomizedRuleTerm> terms;
    for (const Preset& p : kPresets) terms.push_back({p.name, p.meaning});
    return terms;
}

bool RenderSample(const std::string& format, const std::string& ruleName,
                  const QARNCustomizedRuleSample& sample, std::string& text) {
    SampleView view{sample, SampleText(sample, KeepsBom(format)), {}, TagOf(sample)};
    if (!Rfc3164Time(sample.time, view.time3164)) return false;
    text.clear();
    for (const Piece& piece : PiecesOf(format, ruleName)) {
        if (!piece.field)
            text += piece.literal;
        else if (piece.field->render)
            text += piece.field->render(view);
        else
            text += piece.field->text;
    }
    return true;
}

namespace {

/* The input's module: imudp, or imtcp with its driver, its client
** certificate checks and its session limit. */
std::string InputModule(const EngineConfigInput& in, const Policy& policy) {
    const bool clientCerts = in.ssl && policy.clientCerts;
    std::string c;
    // The tcp listener keeps to its session limit only on the driver's
    // own session table, which the plain driver's event loop leaves empty:
    // plain tcp too goes through the TLS driver, in its plain mode.
    const std::string sessions = " maxSessions=\"" + std::to_string(policy.maxSessions) + "\"";
    if (in.protocol == "udp") {
        c += "module(load=\"imudp\")\n";
    } else if (clientCerts) {
        // Client certificates: the OpenSSL driver of this engine checks a
        // client's name or fingerprint only when the handshake ends in its
        // first read, so rules that require certificates use the GnuTLS
        // driver, which checks them always. A certificate that chains to
        // the CA; with permitted peers, one of those names, or one of those
        // certificates by fingerprint.
        const char* mode = policy.permittedPeers.empty()  ? "x509/certvalid"
                           : PeersAreFingerprints(policy) ? "x509/fingerprint"
                                                          : "x509/name";
        c += "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\""
             " streamDriver.authMode=\"" +
             std::string(mode) +
             "\" gnutlsPriorityString=\"NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2\"" + sessions +
             ")\n";
    } else if (in.ssl) {
        // The driver takes OpenSSL configuration commands: no TLS below 1.2.
        c += "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
             " streamDriver.authMode=\"anon\" gnutlsPriorityString=\"MinProtocol=TLSv1.2\"" +
             sessions + ")\n";
    } else {
        c += "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"0\"" + sessions +
             ")\n";
    }
    return c;
}

/* The fields of every line the rule writes: its format's, and the
** forwarded line's when it forwards. */
std::vector<const Field*> LineFields(const std::string& format, bool forwards) {
    std::vector<const Field*> fields;
    for (const Piece& piece : PiecesOf(format, ""))
        if (piece.field) fields.push_back(piece.field);
    if (forwards) fields.insert(fields.end(), std::begin(kRfc5424Line), std::end(kRfc5424Line));
    return fields;
}

/* The RFC 5424 line a forwarded message is sent as, one a line of the
** forwarding spool. */
std::string ForwardTemplate() {
    std::string body;
    for (const Field* f : kRfc5424Line) body += std::string("  ") + f->statement + "\n";
    return "template(name=\"qarn_fwd_line\" type=\"list\") {\n" + body + "}\n";
}

// The spool's files: the queue's size in eight or so, so that dropping the
// oldest keeps the spool close to it.
long long SpoolFileBytes(long long queueBytes) {
    return std::min<long long>(std::max<long long>(queueBytes / 8, 64 << 10), 8 << 20);
}

/* The forwarding of a rule whose forward_to is `target`: the rule's
** ruleset writes each message as it arrives (not waiting for the rule's
** file) into a spool in the engine's folder (forward/spool, moved aside by
** the forwarder at its size), and the forwarder, a child of the engine's
** own, sends it from there. The spool's output does not retry: when it
** cannot be written its messages are counted as dropped and the rule's
** file goes on. */
std::string ForwardSpoolAction(const EngineConfigInput& in, long long queueBytes) {
    const std::string spool = in.ruleDir + "/forward/spool";
    return "  action(type=\"omfile\" name=\"qarn_spool\" file=" + Quoted(spool) +
           " template=\"qarn_fwd_line\" fileCreateMode=\"0600\" dirCreateMode=\"0700\" "
           "ioBufferSize=\"65536\""
           " rotation.sizeLimit=\"" +
           std::to_string(SpoolFileBytes(queueBytes)) +
           "\" rotation.sizeLimitCommand=" + Quoted(in.forwarder + " " + spool) +
           " action.resumeInterval=\"1\" action.reportSuspension=\"off\")\n";
}

/* The forwarder's start: the engine runs it when it starts, writes it its
** settings, and writes them again with every round of counters, which
** starts it again should it have ended; its input's end (the engine gone)
** ends it. */
std::string ForwarderStart(const EngineConfigInput& in, const qarn_forward::Endpoint& target,
                           long long queueBytes) {
    qarn_forward::Settings forwarder;
    forwarder.engineDir = in.ruleDir;
    forwarder.target = target;
    forwarder.queueBytes = static_cast<unsigned long long>(queueBytes);
    forwarder.caFile = in.tlsCa;
    forwarder.stallSeconds = in.forwardStallSeconds;
    std::string settings;
    for (const std::string& line : qarn_forward::SettingsLines(forwarder)) settings += line + "\\n";
    return "module(load=\"omprog\")\n"
           "template(name=\"qarn_fwd_settings\" type=\"list\") { constant(value=\"" +
           settings +
           "\") }\n"
           "ruleset(name=\"qarn_fwd_start\") {\n"
           "  action(type=\"omprog\" name=\"qarn_fwd\" binary=" +
           Quoted(in.forwarder) +
           " template=\"qarn_fwd_settings\" output=" + Quoted(in.ruleDir + "/forward.log") +
           " closeTimeout=\"1000\" killUnresponsive=\"on\""
           " action.reportSuspension=\"off\")\n}\n";
}

}  // namespace

/* The message file's rotation: at its size limit the engine closes the
** file and runs the rotator on it, then writes on into a new one. The
** engine passes the command's text after the program's name as one
** argument and adds nothing to it, so that argument says it all: "KEEP
** BUDGET RESERVE FILE". */
static std::string Rotation(const EngineConfigInput& in) {
    if (in.rotator.empty()) return "";
    const int64_t maxBytes = in.fileLimit > 0 ? in.fileLimit : MaxFileBytes(in.settings);
    std::string command = in.rotator + " " + std::to_string(KeepFiles(in.settings)) + " " +
                          std::to_string(in.shareBudget) + " " +
                          std::to_string(qarn_reserve::ReserveBytes(maxBytes)) + " " +
                          in.messageFile;
    return " rotation.sizeLimit=\"" + std::to_string(RotationLimit(maxBytes)) +
           "\" rotation.sizeLimitCommand=" + Quoted(command);
}

// The parsers a rule's messages go through: RFC 5424, else RFC 3164 with a
// year after the time stamp read as one.
const char kParsers[] = "[\"rsyslog.rfc5424\", \"qarn_3164\"]";

// Kept whole: the config file in the order the engine reads it.
// NOLINTNEXTLINE(readability-function-size)
std::string EngineConfig(const EngineConfigInput& in) {
    const std::string dir = in.ruleDir;
    std::string c;
    c +=
        "# Generated by the rule library for rule " + in.ruleName + "; rewritten on every start.\n";
    c += "global(workDirectory=" + Quoted(dir + "/work") +
         " processInternalMessages=\"on\" maxMessageSize=\"" + std::to_string(kMaxRecord + 1) +
         "\"";
    // Each connection refused for the session limit is counted from the
    // engine's own messages, which must not be thinned out.
    c += " internalmsg.ratelimit.interval=\"1\" internalmsg.ratelimit.burst=\"1000\"";
    if (!in.dropUser.empty())
        c += " privDrop.user.name=" + Quoted(in.dropUser) +
             " privDrop.group.name=" + Quoted(in.dropGroup);
    const Policy policy = PolicyOf(in.settings);
    const bool clientCerts = in.ssl && policy.clientCerts;
    // The CA verifies clients; without client certificates it is never
    // used, and the server's own certificate stands in for it.
    if (in.ssl)
        c += " defaultNetstreamDriverCAFile=" + Quoted(clientCerts ? in.tlsCa : in.tlsCert) +
             " defaultNetstreamDriverCertFile=" + Quoted(in.tlsCert) +
             " defaultNetstreamDriverKeyFile=" + Quoted(in.tlsKey);
    c += ")\n";

    // Counters once a second into a ruleset of their own, which keeps only
    // this rule's lines (its input, output, cut counter and queue) and hands
    // the file to a trimmer when it grows, so that it stays small however
    // long the engine runs.
    c += "module(load=\"impstats\" interval=\"1\" format=\"json\" log.syslog=\"on\""
         " resetCounters=\"off\" ruleset=\"qarn_stats\")\n";
    c += InputModule(in, policy);
    c += PolicyDeclarations(policy, in.sendersTable);
    c += "template(name=\"qarn_line\" type=\"list\") {\n" + TemplateFor(in.format, in.ruleName) +
         "}\n";
    // Forwarding, when the rule has a target (stored ones were checked; one
    // that does not parse forwards nothing rather than write it out).
    qarn_forward::Endpoint target;
    const bool forwards =
        qarn_forward::ParseForwardTo(SettingOf<std::string>(in.settings, kForwardTo, ""), target);
    const long long queueBytes =
        SettingOf<int64_t>(in.settings, kForwardQueueBytes, int64_t{64} << 20);
    if (forwards) c += ForwardTemplate() + ForwarderStart(in, target, queueBytes);
    c += "template(name=\"qarn_stat\" type=\"list\") {\n"
         "  property(name=\"msg\")\n  constant(value=\"\\n\")\n}\n";
    c += "template(name=\"qarn_none\" type=\"string\" string=\"\")\n";

    c += "ruleset(name=\"qarn_stats\") {\n";
    if (forwards) c += "  if ($msg contains \"\\\"qarn_out\\\"\") then call qarn_fwd_start\n";
    c += "  if ($msg contains \"\\\"qarn_\") then {\n"
         "    action(type=\"omfile\" file=" +
         Quoted(dir + "/stats.json") +
         " template=\"qarn_stat\" rotation.sizeLimit=\"65536\""
         " rotation.sizeLimitCommand=" +
         Quoted(in.statsTrimmer + " " + dir + "/stats.json") + ")\n  }\n}\n";

    // RFC 3164 lines may carry a year after the time stamp.
    c += "parser(name=\"qarn_3164\" type=\"pmrfc3164\" detect.YearAfterTimestamp=\"on\")\n";
    // The rule's rulesets run as messages arrive, on the engine's main queue
    // (one worker, so that the rate's count is kept in order): the policy
    // (qarn_accept), then the text rules and the forwarding spool
    // (qarn_write, called without a copy). Only the message file's
    // writes wait, in the output's own queue: a refused message never takes
    // room there, and what waits has been counted against the rate once,
    // when it came. While the file cannot be written the output retries
    // without end (quietly: the queue's counters show it) and the messages
    // wait, in memory and then in the work folder. A stop keeps them there
    // for the next start; it must end well within the 2 s the library gives
    // an engine before SIGKILL, and the batch being retried at that moment
    // (at most dequeueBatchSize messages) is the engine's to lose.
    c += "main_queue(queue.workerThreads=\"1\" queue.size=\"10000\")\n";
    c += "ruleset(name=\"qarn_write\") {\n" +
         MessageRules(KeepsBom(in.format), LineFields(in.format, forwards)) +
         "  action(type=\"omfile\" name=\"qarn_out\" file=" + Quoted(in.messageFile) +
         " template=\"qarn_line\" fileCreateMode=\"0640\"" + Rotation(in) +
         " queue.type=\"LinkedList\" queue.filename=\"qarn_out\""
         " queue.size=\"100000\" queue.dequeueBatchSize=\"32\" queue.maxDiskSpace=\"512m\""
         " queue.saveOnShutdown=\"on\" queue.timeoutShutdown=\"200\""
         " queue.timeoutActionCompletion=\"200\""
         " action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\""
         " action.reportSuspension=\"off\" action.reportSuspensionContinuation=\"off\")\n";
    if (forwards) c += ForwardSpoolAction(in, queueBytes);
    c += "}\n";
    // Messages are parsed for the ruleset their input names.
    c += "ruleset(name=\"qarn_accept\" parser=" + std::string(kParsers) + ") {\n" +
         PolicyFilter(policy) + "  call qarn_write\n}\n";
    // What an engine of the earlier layout left waiting on disk: its rule's
    // queue (work/qarn_rule) held messages taken in before its ruleset ran,
    // each naming that ruleset. They are written once the engine starts,
    // their senders checked, the rate not counted again (they arrived long
    // ago). Without such files this queue never holds anything.
    Policy sendersOnly = policy;
    sendersOnly.rateLimit = 0;
    c += "ruleset(name=\"qarn_rule\" parser=" + std::string(kParsers) +
         " queue.type=\"LinkedList\" queue.filename=\"qarn_rule\""
         " queue.size=\"1000\" queue.maxDiskSpace=\"512m\" queue.saveOnShutdown=\"on\""
         " queue.timeoutShutdown=\"200\" queue.timeoutActionCompletion=\"200\") {\n" +
         PolicyFilter(sendersOnly, "qarn_refused_before") + "  call qarn_write\n}\n";

    c += "input(type=\"" + std::string(in.protocol == "udp" ? "imudp" : "imtcp") +
         "\" name=\"qarn_in\" port=\"" + std::to_string(in.port) + "\" ruleset=\"qarn_accept\"";
    // Over tcp a frame ends at a newline or a NUL, or after its octet count
    // (a count up to the engine's largest keeps that framing); what is past
    // the size limit is dropped up to the frame's end.
    if (in.protocol != "udp")
        c += " addtlFrameDelimiter=\"0\" discardTruncatedMsg=\"on\" maxFrameSize=\"200000000\"";
    if (clientCerts) c += PeersParameter(policy);
    c += ")\n";
    // The engine's own messages (outside every ruleset of an input); its
    // start starts the forwarder.
    if (forwards)
        c += "if ($programname == \"rsyslogd\" and $msg contains \"] start\") then call "
             "qarn_fwd_start\n";
    if (in.protocol != "udp") c += SessionRefusals();
    c += "action(type=\"omfile\" file=" + Quoted(dir + "/engine.log") + ")\n";
    return c;
}

}  // namespace qarn_engine

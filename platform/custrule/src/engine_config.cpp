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
** - Write failures: the rule's messages wait in a queue of their own
**   (spilling to the rule's work folder when it grows, kept there over a
**   restart) while the message file cannot be written, and the output
**   retries without end.
*/
#include "engine_config.h"

#include <cstdio>
#include <cstring>

namespace qarn_engine {

namespace {

/* Placeholder name -> the statement that renders it. */
struct Placeholder {
    const char* name;
    const char* statement;
};

const char kMsgStatement[] = "property(name=\"$.qarn_msg\" droplastlf=\"on\")";

const Placeholder kPlaceholders[] = {
    {"msg", kMsgStatement},
    {"host", "property(name=\"hostname\")"},
    {"time", "property(name=\"timereported\" dateFormat=\"rfc3339\")"},
    {"received", "property(name=\"timegenerated\" dateFormat=\"rfc3339\" date.inUTC=\"on\")"},
    {"severity", "property(name=\"syslogseverity-text\")"},
    {"facility", "property(name=\"syslogfacility-text\")"},
    {"pri", "property(name=\"pri\")"},
    {"app", "property(name=\"app-name\")"},
    {"procid", "property(name=\"procid\")"},
    {"msgid", "property(name=\"msgid\")"},
    {"sd", "property(name=\"structured-data\")"},
    {"fromip", "property(name=\"fromhost-ip\")"},
    // %rule% is the rule's name, a constant of the rule's own config.
    {"rule", nullptr},
};

/* The two standard lines, as the engine's own templates of the same names
** write them, with the message text of our rules. */
const char kRfc3164Template[] =
    "  property(name=\"timereported\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"hostname\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"syslogtag\")\n"
    "  property(name=\"$.qarn_msg\" spifno1stsp=\"on\")\n"
    "  property(name=\"$.qarn_msg\" droplastlf=\"on\")\n"
    "  constant(value=\"\\n\")\n";
const char kRfc5424Template[] =
    "  constant(value=\"<\")\n"
    "  property(name=\"pri\")\n"
    "  constant(value=\">1 \")\n"
    "  property(name=\"timereported\" dateFormat=\"rfc3339\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"hostname\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"app-name\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"procid\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"msgid\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"structured-data\")\n"
    "  constant(value=\" \")\n"
    "  property(name=\"$.qarn_msg\" droplastlf=\"on\")\n"
    "  constant(value=\"\\n\")\n";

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

bool IsRfc5424Preset(const std::string& format) {
    return format == "RFC5424";
}

/* The statements that make `$.qarn_msg` from the received message (see the
** file's comment). They test the engine's own properties, which cost far
** less than the variable, so that a message none of the rare rules touch
** is copied once. */
std::string MessageRules(bool keepBom) {
    const std::string limit = std::to_string(kMaxRecord);
    std::string s =
        "  if $protocol-version != \"1\" and substring($msg, 0, 1) == \" \" then {\n"
        "    set $.qarn_msg = substring($msg, 1, " +
        limit +
        ");\n"
        "  } else {\n"
        "    set $.qarn_msg = $msg;\n"
        "  }\n"
        "  if strlen($rawmsg) > " +
        limit +
        " then {\n"
        "    set $.qarn_msg = substring($.qarn_msg, 0, strlen($.qarn_msg) - 1);\n"
        "    action(type=\"omfile\" name=\"qarn_cut\" file=\"/dev/null\" template=\"qarn_none\")\n"
        "  }\n";
    if (!keepBom)
        s += "  if $msg contains \"\\357\\273\\277\" and"
             " substring($.qarn_msg, 0, 3) == \"\\357\\273\\277\" then"
             " set $.qarn_msg = substring($.qarn_msg, 3, " +
             limit + ");\n";
    s += "  if $msg contains \"\\177\" then"
         " set $.qarn_msg = replace($.qarn_msg, \"\\177\", \"#177\");\n";
    return s;
}

}  // namespace

bool ConfigSafePath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
    return true;
}

std::string TemplateFor(const std::string& format, const std::string& ruleName) {
    if (format.empty() || format == "RFC3164") return kRfc3164Template;
    if (IsRfc5424Preset(format)) return kRfc5424Template;

    std::string body, literal;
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
        const Placeholder* found = nullptr;
        std::size_t close = format.find('%', i + 1);
        if (close != std::string::npos) {
            std::string name = format.substr(i + 1, close - i - 1);
            for (const Placeholder& p : kPlaceholders)
                if (name == p.name) found = &p;
        }
        if (!found) {
            literal += '%';
            continue;
        }
        if (!found->statement) {
            literal += ruleName;
        } else {
            AddConstant(body, literal);
            literal.clear();
            body += std::string("  ") + found->statement + "\n";
        }
        i = close;
    }
    literal += '\n';
    AddConstant(body, literal);
    return body;
}

std::string EngineConfig(const EngineConfigInput& in) {
    const std::string dir = in.ruleDir;
    std::string c;
    c +=
        "# Generated by the rule library for rule " + in.ruleName + "; rewritten on every start.\n";
    c += "global(workDirectory=" + Quoted(dir + "/work") +
         " processInternalMessages=\"on\" maxMessageSize=\"" + std::to_string(kMaxRecord + 1) +
         "\"";
    if (!in.dropUser.empty())
        c += " privDrop.user.name=" + Quoted(in.dropUser) +
             " privDrop.group.name=" + Quoted(in.dropGroup);
    if (in.ssl)
        c += " defaultNetstreamDriverCAFile=" + Quoted(in.tlsCert) +
             " defaultNetstreamDriverCertFile=" + Quoted(in.tlsCert) +
             " defaultNetstreamDriverKeyFile=" + Quoted(in.tlsKey);
    c += ")\n";

    // Counters once a second into a ruleset of their own, which keeps only
    // this rule's lines (its input, output, cut counter and queue) and hands
    // the file to a trimmer when it grows, so that it stays small however
    // long the engine runs.
    c += "module(load=\"impstats\" interval=\"1\" format=\"json\" log.syslog=\"on\""
         " resetCounters=\"off\" ruleset=\"qarn_stats\")\n";
    if (in.protocol == "udp") {
        c += "module(load=\"imudp\")\n";
    } else if (in.ssl) {
        // The driver takes OpenSSL configuration commands: no TLS below 1.2.
        c += "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\""
             " streamDriver.authMode=\"anon\" gnutlsPriorityString=\"MinProtocol=TLSv1.2\")\n";
    } else {
        c += "module(load=\"imtcp\")\n";
    }

    c += "template(name=\"qarn_line\" type=\"list\") {\n" + TemplateFor(in.format, in.ruleName) +
         "}\n";
    c += "template(name=\"qarn_stat\" type=\"list\") {\n"
         "  property(name=\"msg\")\n  constant(value=\"\\n\")\n}\n";
    c += "template(name=\"qarn_none\" type=\"string\" string=\"\")\n";

    c += "ruleset(name=\"qarn_stats\") {\n"
         "  if ($msg contains \"\\\"qarn_\") then {\n"
         "    action(type=\"omfile\" file=" +
         Quoted(dir + "/stats.json") +
         " template=\"qarn_stat\" rotation.sizeLimit=\"65536\""
         " rotation.sizeLimitCommand=" +
         Quoted(in.statsTrimmer + " " + dir + "/stats.json") + ")\n  }\n}\n";

    // The rule's own queue, in front of its only output. While the file
    // cannot be written the output retries without end (quietly: the queue's
    // counters show it) and the messages wait, in memory and then in the
    // work folder. A stop keeps them there for the next start; it must end
    // well within the 2 s the library gives an engine before SIGKILL, and
    // the batch being retried at that moment (at most dequeueBatchSize
    // messages) is the engine's to lose.
    c += "ruleset(name=\"qarn_rule\" queue.type=\"LinkedList\" queue.filename=\"qarn_rule\""
         " queue.size=\"100000\" queue.dequeueBatchSize=\"32\" queue.maxDiskSpace=\"512m\""
         " queue.saveOnShutdown=\"on\" queue.timeoutShutdown=\"200\""
         " queue.timeoutActionCompletion=\"200\") {\n" +
         MessageRules(IsRfc5424Preset(in.format)) +
         "  action(type=\"omfile\" name=\"qarn_out\" file=" + Quoted(in.messageFile) +
         " template=\"qarn_line\" fileCreateMode=\"0640\""
         " action.resumeRetryCount=\"-1\" action.resumeInterval=\"1\""
         " action.reportSuspension=\"off\" action.reportSuspensionContinuation=\"off\")\n}\n";

    c += "input(type=\"" + std::string(in.protocol == "udp" ? "imudp" : "imtcp") +
         "\" name=\"qarn_in\" port=\"" + std::to_string(in.port) + "\" ruleset=\"qarn_rule\"";
    // Over tcp a frame ends at a newline or a NUL, or after its octet count
    // (a count up to the engine's largest keeps that framing); what is past
    // the size limit is dropped up to the frame's end.
    if (in.protocol != "udp")
        c += " addtlFrameDelimiter=\"0\" discardTruncatedMsg=\"on\" maxFrameSize=\"200000000\"";
    c += ")\n";
    // The engine's own messages (outside every ruleset of an input).
    c += "action(type=\"omfile\" file=" + Quoted(dir + "/engine.log") + ")\n";
    return c;
}

}  // namespace qarn_engine

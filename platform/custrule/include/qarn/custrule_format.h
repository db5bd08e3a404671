// Platform-only: what the rule library accepts in a rule and what its format
// language means, and the line a format makes of a sample message. Both come
// from the definitions the library writes the engines' configs from, so that
// the admin page (through the runtime view) never keeps copies of its own.
// Every function returns a negative value on failure and never throws.
#ifndef QARN_CUSTRULE_FORMAT_H
#define QARN_CUSTRULE_FORMAT_H

#include <string>
#include <vector>

// A word of the format language and what it means, in one line.
struct QARNCustomizedRuleTerm {
    std::string name;     // a placeholder without its % signs ("msg"), or a preset ("RFC5424")
    std::string meaning;  // "the message text"
};

// What a rule may hold.
struct QARNCustomizedRuleDescription {
    // A name is nameMinLength to nameMaxLength of nameCharacters; namePattern
    // is a regular expression (ECMAScript and POSIX extended alike) that a
    // whole name matches exactly then.
    std::string namePattern;
    std::string nameCharacters;  // in words: "A-Z a-z 0-9 _ -"
    int nameMinLength = 0;
    int nameMaxLength = 0;
    std::vector<std::string> protocols;  // "tcp", "udp"
    int portMin = 0;
    int portMax = 0;
    int formatMaxBytes = 0;  // in UTF-8 bytes
    // `%name%` is replaced, `%%` writes one `%`, anything else is literal.
    std::vector<QARNCustomizedRuleTerm> placeholders;
    // Whole formats that name a standard line.
    std::vector<QARNCustomizedRuleTerm> presets;
    // The most the rules' message files may hold together in the share
    // (QARNEngineSettings.shareBudget, as configured); 0: no budget.
    unsigned long long shareBudget = 0;
};

// Fills `description` (replacing what it held).
int QARNCustomizedRuleDescribe(QARNCustomizedRuleDescription& description);

// The fields of one received message, as the engine holds them.
struct QARNCustomizedRuleSample {
    // The form it came in. RFC 3164: "<PRI>Mmm dd hh:mm:ss HOST TAG:MSG",
    // its tag "APP[PROCID]:" ("APP:" when procid is "-"), msgid and sd "-".
    // RFC 5424: "<PRI>1 TIME HOST APP PROCID MSGID SD MSG".
    bool rfc5424 = true;
    // The text as it arrived: for RFC 3164 all that follows the tag's colon
    // (the space after it included), for RFC 5424 all that follows the
    // structured data and its space (a byte-order mark included). Control
    // characters as sent: the preview escapes them as the engine does.
    std::string msg;
    std::string host;
    std::string time;      // as the engine writes it in RFC 3339: "2026-12-23T20:30:00+01:00"
    std::string received;  // as the engine writes it, in UTC: "2026-12-23T19:30:00.412093+00:00"
    std::string severity;  // as a word: "warning"
    std::string facility;  // as a word: "daemon"
    std::string pri;       // facility * 8 + severity, in decimal: "28"
    std::string app;
    std::string procid;  // "-" when none
    std::string msgid;   // "-" when none
    std::string sd;      // "-" when none
    std::string fromip;
};

// Sets `line` to what a rule named `ruleName` with `format` writes for
// `sample`: the text of one message, without the line end that follows it.
// Negative when sample.time is not RFC 3339 text.
int QARNCustomizedRuleFormatPreview(const std::string& format, const std::string& ruleName,
                                    const QARNCustomizedRuleSample& sample, std::string& line);

#endif

// Writes a rule's engine config. A user's format never reaches the engine
// as engine syntax: it is parsed in our own small template language and
// carried as a list template of properties and escaped constants.
#ifndef QARN_CUSTRULE_ENGINE_CONFIG_H
#define QARN_CUSTRULE_ENGINE_CONFIG_H

#include <string>
#include <vector>

#include "forward_contract.h"
#include "program_limits.h"
#include "qarn/custrule_format.h"
#include "qarn/custrule_settings.h"

namespace qarn_engine {

struct EngineConfigInput {
    std::string ruleName;
    std::string format;
    std::string protocol;  // "tcp" or "udp"
    int port = 0;
    bool ssl = false;
    std::string messageFile;   // <share>/<name>.log
    std::string ruleDir;       // the rule's runtime folder: work, stats, log
    std::string statsTrimmer;  // program the engine runs to keep stats short
    std::string tlsCert, tlsKey;
    std::string tlsCa;                // client certificates' and a tls:// collector's CA; "": none
    std::string sendersTable;         // the allowed senders' lookup table, in the rule's folder
    std::string dropUser, dropGroup;  // empty: no privilege drop
    // The program the engine runs when the message file reaches its size
    // (qarn-rotate), and the share's budget it enforces (0: none).
    std::string rotator;
    // The forwarding program (qarn-forward) the engine runs as a child of
    // its own for a rule with a collector, and to rotate its spool.
    std::string forwarder;
    int forwardStallSeconds = 0;  // 0: the forwarder's own
    unsigned long long shareBudget = 0;
    // The size the message file rotates at (file_room.h); 0: the settings'
    // max_file_bytes.
    int64_t fileLimit = 0;
    // The rule's settings beyond its record, every field of the table (the
    // rules layer reads them from the store); what the config makes of each
    // is the config's to say.
    QARNSettingValues settings;
};

// Whether `path` can be written into a config as it stands: absolute and
// free of quotes, backslashes and control bytes.
bool ConfigSafePath(const std::string& path);

using qarn_limits::kMaxRecord;

// The statements of the list template that renders `format` (one line per
// message, ended by a newline); the presets too are written as list
// templates, so that every line carries the message text of our rules.
std::string TemplateFor(const std::string& format, const std::string& ruleName);

// The placeholders of the format language and the presets, with what each
// means, in the order of the language's definition.
std::vector<QARNCustomizedRuleTerm> PlaceholderTerms();
std::vector<QARNCustomizedRuleTerm> PresetTerms();

// What the template of `format` writes for `sample` (line end included),
// from the same pieces TemplateFor writes the statements of; false when
// sample.time is not RFC 3339 text.
bool RenderSample(const std::string& format, const std::string& ruleName,
                  const QARNCustomizedRuleSample& sample, std::string& text);

// The settings the config reads, by their field names.
constexpr const char kForwardTo[] = "forward_to";
constexpr const char kForwardQueueBytes[] = "forward_queue_bytes";

// Whether `value` is of the form the setting `field` asks beyond its
// field's kind and limits (an address or block, a known word), so that the
// config can always be written from it; true for a setting that asks none.
bool SettingMeets(const std::string& field, const QARNSettingValue& value);

// The rule's rotation settings, their defaults where `settings` has none.
int64_t MaxFileBytes(const QARNSettingValues& settings);
int64_t KeepFiles(const QARNSettingValues& settings);

// The size limit the engine is given for a message file of at most
// `maxFileBytes`: the engine looks at the size after each write of its
// buffer, so the limit leaves one buffer's room below the maximum, and a
// file ends at most one message past it.
int64_t RotationLimit(int64_t maxFileBytes);

// The whole config. Every path in `in` must be ConfigSafePath.
std::string EngineConfig(const EngineConfigInput& in);

}  // namespace qarn_engine

#endif

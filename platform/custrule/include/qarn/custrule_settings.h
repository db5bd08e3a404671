// Platform-only access to a rule's settings beyond the six fields of its
// record (its policy, for one): which settings there are, whether a value
// fits one, and reading and changing them. A change of a running rule's
// settings restarts its engine with them; a change that leaves everything
// as stored touches nothing. Platform modules and hosts call these; the
// customized-rule module never does. Every function returns a negative
// value (or false) on failure and never throws.
#ifndef QARN_CUSTRULE_SETTINGS_H
#define QARN_CUSTRULE_SETTINGS_H

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// The kinds of value a setting holds, as the APIs' JSON spells them.
enum class QARNSettingKind { kInt, kString, kBool, kStringList };

// A setting's value; the alternative's index is its QARNSettingKind.
using QARNSettingValue = std::variant<int64_t, std::string, bool, std::vector<std::string>>;

// Settings by field name.
using QARNSettingValues = std::map<std::string, QARNSettingValue>;

// One setting as an API sees it: its name, kind and limits (for an int its
// values; for a string its length in bytes; for a list the number of
// items, each at most `itemBytes` long).
struct QARNSettingField {
    std::string name;
    QARNSettingKind kind;
    int64_t min;
    int64_t max;
    int64_t itemBytes;
};

// Every setting, in the order of the library's field table.
std::vector<QARNSettingField> QARNCustomizedRuleSettingFields();

// Whether `value` may be stored as the setting `name`: of its kind, within
// its limits, and of the form the setting asks (an address or block, a
// known word), so that a value that passes can always be applied.
bool QARNCustomizedRuleSettingFits(const std::string& name, const QARNSettingValue& value);

// The field of `values` that would put rule `name`'s message files past what
// the host allows them (max_file_bytes times the generations kept,
// keep_files + 1, beyond its share budget), the rule's stored settings
// standing for the fields not given: "max_file_bytes" when it is given, else
// "keep_files"; "" when they fit, when neither is given, and when the
// rule's settings cannot be read (the change then fails by itself).
std::string QARNCustomizedRuleSettingsPastLimit(const std::string& name,
                                                const QARNSettingValues& values);

// Every setting of rule `name`, its defaults where it has none stored.
int QARNCustomizedRuleSettingsGet(const std::string& name, QARNSettingValues& values);

// Changes the settings given and keeps the others. A running rule is
// restarted with them; a failed restart keeps the old settings and the old
// listener. Negative, changing nothing, for a rule that does not exist, a
// value that does not fit, or settings its engine cannot apply.
int QARNCustomizedRuleSettingsSet(const std::string& name, const QARNSettingValues& values);

// What QARNCustomizedRuleSettingsSetAt answers when the rule's settings are
// no longer those its caller read.
constexpr int kQARNSettingsChangedElsewhere = -2;

// As QARNCustomizedRuleSettingsGet, with `revision`: an opaque name of the
// settings read, which changes with any change of a stored value and when
// the rule is renamed or deleted and made again with other values.
int QARNCustomizedRuleSettingsGetRevision(const std::string& name, QARNSettingValues& values,
                                          std::string& revision);

// As QARNCustomizedRuleSettingsSet, if the rule's settings still have
// `revision` (an empty one is not checked): the check and the write are one
// transaction, so of two changes made with the same revision one is stored.
// Otherwise kQARNSettingsChangedElsewhere, changing nothing. `current` is
// the revision the rule's settings have at the end (the one found when the
// change is refused); "" when no rule has that name.
int QARNCustomizedRuleSettingsSetAt(const std::string& name, const QARNSettingValues& values,
                                    const std::string& revision, std::string& current);

#endif

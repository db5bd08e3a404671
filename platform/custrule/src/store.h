// The store: the rules in one SQLite database, SQL only (schema,
// statements, connections, snapshots and request scopes). It knows nothing
// of engines; the rules layer (rules.cpp) orders its checks and writes with
// the engine changes they need.
//
// In a request scope, reads share the scope's snapshot, and checks, the
// reads "for a write" and the write itself run in the scope's one write
// transaction (begun by the first of them, or by BeginWrite), which the
// write commits. Every function returns a negative value (or false) on
// failure and never throws.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_STORE_LAYER_H
#define QARN_CUSTRULE_STORE_LAYER_H

#include <qarn/custrule.h>
#include <qarn/custrule_settings.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "store_paths.h"

namespace qarn_store {

// The open store's paths; false if none is open.
bool Paths(qarn_engine::StorePaths& paths);
// Whether the store's writes may go on: its path still names the file that
// was opened (not removed or replaced since).
bool FileInPlace();
// In a scope: begins the scope's write transaction now (before the caller
// takes the engines' runtime lock, so that the two locks are always taken
// in one order). True outside a scope.
bool BeginWrite();
// A number for the calling thread's outermost request scope, new for each
// scope; 0 outside one.
unsigned long ScopeId();

int Enum(std::list<std::string>& names);
int Get(const std::string& name, _CUSTOMIZED_RULE_tag& rule);
// A read inside the write transaction that the call's write will commit.
int GetForWrite(const std::string& name, _CUSTOMIZED_RULE_tag& rule);
// Every stored rule, in the store's order.
int All(std::vector<_CUSTOMIZED_RULE_tag>& rules);

int Add(const _CUSTOMIZED_RULE_tag& rule);
int Set(const std::string& origin, const _CUSTOMIZED_RULE_tag& rule);
int Delete(const std::string& name);
int SetEnabled(const std::string& name, bool enable);

// The number of rules stored, read inside the write transaction that the
// call's write will commit (so that a bound on it holds against concurrent
// adds); negative on an error.
long long Count();
// 0 when `name` is a valid rule name no rule has; negative otherwise.
int NameFree(const std::string& name);
// 0 when no rule but the one stored as `name` is on (protocol, port).
int PortFree(const std::string& name, int port, const std::string& protocol);
// ---------------------------------------------------------------------------
// A rule's settings beyond the six fields of its record. The record is the
// module's ABI and stays as it is, so the store keeps further settings in a
// table of its own (rule_setting), one row per rule that has any, which
// follows the rule through a rename and goes with it when it is deleted.
// Which settings there are is the field table's to say (SettingFields):
// each row of it is one setting, and its column, the statements that read
// and write it and the checks on its values all come from that row.

// The kinds of value a setting holds, as the API's JSON spells them.
using SettingKind = QARNSettingKind;

// A setting's value; the alternative's index is its SettingKind.
using SettingValue = QARNSettingValue;

// Settings by field name. GetSettings fills in every field of the table;
// SetSettings writes the ones given.
struct RuleSettings {
    QARNSettingValues values;
    // The rule's id, as read (0 for settings not read from the store).
    long long ruleId = 0;
};

// What a setting may hold: for an int, the values; for a string, its
// length in bytes; for a string list, the number of items, each at most
// `itemBytes` long. A bool has none.
struct SettingLimits {
    int64_t min;
    int64_t max;
    int64_t itemBytes;
};

// A setting's value when the rule has none stored: `number` for an int or
// a bool, `text` for a string, and for a string list its JSON array.
struct SettingDefault {
    int64_t number;
    const char* text;
};

// One row of the field table.
struct SettingField {
    const char* name;    // as the API spells it
    SettingKind kind;    // its JSON kind
    const char* column;  // its column in rule_setting
    const char* check;   // an SQL condition on the column beyond kind and limits, or ""
    SettingDefault byDefault;
    SettingLimits limits;
    int since;  // the schema version whose migration adds the column
};

// The schema version that made the settings table, with no columns of
// settings yet; a new row's `since` is one above the highest in the store's
// history, so that adding the row is what migrates every store to it. A
// row, once released, never changes.
constexpr int kSettingsTableVersion = 2;

struct SettingFieldTable {
    const SettingField* rows;
    std::size_t count;
    const SettingField* begin() const { return rows; }
    const SettingField* end() const { return rows + count; }
};

// The field table (store_fields.cpp), for the store and for the checks of
// an API that reads and writes settings.
const SettingFieldTable& SettingFields();

// Whether `value` is of `field`'s kind and within its limits (strings hold
// no NUL byte, and a list's items, kept as JSON, are UTF-8).
bool SettingFits(const SettingField& field, const SettingValue& value);

// Every setting of the rule `name`, its defaults where it has none stored;
// negative when no rule has that name. A read of the scope's snapshot.
int GetSettings(const std::string& name, RuleSettings& settings);
// The same, read inside the write transaction that the call's write will
// commit.
int GetSettingsForWrite(const std::string& name, RuleSettings& settings);
// Every setting's default: what a rule that has none stored holds.
bool DefaultSettings(RuleSettings& settings);
// An opaque name of `settings` as read for the rule `name`: the same for
// the same rule (its id and name) holding the same values, and another one
// once a value, the name or the rule itself has changed.
std::string SettingsRevision(const std::string& name, const RuleSettings& settings);
// Writes the settings given, leaving the rule's others as they are;
// negative, writing nothing, if no rule has that name or a setting is not
// in the table or does not fit it. A write: in a scope it commits the
// scope's write transaction.
int SetSettings(const std::string& name, const RuleSettings& settings);

// ---------------------------------------------------------------------------
// Whether a field table is one the store can use (checked where a table is
// defined): names and columns plain, each used once, limits in order,
// defaults within them, and every column added after the settings table.

namespace field_check {

constexpr bool same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

constexpr std::size_t length(const char* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Lower-case letters, digits and '_', starting with a letter.
constexpr bool plainWord(const char* s) {
    if (!(*s >= 'a' && *s <= 'z')) return false;
    for (; *s; ++s)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '_')) return false;
    return true;
}

constexpr bool validRow(const SettingField& f) {
    const SettingLimits& l = f.limits;
    if (!f.name || !f.column || !f.check || !f.byDefault.text) return false;
    if (!plainWord(f.name) || !plainWord(f.column) || same(f.column, "rule_id")) return false;
    if (f.since <= kSettingsTableVersion || l.min > l.max) return false;
    switch (f.kind) {
        case SettingKind::kInt:
            return f.byDefault.number >= l.min && f.byDefault.number <= l.max;
        case SettingKind::kBool:
            return f.byDefault.number == 0 || f.byDefault.number == 1;
        case SettingKind::kString: {
            auto bytes = static_cast<int64_t>(length(f.byDefault.text));
            return l.min >= 0 && bytes >= l.min && bytes <= l.max;
        }
        case SettingKind::kStringList:
            return l.min >= 0 && l.itemBytes >= 0 && f.byDefault.text[0] == '[';
    }
    return false;
}

}  // namespace field_check

template <std::size_t N>
constexpr bool ValidSettingFields(const std::array<SettingField, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!field_check::validRow(rows[i])) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (field_check::same(rows[i].name, rows[j].name) ||
                field_check::same(rows[i].column, rows[j].column))
                return false;
    }
    return true;
}

}  // namespace qarn_store

#endif

/*
** The field table: the settings a rule has beyond the six fields of its
** record, one row each. Everything else about a setting - the column that
** keeps it and the migration that adds that column, its CHECK, the
** statements that read and write it, the binding and reading of its value
** and the checks an API makes on it - follows from its row, so adding a
** setting is adding its row here, with `since` one above the store's
** highest schema version so far (see store_schema.cpp).
**
** A row: {name as the API spells it, kind, column, a further CHECK on the
** column in SQL or "", default {number, text}, limits {min, max,
** itemBytes}, since}.
*/
#include "store.h"

namespace qarn_store {
namespace {

constexpr std::array<SettingField, 2> kFields{{
    // The size at which the rule's message file is rotated (its engine
    // writes on into a new one), and how many rotated files it keeps.
    {"max_file_bytes",
     SettingKind::kInt,
     "max_file_bytes",
     "",
     {16777216, ""},
     {65536, 2147483647, 0},
     4},
    {"keep_files", SettingKind::kInt, "keep_files", "", {4, ""}, {0, 100, 0}, 4},
}};

static_assert(ValidSettingFields(kFields), "a row of the field table is not one the store can use");

}  // namespace

const SettingFieldTable& SettingFields() {
    static const SettingFieldTable table{kFields.data(), kFields.size()};
    return table;
}

}  // namespace qarn_store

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

using K = SettingKind;

constexpr std::array<SettingField, 2> kFields{{
    // Forwarding to a central collector: "" (none), or
    // relp|tcp|tls|udp://HOST:PORT; the form is the engine config's to
    // judge (SettingMeets), the column only keeps it printable ASCII.
    {"forward_to",
     K::kString,
     "forward_to",
     "forward_to NOT GLOB '*[^ -~]*'",
     {0, ""},
     {0, 300, 0},
     5},
    // The bytes the messages waiting for the collector may take on disk.
    {"forward_queue_bytes",
     K::kInt,
     "forward_queue_bytes",
     "",
     {67108864, ""},
     {1048576, int64_t{1} << 40, 0},
     5},
}};

static_assert(ValidSettingFields(kFields), "a row of the field table is not one the store can use");

}  // namespace

const SettingFieldTable& SettingFields() {
    static const SettingFieldTable table{kFields.data(), kFields.size()};
    return table;
}

}  // namespace qarn_store

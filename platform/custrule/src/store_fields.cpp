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
#include "program_limits.h"
#include "store.h"

namespace qarn_store {
namespace {

using K = SettingKind;

// The longest item of a list: a host name (253 bytes) with room to spare;
// an address or block, or a fingerprint, is shorter.
constexpr int64_t kItemBytes = 255;

constexpr std::array<SettingField, 9> kFields{{
    // Who may send and how much (the rule's policy; engine_policy.cpp
    // says what the engine makes of each).
    {"allowed_senders", K::kStringList, "allowed_senders", "", {0, "[]"}, {0, 256, kItemBytes}, 3},
    {"max_sessions", K::kInt, "max_sessions", "", {200, ""}, {1, 65535, 0}, 3},
    {"rate_limit", K::kInt, "rate_limit", "", {0, ""}, {0, 2147483647, 0}, 3},
    {"client_certs",
     K::kString,
     "client_certs",
     "client_certs IN ('none', 'required')",
     {0, "none"},
     {4, 8, 0},
     3},
    {"permitted_peers", K::kStringList, "permitted_peers", "", {0, "[]"}, {0, 256, kItemBytes}, 3},
    // The size at which the rule's message file is rotated (its engine
    // writes on into a new one), and how many rotated files it keeps.
    {"max_file_bytes", K::kInt, "max_file_bytes", "", {16777216, ""}, {65536, 2147483647, 0}, 4},
    {"keep_files", K::kInt, "keep_files", "", {4, ""}, {0, qarn_limits::kMostRotated, 0}, 4},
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

// The settings test's field table, linked in place of the library's own
// (which has no rows yet): one field of each kind, added in two schema
// versions after the settings table, as later features will add theirs.
#include "store.h"

namespace qarn_store {
namespace {

using K = SettingKind;

constexpr std::array<SettingField, 4> kFields{{
    {"retries", K::kInt, "retries", "", {3, ""}, {0, 10, 0}, 3},
    // Printable ASCII only: a condition of the row's own.
    {"label", K::kString, "label", "label NOT GLOB '*[^ -~]*'", {0, "none"}, {1, 32, 0}, 3},
    {"verbose", K::kBool, "verbose", "", {1, ""}, {0, 0, 0}, 3},
    {"peers", K::kStringList, "peers", "", {0, "[\"localhost\"]"}, {0, 3, 16}, 4},
}};

static_assert(ValidSettingFields(kFields), "the test's field table");

}  // namespace

const SettingFieldTable& SettingFields() {
    static const SettingFieldTable table{kFields.data(), kFields.size()};
    return table;
}

}  // namespace qarn_store

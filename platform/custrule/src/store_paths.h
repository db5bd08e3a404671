// Where an open store keeps its rules and their messages: what the store
// hands the layers that run engines and show their state.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_STORE_PATHS_H
#define QARN_CUSTRULE_STORE_PATHS_H

#include <string>

namespace qarn_engine {

struct StorePaths {
    std::string store;  // the database file, as SQLite resolved it
    std::string share;  // the share folder, in full
};

}  // namespace qarn_engine

#endif

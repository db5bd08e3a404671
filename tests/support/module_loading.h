// Loading a module as a host does, for the tests of both modules: dlopen
// the built .so, look up its entry points, find a table row by the whole
// (api, version, method) triple, never by position.
#ifndef QARN_TESTS_SUPPORT_MODULE_LOADING_H
#define QARN_TESTS_SUPPORT_MODULE_LOADING_H

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "json_parse.h"
#include "qarn/api_table.h"

namespace moduleloading {

inline void* Open(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    return handle;
}

template <typename Func>
Func Symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("dlsym: ") + name);
    }
    return reinterpret_cast<Func>(address);
}

// A module's two tables, read through its accessors.
struct Tables {
    const APITableEntry* api;
    const CheckTableEntry* checks;
};

inline Tables ReadTables(void* handle) {
    return {Symbol<GetAPITableFunc>(handle, QARN_SYM_GET_API_TABLE)(),
            Symbol<GetAPICheckTableFunc>(handle, QARN_SYM_GET_API_CHECK_TABLE)()};
}

// The row of `method` under `api` version 1, or null.
template <typename Row>
const Row* FindRow(const Row* table, const char* api, const std::string& method) {
    for (const Row* row = table; row->apiName != nullptr; ++row) {
        if (std::strcmp(row->apiName, api) == 0 && row->version == 1 && row->method != nullptr &&
            method == row->method) {
            return row;
        }
    }
    return nullptr;
}

using qarntest::ParseStrict;
inline Json::Value Parse(const std::string& text) {
    return ParseStrict(text);
}

}  // namespace moduleloading

#endif

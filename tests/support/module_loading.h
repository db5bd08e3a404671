// Loading a module as a host does, for the tests of both modules: dlopen
// the built .so, look up its entry points, find a table row by the whole
// (api, version, method) triple, never by position.
#ifndef QARN_TESTS_SUPPORT_MODULE_LOADING_H
#define QARN_TESTS_SUPPORT_MODULE_LOADING_H

#include <dlfcn.h>
#include <json/reader.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace moduleloading {

inline void* Open(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    }
    return handle;
}

template <typename Func>
Func Symbol(void* handle, const char* name)
{
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("dlsym: ") + name);
    }
    return reinterpret_cast<Func>(address);
}

// The row of `method` under `api` version 1, or null.
template <typename Row>
const Row* FindRow(const Row* table, const char* api, const std::string& method)
{
    for (const Row* row = table; row->apiName != nullptr; ++row) {
        if (std::strcmp(row->apiName, api) == 0 && row->version == 1 &&
            row->method != nullptr && method == row->method) {
            return row;
        }
    }
    return nullptr;
}

// Strict parse of a JSON text written in a test.
inline Json::Value Parse(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::invalid_argument("bad JSON in test: " + text + ": " + errors);
    }
    return value;
}

}  // namespace moduleloading

#endif

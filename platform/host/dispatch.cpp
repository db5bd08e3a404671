// Module loading and request dispatch for qarn-host.
//
// A module is a shared library exporting two accessors, each returning a
// table of rows terminated by a row with a null API name. The API table pairs
// each (api, version, method) triple with a handler, the check table pairs it
// with a parameter check. A module is accepted whole or refused whole: a
// half-registered module would answer some methods and not others.
#include "dispatch.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "qarn/custrule_store.h"
#include "qarn/webapi.h"

namespace qarnhost {

namespace {

// A table longer than this is taken to lack its terminator: walking on would
// read past the module's data.
constexpr int kMaxTableRows = 4096;

using Triple = std::tuple<std::string, int, std::string>;

std::string Describe(const Triple& t) {
    return "\"" + std::get<0>(t) + "\" v" + std::to_string(std::get<1>(t)) + " \"" +
           std::get<2>(t) + "\"";
}

std::string BaseName(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DlCloser {
    void operator()(void* handle) const {
        if (handle != nullptr) dlclose(handle);
    }
};
using DlHandle = std::unique_ptr<void, DlCloser>;

// Reads one table into triple -> function, refusing rows without a method or
// function and triples that appear twice. Row numbers in messages count from
// 1, as a reader of the module's source counts them.
template <typename Row, typename Func>
bool ReadTable(const Row* rows, const char* tableName, Func Row::*func,
               std::map<Triple, std::pair<Func, int>>* out, std::string* why) {
    for (int i = 0;; ++i) {
        if (i == kMaxTableRows) {
            *why = std::string(tableName) + " has no terminating row within " +
                   std::to_string(kMaxTableRows) + " rows";
            return false;
        }
        const Row& row = rows[i];
        if (row.apiName == nullptr) return true;
        std::string where = std::string(tableName) + " row " + std::to_string(i + 1);
        if (row.method == nullptr) {
            *why = where + " (\"" + row.apiName + "\") has no method name";
            return false;
        }
        Triple triple(row.apiName, row.version, row.method);
        if (row.*func == nullptr) {
            *why = where + " " + Describe(triple) + " has no function";
            return false;
        }
        auto inserted = out->emplace(triple, std::make_pair(row.*func, i + 1));
        if (!inserted.second) {
            *why = where + " repeats " + Describe(triple) + " of row " +
                   std::to_string(inserted.first->second.second);
            return false;
        }
    }
}

template <typename Func>
Func Symbol(void* handle, const char* name, std::string* why) {
    dlerror();
    void* sym = dlsym(handle, name);
    if (sym == nullptr) *why = std::string("missing symbol ") + name;
    return reinterpret_cast<Func>(sym);
}

// A member of an object, or null; never adds the key.
const Json::Value* Member(const Json::Value& object, const std::string& key) {
    return object.find(key.data(), key.data() + key.size());
}

Result ErrorResult(int code) {
    Result result;
    result.code = code;
    result.body = ErrorAnswer(code);
    return result;
}

Result Fault(const std::string& what) {
    Result result = ErrorResult(HOST_ERR_FAULT);
    result.fault = what;
    return result;
}

// The module's one outcome.
Result Outcome(QARN::APIResponse* response) {
    Result result;
    result.success = response->IsSuccess();
    result.code = response->ErrorCode();
    result.body = response->TakeJson();
    return result;
}

// Runs a check or handler, turning whatever it throws into a description.
template <typename Fn>
bool Guarded(Fn fn, std::string* what) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        *what = std::string("threw: ") + e.what();
    } catch (...) {
        *what = "threw a non-standard exception";
    }
    return false;
}

// Opens a request scope for as long as it lives, so that a check or handler
// that throws still has its scope closed.
class ScopeGuard {
public:
    explicit ScopeGuard(const RequestScopeHook& hook) : end_(hook.end) { hook.begin(); }
    ~ScopeGuard() { end_(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    void (*end_)();
};

}  // namespace

RequestScopeHook RuleLibraryScope() {
    return RequestScopeHook{QARNCustomizedRuleScopeBegin, QARNCustomizedRuleScopeEnd};
}

struct Registry::Loaded {
    DlHandle handle;
};

Registry::Registry() = default;

Registry::~Registry() {
    // The method map points into the modules; forget it before unloading.
    methods_.clear();
    modules_.clear();
}

bool Registry::LoadDir(const std::string& dir, std::vector<std::string>* problems) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> files;
    while (dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name.size() <= 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    closedir(d);
    std::sort(files.begin(), files.end());

    for (const std::string& path : files) {
        std::string problem;
        if (!LoadModule(path, &problem) && problems != nullptr) problems->push_back(problem);
    }
    return true;
}

bool Registry::LoadModule(const std::string& path, std::string* problem) {
    std::string why;
    auto refuse = [&](const std::string& reason) {
        if (problem != nullptr) *problem = path + ": module refused: " + reason;
        return false;
    };

    // A name without a slash would make dlopen search the system's library
    // path instead of opening the file named.
    std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_LOCAL keeps one module's symbols from resolving another's; no
    // RTLD_DEEPBIND, so that libraries preloaded by tests or integrators
    // still take the place of the platform's own.
    DlHandle handle(dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
        const char* err = dlerror();
        return refuse(std::string("cannot load: ") + (err != nullptr ? err : "unknown error"));
    }

    auto getApi = Symbol<GetAPITableFunc>(handle.get(), QARN_SYM_GET_API_TABLE, &why);
    if (getApi == nullptr) return refuse(why);
    auto getCheck = Symbol<GetAPICheckTableFunc>(handle.get(), QARN_SYM_GET_API_CHECK_TABLE, &why);
    if (getCheck == nullptr) return refuse(why);
    const APITableEntry* apiRows = getApi();
    const CheckTableEntry* checkRows = getCheck();
    if (apiRows == nullptr) return refuse("GetAPITable returned no table");
    if (checkRows == nullptr) return refuse("GetAPICheckTable returned no table");

    std::map<Triple, std::pair<APIHandlerFunc, int>> handlers;
    std::map<Triple, std::pair<APICheckFunc, int>> checks;
    if (!ReadTable(apiRows, "API table", &APITableEntry::handler, &handlers, &why) ||
        !ReadTable(checkRows, "check table", &CheckTableEntry::check, &checks, &why))
        return refuse(why);

    // The rows are paired by triple, never by position: a module is free to
    // order its two tables differently, and the module this host exists for
    // does exactly that.
    for (const auto& h : handlers) {
        if (checks.count(h.first) == 0)
            return refuse("API table row " + std::to_string(h.second.second) + " " +
                          Describe(h.first) + " has no check table row");
        auto taken = methods_.find(h.first);
        if (taken != methods_.end())
            return refuse("API table row " + std::to_string(h.second.second) + " " +
                          Describe(h.first) + " is already registered by " + taken->second.module);
    }
    for (const auto& c : checks) {
        if (handlers.count(c.first) == 0)
            return refuse("check table row " + std::to_string(c.second.second) + " " +
                          Describe(c.first) + " has no API table row");
    }

    std::string module = BaseName(path);
    for (const auto& h : handlers)
        methods_.emplace(h.first, Method{module, checks[h.first].first, h.second.first});
    modules_.push_back(std::unique_ptr<Loaded>(new Loaded{std::move(handle)}));
    return true;
}

Result Registry::Call(const std::string& api, int version, const std::string& method,
                      const Json::Value& params) const {
    auto found = methods_.find(Triple(api, version, method));
    if (found == methods_.end()) return ErrorResult(HOST_ERR_NO_METHOD);
    if (!params.isObject() && !params.isNull()) return ErrorResult(HOST_ERR_MALFORMED);
    const Method& m = found->second;
    // Which function failed, spelt out only when one did: the text costs
    // several allocations and a request that succeeds never needs it.
    auto who = [&](const char* role) {
        return std::string(role) + " of " + Describe(found->first) + " (" + m.module + ")";
    };

    QARN::APIRequest request(params);
    QARN::APIResponse response;
    std::string what;
    bool passed = false;
    ScopeGuard scope(scope_);
    if (!Guarded([&] { passed = m.check(&request, &response); }, &what))
        return Fault(who("check") + " " + what);
    if (!passed) {
        // A refusing check owes the caller the reason: exactly one error.
        if (response.OutcomeCount() != 1 || response.IsSuccess())
            return Fault(who("check") + " returned false without setting exactly one error");
        return Outcome(&response);
    }
    if (response.OutcomeCount() != 0)
        return Fault(who("check") + " returned true but set an outcome");

    if (!Guarded([&] { m.handler(&request, &response); }, &what))
        return Fault(who("handler") + " " + what);
    int count = response.OutcomeCount();
    if (count == 0) return Fault(who("handler") + " set no outcome");
    if (count > 1) return Fault(who("handler") + " set " + std::to_string(count) + " outcomes");
    return Outcome(&response);
}

Result Registry::Handle(const Json::Value& request) const {
    auto malformed = [] {
        Result result = ErrorResult(HOST_ERR_MALFORMED);
        result.status = 400;
        return result;
    };
    if (!request.isObject()) return malformed();

    // The envelope follows the same typing rules as a module's parameters, so
    // a version written 1.0 is the version 1 and "1" is no version at all.
    // It holds the three fields alone: the parameters are copied once, into
    // the module's request.
    Json::Value fields(Json::objectValue);
    for (const char* key : {"api", "version", "method"})
        if (const Json::Value* value = Member(request, key)) fields[key] = *value;
    QARN::APIRequest envelope(fields);
    auto api = envelope.GetAndCheckString("api", QARN::PARAM_REQUIRED, nullptr);
    auto version = envelope.GetAndCheckInt("version", QARN::PARAM_REQUIRED, nullptr);
    auto name = envelope.GetAndCheckString("method", QARN::PARAM_REQUIRED, nullptr);
    if (api.IsInvalid() || version.IsInvalid() || name.IsInvalid()) return malformed();
    const Json::Value* params = Member(request, "params");
    if (params != nullptr && !params->isNull() && !params->isObject()) return malformed();

    static const Json::Value kNoParams(Json::objectValue);
    Result result = Call(api.Get(),
                         version.Get(),
                         name.Get(),
                         params != nullptr && params->isObject() ? *params : kNoParams);
    result.method = name.Get();
    return result;
}

Json::Value Registry::Apis() const {
    Json::Value apis(Json::arrayValue);
    Json::Value* current = nullptr;
    // The map is ordered by triple, so the methods of one API and version
    // arrive together (split only where two modules share an API version).
    for (const auto& m : methods_) {
        const std::string& api = std::get<0>(m.first);
        int version = std::get<1>(m.first);
        if (current == nullptr || (*current)["api"].asString() != api ||
            (*current)["version"].asInt() != version ||
            (*current)["module"].asString() != m.second.module) {
            Json::Value entry;
            entry["api"] = api;
            entry["version"] = version;
            entry["methods"] = Json::Value(Json::arrayValue);
            entry["module"] = m.second.module;
            current = &apis.append(entry);
        }
        (*current)["methods"].append(std::get<2>(m.first));
    }
    Json::Value answer;
    answer["apis"] = apis;
    return answer;
}

}  // namespace qarnhost

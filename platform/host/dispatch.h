// The host's core: the modules it has loaded and the dispatch of one request
// to a module's check and handler. Shared by the command line and the HTTP
// front end.
#ifndef QARN_HOST_DISPATCH_H
#define QARN_HOST_DISPATCH_H

#include <json/value.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "answer.h"
#include "qarn/api_table.h"

namespace qarnhost {

// Host error codes, apart from the modules' own.
enum HostCode {
    HOST_ERR_FAULT = 100,      // check/handler threw, set no outcome, or two
    HOST_ERR_NO_METHOD = 101,  // no module registers (api, version, method)
    HOST_ERR_MALFORMED = 103,  // the request itself is malformed
};

// One method as the host reaches it: the pair of functions found by triple.
struct Method {
    std::string module;  // file the method came from
    APICheckFunc check;
    APIHandlerFunc handler;
};

// What the host opens around each dispatched request (check and handler):
// by default the rule library's request scope, so that the request's reads
// see one snapshot and its checks and write commit as one. Tests may put a
// recording pair in its place.
struct RequestScopeHook {
    void (*begin)();
    void (*end)();
};
RequestScopeHook RuleLibraryScope();

// What one request came to: the answer object and what the front ends
// send and log of it, set where the answer is made rather than read back
// from it.
struct Result {
    unsigned status = 200;  // HTTP status: 400 for a malformed request, else 200
    bool success = false;
    int code = 0;        // the error code; 0 for a success
    Json::Value body;    // the answer object
    std::string method;  // the request's method name, "" when malformed
    std::string fault;   // why the host answered 100, "" otherwise
};

class Registry {
public:
    Registry();
    ~Registry();  // unloads the modules
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Loads every *.so in `dir` (in name order) with dlopen(RTLD_NOW |
    // RTLD_LOCAL). A module whose tables are unusable is refused and unloaded;
    // one message per refusal, naming the file and the row, is appended to
    // `problems`. Returns false only when `dir` itself cannot be read.
    bool LoadDir(const std::string& dir, std::vector<std::string>* problems);
    // Loads one module file; false (with a message) when refused.
    bool LoadModule(const std::string& path, std::string* problem);

    // Runs the check and then, only if it returned true, the handler.
    // Faults (exceptions, no outcome, two outcomes) answer 100 and are
    // described in the result's fault.
    Result Call(const std::string& api, int version, const std::string& method,
                const Json::Value& params) const;

    // A whole request {"api", "version", "method", "params"}: 103 with
    // status 400 when it is malformed, otherwise Call().
    Result Handle(const Json::Value& request) const;

    // {"apis": [{"api": A, "version": V, "methods": [M...], "module": F}...]}
    Json::Value Apis() const;

    // Replaces the pair Call() opens around check and handler.
    void SetRequestScope(RequestScopeHook hook) { scope_ = hook; }

private:
    RequestScopeHook scope_ = RuleLibraryScope();
    struct Loaded;
    std::vector<std::unique_ptr<Loaded>> modules_;
    std::map<std::tuple<std::string, int, std::string>, Method> methods_;
};

}  // namespace qarnhost

#endif

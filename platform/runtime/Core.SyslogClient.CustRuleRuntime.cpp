// Web-API module "QARN.Core.SyslogClient.CustRuleRuntime", version 1: what
// the log service is doing with each customized rule, for the admin page and
// anyone watching the appliance. It reads the rule library's runtime view
// (each rule's engine state, its counters and the newest lines of its
// message file) and never changes a rule. It also tells what a rule may hold
// and what its format language means ("describe"), and previews the line a
// format makes of a sample message ("preview"), both from the rule library,
// so that the admin page keeps no copies of the library's rules. In a host
// that serves, the rule library keeps the runtime state in memory, so
// "status" reads no files, and each rule's counts over the last hour, which
// "history" answers.
//
// Like every module, it is loaded by the host, which finds a request's rows
// by (api, version, method) in the two tables, runs the check and then, only
// when the check returns true, the handler. Checks report a bad parameter as
// error 120; handlers read the parameters again and set exactly one outcome.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qarn/api_table.h"
#include "qarn/custrule_format.h"
#include "qarn/custrule_runtime.h"
#include "qarn/custrule_runtime_json.h"
#include "qarn/webapi.h"

static const char kApiName[] = "QARN.Core.SyslogClient.CustRuleRuntime";
static const std::int32_t kApiVersion = 1;

static const int RUNTIME_ERR_PARAM = 120;
// The runtime view could not be read, no such rule, or its message file is
// not a regular file of the share.
static const int RUNTIME_ERR_FAILED = 5001;

// How many message lines "messages" answers without a limit, and at most.
static const int kDefaultLimit = 100;
static const int kMinLimit = 1;
static const int kMaxLimit = 1000;

// The rule name "preview" writes for %rule% when the request names none.
static const char kSampleRuleName[] = "web";

// The message "preview" renders: a fixed RFC 5424 message, the one the admin
// page shows.
static QARNCustomizedRuleSample SampleMessage() {
    QARNCustomizedRuleSample s;
    s.rfc5424 = true;
    s.msg = "Disk /var is 91% full";
    s.host = "web-01";
    s.time = "2026-12-23T20:30:00+01:00";
    s.received = "2026-12-23T19:30:00.412093+00:00";
    s.severity = "warning";
    s.facility = "daemon";
    s.pri = "28";
    s.app = "diskwatch";
    s.procid = "812";
    s.msgid = "disk";
    s.sd = "[origin ip=\"192.0.2.10\"]";
    s.fromip = "192.0.2.10";
    return s;
}

// ---------------------------------------------------------------------------
// Shared helpers

// Sets error 120 with {"name": parameter, "reason": reason}; returns the
// check's result, false.
static bool ParamError(QARN::APIResponse* response, const char* parameter, const char* reason) {
    Json::Value error;
    error["name"] = parameter;
    error["reason"] = reason;
    response->SetError(RUNTIME_ERR_PARAM, error);
    return false;
}

// Ends a handler with an error code and no data.
static void Fail(QARN::APIResponse* response, int code) {
    response->SetError(code, Json::Value());
}

// ---------------------------------------------------------------------------
// Checks

// "changed_since" is an optional string: a version an earlier answer gave.
static bool RuntimeStatusCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> since =
        request->GetAndCheckString("changed_since", QARN::PARAM_OPTIONAL, nullptr);
    if (since.IsInvalid()) {
        return ParamError(response, "changed_since", "type");
    }
    return true;
}

static bool IsLimitInRange(const int& limit) {
    return limit >= kMinLimit && limit <= kMaxLimit;
}

// "name" is a required string; "limit" an optional int from 1 to 1000;
// "before" (a marker an earlier answer gave) and "contains" optional
// strings. Types are judged first, so a wrong type is reported before a
// range; a marker that is none is judged by the handler.
static bool RuntimeMessagesCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> name =
        request->GetAndCheckString("name", QARN::PARAM_REQUIRED, nullptr);
    const QARN::APIParameter<int> limit =
        request->GetAndCheckInt("limit", QARN::PARAM_OPTIONAL, nullptr);
    const QARN::APIParameter<std::string> before =
        request->GetAndCheckString("before", QARN::PARAM_OPTIONAL, nullptr);
    const QARN::APIParameter<std::string> contains =
        request->GetAndCheckString("contains", QARN::PARAM_OPTIONAL, nullptr);

    if (name.IsInvalid()) {
        return ParamError(response, "name", name.IsSet() ? "type" : "required");
    }
    if (limit.IsInvalid()) {
        return ParamError(response, "limit", "type");
    }
    if (before.IsInvalid()) {
        return ParamError(response, "before", "type");
    }
    if (contains.IsInvalid()) {
        return ParamError(response, "contains", "type");
    }
    if (limit.IsSet() && !IsLimitInRange(limit.Get())) {
        return ParamError(response, "limit", "condition");
    }
    return true;
}

// "name" is a required string.
static bool RuntimeHistoryCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> name =
        request->GetAndCheckString("name", QARN::PARAM_REQUIRED, nullptr);

    if (name.IsInvalid()) {
        return ParamError(response, "name", name.IsSet() ? "type" : "required");
    }
    return true;
}

static bool RuntimeDescribeCheck(QARN::APIRequest*, QARN::APIResponse*) {
    return true;
}

// "format" is a required string, "name" an optional one.
static bool RuntimePreviewCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> format =
        request->GetAndCheckString("format", QARN::PARAM_REQUIRED, nullptr);
    const QARN::APIParameter<std::string> name =
        request->GetAndCheckString("name", QARN::PARAM_OPTIONAL, nullptr);

    if (format.IsInvalid()) {
        return ParamError(response, "format", format.IsSet() ? "type" : "required");
    }
    if (name.IsInvalid()) {
        return ParamError(response, "name", "type");
    }
    return true;
}

// ---------------------------------------------------------------------------
// Handlers

// What "status" answered lately, so that a poller that names the version it
// holds ("changed_since") is sent only the rules whose state changed since.
// Each version is every rule's name with a hash of its state, in the store's
// order; a version equal to one kept is not kept twice, so idle polling
// keeps one. The host runs handlers on many threads.
struct StatusVersion {
    std::string id;
    std::vector<std::pair<std::string, std::uint64_t>> rules;
};
static std::mutex gVersionsMutex;
static std::deque<StatusVersion> gVersions;  // the newest last
static std::uint64_t gVersionCount = 0;
static const std::size_t kKeptVersions = 8;

// FNV-1a over every field of the state, each field ended by a 0 byte.
static std::uint64_t StateHash(const QARNRuleRuntime& r) {
    std::uint64_t h = 14695981039346656037ULL;
    const auto add = [&h](const std::string& text) {
        for (const char c : text) {
            h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        }
        h *= 1099511628211ULL;
    };
    add(r.name);
    add(r.state);
    add(r.reason);
    add(r.protocol);
    for (const long long n :
         {static_cast<long long>(r.port), static_cast<long long>(r.pid), r.since, r.lastReceived}) {
        add(std::to_string(n));
    }
    for (const unsigned long long n : {r.received, r.failed, r.dropped, r.truncated, r.waiting}) {
        add(std::to_string(n));
    }
    return h;
}

// Keeps the version of `rules` (or finds it kept) and copies the one named
// `since` into `base`; the id of the version of `rules`, and whether `since`
// was found.
static std::string KeepVersion(const std::vector<QARNRuleRuntime>& rules, const std::string& since,
                               StatusVersion& base, bool& found) {
    StatusVersion now;
    now.rules.reserve(rules.size());
    for (const QARNRuleRuntime& r : rules) {
        now.rules.emplace_back(r.name, StateHash(r));
    }
    std::lock_guard<std::mutex> lock(gVersionsMutex);
    found = false;
    for (const StatusVersion& v : gVersions) {
        if (v.id == since) {
            base = v;
            found = true;
        }
    }
    for (const StatusVersion& v : gVersions) {
        if (v.rules == now.rules) {
            return v.id;
        }
    }
    // A prefix of this process's own, so that a version of an earlier host
    // is never taken for one of this one.
    static const std::string prefix = std::to_string(std::random_device{}());
    now.id = prefix + "-" + std::to_string(++gVersionCount);
    gVersions.push_back(std::move(now));
    if (gVersions.size() > kKeptVersions) {
        gVersions.pop_front();
    }
    return gVersions.back().id;
}

// Every stored rule's runtime state, in the store's order. With
// "changed_since", also the version of this answer, and when that version
// is still known only the rules whose state changed since, with the names
// of those gone ("changes_only": true); else every rule.
static void RuntimeStatus(QARN::APIRequest* request, QARN::APIResponse* response) {
    std::vector<QARNRuleRuntime> rules;

    if (QARNCustomizedRuleRuntimeStatus(rules) < 0) {
        Fail(response, RUNTIME_ERR_FAILED);
        return;
    }
    const Json::Value since = request->GetParam("changed_since", Json::Value());
    if (since.isNull()) {
        response->SetSuccess(QARNRuleRuntimeListToJson(rules));
        return;
    }

    StatusVersion base;
    bool found = false;
    const std::string version = KeepVersion(rules, since.asString(), base, found);
    Json::Value items(Json::arrayValue);
    Json::Value removed(Json::arrayValue);
    std::unordered_map<std::string, std::uint64_t> before;
    if (found) {
        before.reserve(base.rules.size());
        before.insert(base.rules.begin(), base.rules.end());
    }
    std::unordered_set<std::string> names;
    for (const QARNRuleRuntime& r : rules) {
        names.insert(r.name);
        const auto was = before.find(r.name);
        if (!found || was == before.end() || was->second != StateHash(r)) {
            items.append(QARNRuleRuntimeToJson(r));
        }
    }
    for (const auto& rule : base.rules) {
        if (names.count(rule.first) == 0) {
            removed.append(Json::Value(rule.first));
        }
    }
    Json::Value result(Json::objectValue);
    result["items"] = std::move(items);
    result["removed"] = std::move(removed);
    result["total"] = Json::Value(static_cast<Json::UInt64>(rules.size()));
    result["version"] = version;
    result["changes_only"] = found;
    response->SetSuccess(result);
}

// A page of the rule's message file, oldest first: the newest lines before
// "before" that hold "contains", and the marker of the lines before them.
static void RuntimeMessages(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = request->GetParam("name", Json::Value("")).asString();
    QARNMessagesQuery query;
    query.limit =
        static_cast<std::size_t>(request->GetParam("limit", Json::Value(kDefaultLimit)).asInt());
    query.before = request->GetParam("before", Json::Value("")).asString();
    query.contains = request->GetParam("contains", Json::Value("")).asString();
    QARNMessagesPage page;
    Json::Value texts(Json::arrayValue);
    Json::Value result;

    const int rc = QARNCustomizedRuleRuntimeMessages(name, query, page);
    if (rc == -2) {
        ParamError(response, "before", "condition");
        return;
    }
    if (rc < 0) {
        Fail(response, RUNTIME_ERR_FAILED);
        return;
    }

    for (const std::string& line : page.lines) {
        texts.append(Json::Value(line));
    }

    result["name"] = name;
    result["lines"] = std::move(texts);
    result["older"] = page.older.empty() ? Json::Value() : Json::Value(page.older);
    result["searched"] = Json::Value(static_cast<Json::UInt64>(page.searched));
    response->SetSuccess(result);
}

static Json::Value CountsToJson(const std::vector<unsigned long long>& counts) {
    Json::Value list(Json::arrayValue);
    for (unsigned long long count : counts) {
        list.append(Json::Value(static_cast<Json::UInt64>(count)));
    }
    return list;
}

// The rule's messages per step over the last hour, oldest first.
static void RuntimeHistory(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = request->GetParam("name", Json::Value("")).asString();
    QARNRuleHistory history;
    Json::Value result(Json::objectValue);

    if (QARNCustomizedRuleRuntimeHistory(name, history) < 0) {
        Fail(response, RUNTIME_ERR_FAILED);
        return;
    }

    result["name"] = name;
    result["step"] = history.step;
    result["received"] = CountsToJson(history.received);
    result["failed"] = CountsToJson(history.failed);
    result["dropped"] = CountsToJson(history.dropped);
    result["refused"] = CountsToJson(history.refused);
    response->SetSuccess(result);
}

// [{"name": S, "meaning": S}...]
static Json::Value TermsToJson(const std::vector<QARNCustomizedRuleTerm>& terms) {
    Json::Value list(Json::arrayValue);
    for (const QARNCustomizedRuleTerm& term : terms) {
        Json::Value item(Json::objectValue);
        item["name"] = term.name;
        item["meaning"] = term.meaning;
        list.append(std::move(item));
    }
    return list;
}

// What a rule may hold and what its format language means.
static void RuntimeDescribe(QARN::APIRequest*, QARN::APIResponse* response) {
    QARNCustomizedRuleDescription d;
    Json::Value result(Json::objectValue);
    Json::Value protocols(Json::arrayValue);

    if (QARNCustomizedRuleDescribe(d) < 0) {
        Fail(response, RUNTIME_ERR_FAILED);
        return;
    }

    result["name"]["pattern"] = d.namePattern;
    result["name"]["characters"] = d.nameCharacters;
    result["name"]["min_length"] = d.nameMinLength;
    result["name"]["max_length"] = d.nameMaxLength;
    for (const std::string& protocol : d.protocols) {
        protocols.append(Json::Value(protocol));
    }
    result["protocols"] = std::move(protocols);
    result["port"]["min"] = d.portMin;
    result["port"]["max"] = d.portMax;
    result["format"]["max_bytes"] = d.formatMaxBytes;
    result["format"]["placeholders"] = TermsToJson(d.placeholders);
    result["format"]["presets"] = TermsToJson(d.presets);
    result["share_budget"] = Json::Value::UInt64(d.shareBudget);
    response->SetSuccess(result);
}

// The line `format` makes of the sample message for a rule of that name.
static void RuntimePreview(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string format = request->GetParam("format", Json::Value("")).asString();
    const std::string name = request->GetParam("name", Json::Value(kSampleRuleName)).asString();
    std::string line;
    Json::Value result(Json::objectValue);

    if (QARNCustomizedRuleFormatPreview(format, name, SampleMessage(), line) < 0) {
        Fail(response, RUNTIME_ERR_FAILED);
        return;
    }

    result["line"] = line;
    response->SetSuccess(result);
}

// ---------------------------------------------------------------------------
// Tables and entry points. The host matches rows by (api, version, method).

static const APITableEntry gAPITable[] = {
    {kApiName, kApiVersion, "status", RuntimeStatus},
    {kApiName, kApiVersion, "messages", RuntimeMessages},
    {kApiName, kApiVersion, "history", RuntimeHistory},
    {kApiName, kApiVersion, "describe", RuntimeDescribe},
    {kApiName, kApiVersion, "preview", RuntimePreview},
    {nullptr, 0, nullptr, nullptr},
};

// extra1 and extra2 are the host's; this module leaves them 0.
extern "C" const CheckTableEntry gCheckTable[] = {
    {kApiName, kApiVersion, "status", RuntimeStatusCheck, 0, 0},
    {kApiName, kApiVersion, "messages", RuntimeMessagesCheck, 0, 0},
    {kApiName, kApiVersion, "history", RuntimeHistoryCheck, 0, 0},
    {kApiName, kApiVersion, "describe", RuntimeDescribeCheck, 0, 0},
    {kApiName, kApiVersion, "preview", RuntimePreviewCheck, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

extern "C" const APITableEntry* GetAPITable() {
    return gAPITable;
}

extern "C" const CheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

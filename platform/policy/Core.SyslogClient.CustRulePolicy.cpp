// Web-API module "QARN.Core.SyslogClient.CustRulePolicy", version 1: who may
// send to each customized rule and how much (its policy), read ("get") and
// changed ("set") through the rule library's settings.
//
// The fields are the library's: every setting of its field table is a field
// of the policy here, judged by its kind (the JSON type of a parameter) and
// by the library (QARNCustomizedRuleSettingFits: its limits and its form),
// so a setting the library gains shows up here with its checks and nothing
// in this module changes. The host runs a request's check and then, only
// when the check returns true, its handler.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qarn/api_table.h"
#include "qarn/custrule_settings.h"
#include "qarn/webapi.h"

static const char kApiName[] = "QARN.Core.SyslogClient.CustRulePolicy";
static const std::int32_t kApiVersion = 1;

static const int POLICY_ERR_PARAM = 120;
// No rule of that name, or a policy that cannot be read, stored or applied.
static const int POLICY_ERR_FAILED = 5001;
// The rule's policy changed since the revision the request gives was read;
// nothing was stored. The data names the current revision.
static const int POLICY_ERR_CHANGED = 5020;

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Shared helpers

// Sets error 120 with {"name": parameter, "reason": reason}; false.
static bool ParamError(QARN::APIResponse* response, const std::string& parameter,
                       const char* reason) {
    Json::Value error;
    error["name"] = parameter;
    error["reason"] = reason;
    response->SetError(POLICY_ERR_PARAM, error);
    return false;
}

static void Fail(QARN::APIResponse* response) {
    response->SetError(POLICY_ERR_FAILED, Json::Value());
}

// A field of the request as the setting's value: false when it is absent;
// `wrongType` when it is present but not of the field's JSON kind.
static bool FieldValue(const QARN::APIRequest& request, const QARNSettingField& field,
                       QARNSettingValue& value, bool& wrongType) {
    auto take = [&](const auto& param, auto convert) {
        wrongType = param.IsSet() && param.IsInvalid();
        if (!param.IsSet() || wrongType) return false;
        value = convert(param.Get());
        return true;
    };
    const std::string& key = field.name;
    switch (field.kind) {
        case QARNSettingKind::kInt:
            // Settings such as a queue's bytes go past 32 bits; the field's
            // own limits judge the value.
            return take(request.GetAndCheckInt64(key, QARN::PARAM_OPTIONAL, nullptr),
                        [](int64_t v) { return QARNSettingValue(v); });
        case QARNSettingKind::kString:
            return take(request.GetAndCheckString(key, QARN::PARAM_OPTIONAL, nullptr),
                        [](const std::string& v) { return QARNSettingValue(v); });
        case QARNSettingKind::kBool:
            return take(request.GetAndCheckBool(key, QARN::PARAM_OPTIONAL, nullptr),
                        [](bool v) { return QARNSettingValue(v); });
        case QARNSettingKind::kStringList:
            return take(request.GetAndCheckStringList(key, QARN::PARAM_OPTIONAL, nullptr),
                        [](const Strings& v) { return QARNSettingValue(v); });
    }
    wrongType = false;
    return false;
}

// The policy fields the request gives, by name.
static QARNSettingValues GivenFields(const QARN::APIRequest& request) {
    QARNSettingValues values;
    for (const QARNSettingField& field : QARNCustomizedRuleSettingFields()) {
        QARNSettingValue value;
        bool wrongType = false;
        if (FieldValue(request, field, value, wrongType)) values.emplace(field.name, value);
    }
    return values;
}

static Json::Value ValueToJson(const QARNSettingValue& value) {
    if (const auto* n = std::get_if<int64_t>(&value)) return Json::Value(Json::Int64(*n));
    if (const auto* s = std::get_if<std::string>(&value)) return Json::Value(*s);
    if (const auto* b = std::get_if<bool>(&value)) return Json::Value(*b);
    Json::Value list(Json::arrayValue);
    for (const std::string& item : std::get<Strings>(value)) list.append(Json::Value(item));
    return list;
}

// "name" is a required string.
static bool NameChecked(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> name =
        request->GetAndCheckString("name", QARN::PARAM_REQUIRED, nullptr);
    return !name.IsInvalid() || ParamError(response, "name", name.IsSet() ? "type" : "required");
}

// "revision", optional: a non-empty string when given.
static bool RevisionChecked(QARN::APIRequest* request, QARN::APIResponse* response) {
    const QARN::APIParameter<std::string> revision =
        request->GetAndCheckString("revision", QARN::PARAM_OPTIONAL, nullptr);
    if (!revision.IsSet()) return true;
    if (revision.IsInvalid()) return ParamError(response, "revision", "type");
    return !revision.Get().empty() || ParamError(response, "revision", "condition");
}

// ---------------------------------------------------------------------------
// Checks

static bool PolicyGetCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    return NameChecked(request, response);
}

// The name, then every field given: of its JSON kind first (all fields),
// then within its domain.
static bool PolicySetCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    if (!NameChecked(request, response) || !RevisionChecked(request, response)) return false;
    const std::vector<QARNSettingField> fields = QARNCustomizedRuleSettingFields();
    QARNSettingValues given;
    for (const QARNSettingField& field : fields) {
        QARNSettingValue value;
        bool wrongType = false;
        if (FieldValue(*request, field, value, wrongType)) given.emplace(field.name, value);
        if (wrongType) return ParamError(response, field.name, "type");
    }
    for (const QARNSettingField& field : fields) {
        auto value = given.find(field.name);
        if (value != given.end() && !QARNCustomizedRuleSettingFits(field.name, value->second))
            return ParamError(response, field.name, "condition");
    }
    // The rule's files must fit the host's share budget with the sizes given.
    const std::string name = request->GetParam("name", Json::Value("")).asString();
    const std::string past = QARNCustomizedRuleSettingsPastLimit(name, given);
    return past.empty() || ParamError(response, past, "condition");
}

// ---------------------------------------------------------------------------
// Handlers

// {"name": S, "revision": R, FIELD: VALUE...}: every field, the defaults
// where the rule has none stored, and the revision they were read at.
static void PolicyGet(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = request->GetParam("name", Json::Value("")).asString();
    QARNSettingValues values;
    std::string revision;
    if (QARNCustomizedRuleSettingsGetRevision(name, values, revision) < 0) {
        Fail(response);
        return;
    }
    Json::Value policy(Json::objectValue);
    for (const auto& [field, value] : values) policy[field] = ValueToJson(value);
    policy["name"] = name;
    policy["revision"] = revision;
    response->SetSuccess(policy);
}

// Changes the fields given and keeps the others; a running rule restarts
// with them (a change that changes nothing restarts nothing). With a
// "revision", only if the policy still has it: else 5020 with {"revision":
// the current one}, storing nothing. Answers {"revision": R}, the policy's
// revision after the change.
static void PolicySet(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = request->GetParam("name", Json::Value("")).asString();
    const std::string revision = request->GetParam("revision", Json::Value("")).asString();
    std::string current;
    const int rc = QARNCustomizedRuleSettingsSetAt(name, GivenFields(*request), revision, current);
    Json::Value answer(Json::objectValue);
    answer["revision"] = current;
    if (rc == kQARNSettingsChangedElsewhere) {
        response->SetError(POLICY_ERR_CHANGED, answer);
        return;
    }
    if (rc < 0) {
        Fail(response);
        return;
    }
    response->SetSuccess(answer);
}

// ---------------------------------------------------------------------------
// Tables and entry points. The host matches rows by (api, version, method).

static const APITableEntry gAPITable[] = {
    {kApiName, kApiVersion, "get", PolicyGet},
    {kApiName, kApiVersion, "set", PolicySet},
    {nullptr, 0, nullptr, nullptr},
};

// extra1 and extra2 are the host's; this module leaves them 0.
extern "C" const CheckTableEntry gCheckTable[] = {
    {kApiName, kApiVersion, "get", PolicyGetCheck, 0, 0},
    {kApiName, kApiVersion, "set", PolicySetCheck, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

extern "C" const APITableEntry* GetAPITable() {
    return gAPITable;
}

extern "C" const CheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

// Web-API module "QARN.Core.SyslogClient.CustRule", version 1: manages the
// customized rules of the appliance's log service through the rule library.
//
// The host loads this file, fetches its two tables through GetAPITable and
// GetAPICheckTable, finds a request's rows by (api, version, method), runs
// the method's check and, only when it returns true, the method's handler.
// Checks judge the request's parameters and report a bad one as error 120;
// handlers read the parameters again, call the rule library and set exactly
// one outcome. The module keeps no state: everything lives for one call,
// but for the list of allowed protocols, parsed once and only read.
// It throws nothing and catches nothing; what the framework, JsonCpp or the
// rule library throws passes on to the host.

#include <json/value.h>
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>

#include "qarn/api_table.h"
#include "qarn/custrule.h"
#include "qarn/webapi.h"

static const char kApiName[] = "QARN.Core.SyslogClient.CustRule";
static const std::int32_t kApiVersion = 1;

static const int CUSTRULE_ERR_PARAM = 120;
static const int CUSTRULE_ERR_FAILED = 5001;
static const int CUSTRULE_ERR_PORT = 5009;
static const int CUSTRULE_ERR_SHARE = 5011;
static const int CUSTRULE_ERR_NAME = 5013;

// System log messages: source file, line of the logging call, rule name.
static const char kLogEnumFailed[] = "%s:%d Fail to enumerate customized rule";
static const char kLogGetFailed[] = "%s:%d Fail to get customized rule of Brisvale (%s)";
static const char kLogAddFailed[] = "%s:%d Fail to add customized rule of Brisvale (%s)";
static const char kLogSetFailed[] = "%s:%d Fail to set customized rule of Brisvale (%s)";
static const char kLogDeleteFailed[] = "%s:%d Fail to delete customized rule of Brisvale (%s)";
static const char kLogStartFailed[] = "%s:%d Fail to start customized rule of Brisvale (%s)";
static const char kLogStopFailed[] = "%s:%d Fail to stop customized rule of Brisvale (%s)";

// The allowed values of "protocol", as the JSON list the membership test takes.
static const char kProtocolList[] = "[\"tcp\", \"udp\"]";

// Log lines start with the bare source file name. The build also maps the
// source folder away for compilers without __FILE_NAME__.
#ifdef __FILE_NAME__
static const char kSourceFile[] = __FILE_NAME__;
#else
static const char kSourceFile[] = __FILE__;
#endif

static_assert(sizeof(void*) != 4 || (sizeof(APITableEntry) == 16 && sizeof(CheckTableEntry) == 24),
              "table rows must keep the host's 32-bit layout");
static_assert(sizeof(void*) != 8 || (sizeof(APITableEntry) == 32 && sizeof(CheckTableEntry) == 40),
              "table rows must keep the host's 64-bit layout");

// ---------------------------------------------------------------------------
// Shared helpers

// The rule's JSON form, the same for get and for every item of list.
static Json::Value RuleToJson(const _CUSTOMIZED_RULE_tag& rule) {
    Json::Value item;
    item["name"] = rule.name;
    item["format"] = rule.format;
    item["protocol"] = rule.protocol;
    item["port"] = Json::Value(static_cast<Json::Int>(rule.port));
    item["ssl"] = Json::Value(rule.ssl);
    item["enable"] = Json::Value(rule.enable);
    return item;
}

// Sets error 120 with {"name": parameter, "reason": reason}; returns the
// check's result, false.
static bool ParamError(QARN::APIResponse* response, const char* parameter, const char* reason) {
    Json::Value error;
    error["name"] = parameter;
    error["reason"] = reason;
    response->SetError(CUSTRULE_ERR_PARAM, error);
    return false;
}

// A parameter as the handler reads it, after its check has passed. Every
// parameter has the one default, null, so an absent optional one ("enable")
// reads as "", 0 or false.
static Json::Value Param(const QARN::APIRequest* request, const char* name) {
    return request->GetParam(name, Json::Value());
}

// Ends a handler with an error code and no data.
static void Fail(QARN::APIResponse* response, int code) {
    response->SetError(code, Json::Value());
}

// ---------------------------------------------------------------------------
// Checks

// How a parameter is fetched; PARAM_PROTOCOL is a string that must also be
// one of kProtocolList once every parameter has passed its type test.
enum ParamKind { PARAM_TEXT, PARAM_NUMBER, PARAM_FLAG, PARAM_PROTOCOL };

struct ParamSpec {
    const char* name;
    ParamKind kind;
};

// Each check's parameters, in the order they are tested.
static const ParamSpec kNameParams[] = {
    {"name", PARAM_TEXT},
};

static const ParamSpec kCreateParams[] = {
    {"name", PARAM_TEXT},
    {"format", PARAM_TEXT},
    {"port", PARAM_NUMBER},
    {"protocol", PARAM_PROTOCOL},
    {"ssl", PARAM_FLAG},
};

static const ParamSpec kSetParams[] = {
    {"name", PARAM_TEXT},
    {"origin_name", PARAM_TEXT},
    {"format", PARAM_TEXT},
    {"port", PARAM_NUMBER},
    {"protocol", PARAM_PROTOCOL},
    {"ssl", PARAM_FLAG},
};

// Why a fetched parameter cannot be used: null when it can, "required" when
// it is absent, "type" when it is of another type.
template <typename Param>
static const char* Problem(const Param& param) {
    if (!param.IsInvalid()) {
        return nullptr;
    }
    return param.IsSet() ? "type" : "required";
}

// Fetches one parameter as its kind asks and says what is wrong with it;
// the protocol's holder is kept in *protocol for the membership test.
static const char* Fetch(const QARN::APIRequest* request, const ParamSpec& spec,
                         QARN::APIParameter<std::string>* protocol) {
    switch (spec.kind) {
        case PARAM_NUMBER:
            return Problem(request->GetAndCheckInt(spec.name, QARN::PARAM_REQUIRED, nullptr));
        case PARAM_FLAG:
            return Problem(request->GetAndCheckBool(spec.name, QARN::PARAM_REQUIRED, nullptr));
        case PARAM_TEXT:
            return Problem(request->GetAndCheckString(spec.name, QARN::PARAM_REQUIRED, nullptr));
        case PARAM_PROTOCOL:
            *protocol = request->GetAndCheckString(spec.name, QARN::PARAM_REQUIRED, nullptr);
            return Problem(*protocol);
    }
    return nullptr;  // every kind has its case above
}

// True when the protocol is one of the allowed values. The list is parsed
// on the first test (its initialisation is thread-safe) and only read after.
static bool IsAllowedProtocol(const QARN::APIParameter<std::string>& protocol) {
    static const Json::Value allowed = QARN::WebAPIUtil::ParseJson(kProtocolList);
    return QARN::APIValidator::IsBelong(protocol, allowed);
}

// The one check procedure: fetch every parameter, then report the first
// that cannot be used, then the protocol's membership ("condition").
template <std::size_t N>
static bool CheckParams(QARN::APIRequest* request, QARN::APIResponse* response,
                        const ParamSpec (&specs)[N]) {
    const char* problems[N];
    QARN::APIParameter<std::string> protocol;
    for (std::size_t i = 0; i < N; ++i) {
        problems[i] = Fetch(request, specs[i], &protocol);
    }

    for (std::size_t i = 0; i < N; ++i) {
        if (problems[i] != nullptr) {
            return ParamError(response, specs[i].name, problems[i]);
        }
    }

    for (const ParamSpec& spec : specs) {
        if (spec.kind == PARAM_PROTOCOL && protocol.IsSet() && !IsAllowedProtocol(protocol)) {
            return ParamError(response, spec.name, "condition");
        }
    }
    return true;
}

static bool CustRuleListCheck(QARN::APIRequest*, QARN::APIResponse*) {
    return true;
}

// get, delete, enable and disable take the rule's name alone.
static bool CustRuleNameCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    return CheckParams(request, response, kNameParams);
}

static constexpr APICheckFunc CustRuleGetCheck = CustRuleNameCheck;
static constexpr APICheckFunc CustRuleDeleteCheck = CustRuleNameCheck;
static constexpr APICheckFunc CustRuleEnableCheck = CustRuleNameCheck;
static constexpr APICheckFunc CustRuleDisableCheck = CustRuleNameCheck;

static bool CustRuleCreateCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    return CheckParams(request, response, kCreateParams);
}

static bool CustRuleSetCheck(QARN::APIRequest* request, QARN::APIResponse* response) {
    return CheckParams(request, response, kSetParams);
}

// ---------------------------------------------------------------------------
// Handlers

// Every readable rule in enumeration order; "total" counts every enumerated
// name, also those that could not be read.
static void CustRuleList(QARN::APIRequest*, QARN::APIResponse* response) {
    std::list<std::string> names;
    if (QARNCustomizedRuleEnum(names) < 0) {
        syslog(LOG_ERR, kLogEnumFailed, kSourceFile, __LINE__);
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    Json::Value items(Json::arrayValue);
    for (const std::string& name : names) {
        _CUSTOMIZED_RULE_tag rule{};
        if (QARNCustomizedRuleGet(name, rule) < 0) {
            syslog(LOG_ERR, kLogGetFailed, kSourceFile, __LINE__, name.c_str());
            continue;
        }
        items.append(RuleToJson(rule));
    }

    Json::Value result;
    result["items"] = std::move(items);  // a copy would duplicate every item
    result["total"] = Json::Value(static_cast<Json::UInt>(names.size()));
    response->SetSuccess(result);
}

static void CustRuleGet(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = Param(request, "name").asString();

    _CUSTOMIZED_RULE_tag rule{};
    if (QARNCustomizedRuleGet(name, rule) < 0) {
        syslog(LOG_ERR, kLogGetFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(RuleToJson(rule));
}

static void CustRuleCreate(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = Param(request, "name").asString();
    const std::string format = Param(request, "format").asString();
    const std::string protocol = Param(request, "protocol").asString();
    const int port = Param(request, "port").asInt();
    const bool ssl = Param(request, "ssl").asBool();
    const bool enable = Param(request, "enable").asBool();

    if (QARNCustomizedRuleNameCheck(name) < 0) {
        Fail(response, CUSTRULE_ERR_NAME);
        return;
    }
    if (QARNCustomizedRulePortCheck(name, port, protocol) < 0) {
        Fail(response, CUSTRULE_ERR_PORT);
        return;
    }
    if (QARNCustomizedRuleShareCheck() < 0) {
        Fail(response, CUSTRULE_ERR_SHARE);
        return;
    }

    _CUSTOMIZED_RULE_tag rule{};
    rule.name = name;
    rule.format = format;
    rule.protocol = protocol;
    rule.port = port;
    rule.ssl = ssl;
    rule.enable = enable;

    if (QARNCustomizedRuleAdd(rule) < 0) {
        syslog(LOG_ERR, kLogAddFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(Json::Value());
}

// Byte-for-byte equality: a rename that changes only letter case is still
// a rename.
static bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Replaces a rule's settings, renaming it when "name" differs from
// "origin_name"; the stored enabled flag is kept.
static void CustRuleSet(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string originName = Param(request, "origin_name").asString();
    const std::string name = Param(request, "name").asString();
    const std::string format = Param(request, "format").asString();
    const std::string protocol = Param(request, "protocol").asString();
    const int port = Param(request, "port").asInt();
    const bool ssl = Param(request, "ssl").asBool();

    if (!SameName(name, originName) && QARNCustomizedRuleNameCheck(name) < 0) {
        Fail(response, CUSTRULE_ERR_NAME);
        return;
    }
    if (QARNCustomizedRulePortCheck(originName, port, protocol) < 0) {
        Fail(response, CUSTRULE_ERR_PORT);
        return;
    }
    if (static_cast<std::uint32_t>(port) > 0xFFFF) {
        Fail(response, CUSTRULE_ERR_PORT);
        return;
    }
    if (QARNCustomizedRuleShareCheck() < 0) {
        Fail(response, CUSTRULE_ERR_SHARE);
        return;
    }

    _CUSTOMIZED_RULE_tag rule{};
    if (QARNCustomizedRuleGet(originName, rule) < 0) {
        syslog(LOG_ERR, kLogGetFailed, kSourceFile, __LINE__, originName.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    rule.name = name;
    rule.format = format;
    rule.protocol = protocol;
    rule.port = port;
    rule.ssl = ssl;

    if (QARNCustomizedRuleSet(originName, rule) < 0) {
        syslog(LOG_ERR, kLogSetFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(Json::Value());
}

static void CustRuleDelete(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = Param(request, "name").asString();

    if (QARNCustomizedRuleDel(name) < 0) {
        syslog(LOG_ERR, kLogDeleteFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(Json::Value());
}

// Starts the rule's listener; the rule library then sets the stored flag.
static void CustRuleEnable(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = Param(request, "name").asString();

    if (QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_START) < 0) {
        syslog(LOG_ERR, kLogStartFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(Json::Value());
}

// Stops the rule's listener; the rule library then clears the stored flag.
static void CustRuleDisable(QARN::APIRequest* request, QARN::APIResponse* response) {
    const std::string name = Param(request, "name").asString();

    if (QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_STOP) < 0) {
        syslog(LOG_ERR, kLogStopFailed, kSourceFile, __LINE__, name.c_str());
        Fail(response, CUSTRULE_ERR_FAILED);
        return;
    }

    response->SetSuccess(Json::Value());
}

// ---------------------------------------------------------------------------
// Tables and entry points. The host matches rows by (api, version, method),
// so the two tables need not list the methods in the same order.

static const APITableEntry gAPITable[] = {
    {kApiName, kApiVersion, "list", CustRuleList},
    {kApiName, kApiVersion, "create", CustRuleCreate},
    {kApiName, kApiVersion, "delete", CustRuleDelete},
    {kApiName, kApiVersion, "get", CustRuleGet},
    {kApiName, kApiVersion, "set", CustRuleSet},
    {kApiName, kApiVersion, "enable", CustRuleEnable},
    {kApiName, kApiVersion, "disable", CustRuleDisable},
    {nullptr, 0, nullptr, nullptr},
};

// extra1 and extra2 are the host's; this module leaves them 0.
extern "C" const CheckTableEntry gCheckTable[] = {
    {kApiName, kApiVersion, "set", CustRuleSetCheck, 0, 0},
    {kApiName, kApiVersion, "get", CustRuleGetCheck, 0, 0},
    {kApiName, kApiVersion, "create", CustRuleCreateCheck, 0, 0},
    {kApiName, kApiVersion, "list", CustRuleListCheck, 0, 0},
    {kApiName, kApiVersion, "disable", CustRuleDisableCheck, 0, 0},
    {kApiName, kApiVersion, "enable", CustRuleEnableCheck, 0, 0},
    {kApiName, kApiVersion, "delete", CustRuleDeleteCheck, 0, 0},
    {nullptr, 0, nullptr, nullptr, 0, 0},
};

extern "C" const APITableEntry* GetAPITable() {
    return gAPITable;
}

extern "C" const CheckTableEntry* GetAPICheckTable() {
    return gCheckTable;
}

// The module's checks and handlers, reached through its tables, against a
// floor that makes the same rule-library calls and does only the JsonCpp
// work each method cannot avoid: reading its parameters from the request's
// JSON object, for create and set parsing the allowed protocols from their
// JSON text and testing the protocol against them, and building its answer. The rule library is the
// in-memory double of rule_double.cpp, so both sides pay the same for it and the ratio shows what
// the module and the framework add.
//
// Benchmarks come in threes: module/<case>, floor/<case> and
// handover/<case> (see RunHandover).
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "bench_support.h"
#include "qarn/webapi.h"
#include "rule_double.h"
#include "rule_json.h"

namespace {

using qarnbench::MakeRule;

const int kStoredRules = 10;

// Reading one parameter as the floor does: present, of the JSON type, value.
bool ReadString(const Json::Value& params, const char* key, std::string* out) {
    const Json::Value& v = params[key];
    if (!v.isString()) return false;
    *out = v.asString();
    return true;
}

bool ReadInt(const Json::Value& params, const char* key, int* out) {
    const Json::Value& v = params[key];
    if (!v.isInt()) return false;
    *out = v.asInt();
    return true;
}

bool ReadBool(const Json::Value& params, const char* key, bool* out) {
    const Json::Value& v = params[key];
    if (!v.isBool()) return false;
    *out = v.asBool();
    return true;
}

// The protocol test as create and set must make it: the allowed protocols
// are parsed from their JSON text on every call, by one reader set up once,
// and the protocol is looked for among the strings parsed.
bool IsListedProtocol(const std::string& protocol) {
    static const char kList[] = "[\"tcp\", \"udp\"]";
    static const std::unique_ptr<Json::CharReader> reader(
        Json::CharReaderBuilder().newCharReader());
    Json::Value list;
    if (!reader->parse(kList, kList + sizeof kList - 1, &list, nullptr)) return false;
    for (const Json::Value& member : list) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (member.getString(&begin, &end) &&
            protocol.size() == static_cast<std::size_t>(end - begin) &&
            std::memcmp(protocol.data(), begin, protocol.size()) == 0)
            return true;
    }
    return false;
}

using qarntest::RuleJson;

// Each floor returns the answer's data; a null answer where the method
// answers null is still built, as the module builds it.
Json::Value FloorList(const Json::Value&) {
    std::list<std::string> names;
    Json::Value items(Json::arrayValue);
    if (QARNCustomizedRuleEnum(names) < 0) return Json::Value();
    for (const std::string& name : names) {
        _CUSTOMIZED_RULE_tag rule;
        if (QARNCustomizedRuleGet(name, rule) < 0) continue;
        items.append(RuleJson(rule));
    }
    Json::Value result;
    result["items"] = std::move(items);
    result["total"] = Json::UInt(names.size());
    return result;
}

Json::Value FloorGet(const Json::Value& params) {
    std::string name;
    _CUSTOMIZED_RULE_tag rule;
    if (!ReadString(params, "name", &name)) return Json::Value();
    if (QARNCustomizedRuleGet(name, rule) < 0) return Json::Value();
    return RuleJson(rule);
}

Json::Value FloorCreate(const Json::Value& params) {
    _CUSTOMIZED_RULE_tag rule;
    rule.enable = false;
    if (!ReadString(params, "name", &rule.name) || !ReadString(params, "format", &rule.format) ||
        !ReadInt(params, "port", &rule.port) || !ReadString(params, "protocol", &rule.protocol) ||
        !ReadBool(params, "ssl", &rule.ssl))
        return Json::Value();
    if (!IsListedProtocol(rule.protocol)) return Json::Value();
    ReadBool(params, "enable", &rule.enable);
    if (QARNCustomizedRuleNameCheck(rule.name) < 0 ||
        QARNCustomizedRulePortCheck(rule.name, rule.port, rule.protocol) < 0 ||
        QARNCustomizedRuleShareCheck() < 0 || QARNCustomizedRuleAdd(rule) < 0)
        return Json::Value();
    return Json::Value();
}

Json::Value FloorSet(const Json::Value& params) {
    std::string origin, name, format, protocol;
    int port = 0;
    bool ssl = false;
    if (!ReadString(params, "name", &name) || !ReadString(params, "origin_name", &origin) ||
        !ReadString(params, "format", &format) || !ReadInt(params, "port", &port) ||
        !ReadString(params, "protocol", &protocol) || !ReadBool(params, "ssl", &ssl))
        return Json::Value();
    if (!IsListedProtocol(protocol)) return Json::Value();
    if (name != origin && QARNCustomizedRuleNameCheck(name) < 0) return Json::Value();
    if (QARNCustomizedRulePortCheck(origin, port, protocol) < 0) return Json::Value();
    if (static_cast<unsigned>(port) > 0xFFFF) return Json::Value();
    if (QARNCustomizedRuleShareCheck() < 0) return Json::Value();
    _CUSTOMIZED_RULE_tag rule;
    if (QARNCustomizedRuleGet(origin, rule) < 0) return Json::Value();
    rule.name = name;
    rule.format = format;
    rule.protocol = protocol;
    rule.port = port;
    rule.ssl = ssl;
    QARNCustomizedRuleSet(origin, rule);
    return Json::Value();
}

Json::Value FloorDelete(const Json::Value& params) {
    std::string name;
    if (ReadString(params, "name", &name)) QARNCustomizedRuleDel(name);
    return Json::Value();
}

Json::Value FloorEnable(const Json::Value& params) {
    std::string name;
    if (ReadString(params, "name", &name))
        QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_START);
    return Json::Value();
}

Json::Value FloorDisable(const Json::Value& params) {
    std::string name;
    if (ReadString(params, "name", &name))
        QARNCustomziedRuleControl(name, CUSTOMIZED_RULE_CMD_STOP);
    return Json::Value();
}

// Undoes what one call changed so that every iteration does the same work;
// run on both sides.
void UndoNothing() {}
void UndoCreate() {
    qarnbench::DoubleErase("bench-new");
}
void UndoDelete() {
    qarnbench::DoubleInsert(MakeRule(2));
}

struct Case {
    const char* label;
    const char* method;
    int storedRules;
    Json::Value (*floor)(const Json::Value&);
    void (*undo)();
    Json::Value params;
};

Json::Value NameParams(const char* name) {
    Json::Value p;
    p["name"] = name;
    return p;
}

std::list<Case> Cases() {
    Json::Value create;
    create["name"] = "bench-new";
    create["format"] = "<%PRI%>%TIMESTAMP% %HOSTNAME% %msg%";
    create["port"] = 60000;
    create["protocol"] = "tcp";
    create["ssl"] = false;
    create["enable"] = true;

    Json::Value set;
    set["origin_name"] = "rule-000001";
    set["name"] = "rule-000001";
    set["format"] = "%msg%";
    set["port"] = 1;
    set["protocol"] = "udp";
    set["ssl"] = true;

    return {
        {"list/10", "list", 10, FloorList, UndoNothing, Json::Value(Json::objectValue)},
        {"list/1000", "list", 1000, FloorList, UndoNothing, Json::Value(Json::objectValue)},
        {"get", "get", kStoredRules, FloorGet, UndoNothing, NameParams("rule-000001")},
        {"create", "create", kStoredRules, FloorCreate, UndoCreate, create},
        {"set", "set", kStoredRules, FloorSet, UndoNothing, set},
        {"delete", "delete", kStoredRules, FloorDelete, UndoDelete, NameParams("rule-000002")},
        {"enable", "enable", kStoredRules, FloorEnable, UndoNothing, NameParams("rule-000003")},
        {"disable", "disable", kStoredRules, FloorDisable, UndoNothing, NameParams("rule-000003")},
    };
}

void RunModule(benchmark::State& state, const qarnbench::Module* module, const Case* c) {
    qarnbench::DoubleReset(c->storedRules);
    qarnbench::Module::Pair fn = module->Find(c->method);
    const QARN::APIRequest request(c->params);
    bool ok = true;
    for (auto _ : state) {
        QARN::APIResponse response;
        if (fn.check(const_cast<QARN::APIRequest*>(&request), &response))
            fn.handler(const_cast<QARN::APIRequest*>(&request), &response);
        ok = ok && response.IsSuccess() && response.OutcomeCount() == 1;
        benchmark::DoNotOptimize(response);
        c->undo();
    }
    if (!ok) state.SkipWithError("the module did not answer success");
}

void RunFloor(benchmark::State& state, const Case* c) {
    qarnbench::DoubleReset(c->storedRules);
    for (auto _ : state) {
        Json::Value answer = c->floor(c->params);
        benchmark::DoNotOptimize(answer);
        c->undo();
    }
}

// The floor plus handing its answer to a response, which the framework's
// interface takes by const reference and therefore copies: the part of the
// module's cost that no module can avoid.
void RunHandover(benchmark::State& state, const Case* c) {
    qarnbench::DoubleReset(c->storedRules);
    for (auto _ : state) {
        QARN::APIResponse response;
        response.SetSuccess(c->floor(c->params));
        benchmark::DoNotOptimize(response);
        c->undo();
    }
}

}  // namespace

int main(int argc, char** argv) {
    qarnbench::Module module;
    static const std::list<Case> cases = Cases();
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(
            (std::string("module/") + c.label).c_str(), RunModule, &module, &c);
        benchmark::RegisterBenchmark((std::string("floor/") + c.label).c_str(), RunFloor, &c);
        benchmark::RegisterBenchmark((std::string("handover/") + c.label).c_str(), RunHandover, &c);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

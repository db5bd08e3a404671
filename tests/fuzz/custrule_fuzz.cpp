// Fuzz target for the rule module: arbitrary bytes become one request (a
// method and a parameter object) and a script for the rule library; the
// request then goes through the loaded module exactly as the host sends it:
// the method's check, then its handler only if the check passed, both found
// by (api, version, method) in the module's tables.
//
// The rule library and the system log are stood in for by this executable
// (which exports them, so the module binds to them rather than to the real
// libraries). Whatever the input, these must hold, or the target aborts:
//  - a failing check sets exactly one error 120 whose data is exactly
//    {"name", "reason"}, naming the first unusable parameter of the method in
//    its order (or the protocol condition); a passing check sets nothing, and
//    only when every parameter is usable; checks log nothing;
//  - a handler sets exactly one outcome: success with the method's data, or
//    an error among the method's codes with null data, logging exactly the
//    lines its outcome calls for; the first negative result of the rule
//    library decides the code and ends the calls into it;
//  - checks throw nothing; out of a handler pass only the stand-in's own
//    exception and JsonCpp's for create's "enable" of a type no flag converts
//    from (a string, array or object).
//
// Input layout (every read past the end yields zero):
//   byte 0       method: list get create set delete enable disable (mod 7)
//   byte 1       0xFF: no parameters (null); else the number of members (mod 9)
//   per member   a key byte and a value (see ReadValue)
//   the rest     read by the stand-in as the rule library is called: one
//                result byte per call (see NextResult), then for Enum the names
//                and for Get the record it hands back.
#include <json/value.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "module_loading.h"
#include "qarn/api_table.h"
#include "qarn/custrule.h"
#include "qarn/webapi.h"
#include "rule_json.h"
#include "syslog_capture.h"

namespace {

const char kApiName[] = "QARN.Core.SyslogClient.CustRule";
const int kLogErr = 3;

// The call under test, printed when an invariant breaks.
struct Current {
    const char* method = nullptr;
    const Json::Value* params = nullptr;
    const QARN::APIResponse* response = nullptr;
};
Current gCurrent;

// Inputs carry strings of thousands of bytes; reports show their start.
std::string Clip(const std::string& text) {
    const std::size_t most = 400;
    return text.size() <= most ? text : text.substr(0, most) + "...";
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "custrule_fuzz: %s\n", Clip(what).c_str());
    if (gCurrent.method != nullptr) {
        std::fprintf(stderr,
                     "method %s, params %s\n",
                     gCurrent.method,
                     Clip(gCurrent.params->toStyledString()).c_str());
        if (gCurrent.response != nullptr) {
            std::fprintf(
                stderr, "answer %s\n", Clip(gCurrent.response->ToJson().toStyledString()).c_str());
        }
    }
    std::fflush(stderr);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// Sequential reader over the input; zero once the bytes run out.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t Word() {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | Byte();
        return w;
    }
    std::string Text(std::size_t length) {
        std::size_t n = std::min(length, size_ - pos_);
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// The request

enum Kind { STRING, INT, BOOL };
struct Param {
    const char* name;
    Kind kind;
};

struct MethodSpec {
    const char* name;
    std::vector<Param> params;  // in the check's test order
    std::vector<int> errors;    // codes the handler may set
    bool hasProtocolCondition;
};

const std::vector<MethodSpec>& Methods() {
    static const std::vector<Param> byName = {{"name", STRING}};
    static const std::vector<MethodSpec> methods = {
        {"list", {}, {5001}, false},
        {"get", byName, {5001}, false},
        {"create",
         {{"name", STRING}, {"format", STRING}, {"port", INT}, {"protocol", STRING}, {"ssl", BOOL}},
         {5001, 5009, 5011, 5013},
         true},
        {"set",
         {{"name", STRING},
          {"origin_name", STRING},
          {"format", STRING},
          {"port", INT},
          {"protocol", STRING},
          {"ssl", BOOL}},
         {5001, 5009, 5011, 5013},
         true},
        {"delete", byName, {5001}, false},
        {"enable", byName, {5001}, false},
        {"disable", byName, {5001}, false},
    };
    return methods;
}

const char* const kKeys[] = {
    "name", "origin_name", "format", "port", "protocol", "ssl", "enable", "other"};

// Strings that mean something to the module or the framework, and the
// extremes: empty, a long one, one with a NUL byte.
std::string TokenString(std::uint8_t pick) {
    switch (pick % 12) {
        case 0:
            return "";
        case 1:
            return "tcp";
        case 2:
            return "udp";
        case 3:
            return "TCP";
        case 4:
            return "tcp ";
        case 5:
            return "web";
        case 6:
            return "rule-1";
        case 7:
            return std::string(5000, 'r');
        case 8:
            return std::string("tc\0p", 4);
        case 9:
            return "%s%n%d";
        case 10:
            return "514";
        default:
            return "true";
    }
}

int TokenInt(std::uint8_t pick) {
    static const int values[] = {0,
                                 1,
                                 -1,
                                 514,
                                 65535,
                                 65536,
                                 std::numeric_limits<int>::max(),
                                 std::numeric_limits<int>::min()};
    return values[pick % 8];
}

// A parameter value of any JSON type, of the right type or not.
Json::Value ReadValue(Bytes& in) {
    std::uint8_t type = in.Byte() % 12;
    std::uint8_t pick = in.Byte();
    switch (type) {
        case 0:
            return Json::Value();
        case 1:
            return Json::Value(false);
        case 2:
            return Json::Value(true);
        case 3:
            return Json::Value(static_cast<int>(in.Word()));
        case 4:
            return Json::Value(TokenInt(pick));
        case 5: {
            static const Json::Int64 values[] = {Json::Int64(std::numeric_limits<int>::max()) + 1,
                                                 Json::Int64(std::numeric_limits<int>::min()) - 1,
                                                 std::numeric_limits<Json::Int64>::max(),
                                                 std::numeric_limits<Json::Int64>::min()};
            return Json::Value(values[pick % 4]);
        }
        case 6: {
            static const Json::UInt64 values[] = {std::numeric_limits<Json::UInt64>::max(),
                                                  Json::UInt64(1) << 32,
                                                  Json::UInt64(1) << 31,
                                                  Json::UInt64(514)};
            return Json::Value(values[pick % 4]);
        }
        case 7: {
            static const double values[] = {0.0,
                                            -0.0,
                                            1.5,
                                            514.0,
                                            65536.0,
                                            2147483647.0,
                                            2147483648.0,
                                            -2147483648.0,
                                            1e300,
                                            std::numeric_limits<double>::infinity(),
                                            std::numeric_limits<double>::quiet_NaN(),
                                            -1e-300};
            return Json::Value(values[pick % 12]);
        }
        case 8:
            return Json::Value(in.Text(pick));
        case 9:
            return Json::Value(TokenString(pick));
        case 10: {
            Json::Value array(Json::arrayValue);
            if (pick & 1) array.append("tcp");
            return array;
        }
        default: {
            Json::Value object(Json::objectValue);
            if (pick & 1) object["name"] = "web";
            return object;
        }
    }
}

Json::Value ReadParams(Bytes& in) {
    std::uint8_t shape = in.Byte();
    if (shape == 0xFF) return Json::Value();
    Json::Value params(Json::objectValue);
    for (int i = shape % 9; i > 0; --i) {
        const char* key = kKeys[in.Byte() % 8];
        params[key] = ReadValue(in);
    }
    return params;
}

// ---------------------------------------------------------------------------
// The typing rules the checks rely on, written out independently of the
// framework, to predict the one error a check must report.

bool IsOfKind(const Json::Value& v, Kind kind) {
    switch (kind) {
        case STRING:
            return v.isString();
        case BOOL:
            return v.isBool();
        case INT:
            if (v.type() == Json::intValue) {
                return v.asLargestInt() >= std::numeric_limits<int>::min() &&
                       v.asLargestInt() <= std::numeric_limits<int>::max();
            }
            if (v.type() == Json::uintValue) {
                return v.asLargestUInt() <= Json::LargestUInt(std::numeric_limits<int>::max());
            }
            if (v.type() == Json::realValue) {
                double d = v.asDouble();
                return std::isfinite(d) && std::floor(d) == d && d >= -2147483648.0 &&
                       d <= 2147483647.0;
            }
            return false;
    }
    return false;
}

struct Expected {
    bool pass;
    std::string name;
    std::string reason;
};

Expected ExpectedCheck(const MethodSpec& method, const Json::Value& params) {
    for (const Param& p : method.params) {
        const Json::Value* v =
            params.isObject() ? params.find(p.name, p.name + std::strlen(p.name)) : nullptr;
        if (v == nullptr || v->isNull()) return {false, p.name, "required"};
        if (!IsOfKind(*v, p.kind)) return {false, p.name, "type"};
    }
    if (method.hasProtocolCondition) {
        std::string protocol = params["protocol"].asString();
        if (protocol != "tcp" && protocol != "udp") return {false, "protocol", "condition"};
    }
    return {true, "", ""};
}

// ---------------------------------------------------------------------------
// The rule library's stand-in, scripted by the rest of the input.

struct RuleError {
    const char* function;
};

struct Script {
    Bytes* in = nullptr;
    std::size_t enumerated = 0;            // names the last Enum appended
    std::vector<Json::Value> readRecords;  // records of successful Gets, in order
    int failedGets = 0;
    std::vector<std::string> logs;
    // Every rule-library call that returned, with its result, in order.
    std::vector<std::pair<std::string, int>> calls;
};
Script gScript;

// The next call's result: 0, 1, -1, INT_MAX, INT_MIN, or a throw.
int NextResult(const char* function) {
    static const int results[] = {
        0, 1, -1, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    std::uint8_t pick = gScript.in->Byte() % 6;
    if (pick == 5) throw RuleError{function};
    gScript.calls.emplace_back(function, results[pick]);
    return results[pick];
}

}  // namespace

// The nine functions of the rule library, as the module calls them.
int QARNCustomizedRuleEnum(std::list<std::string>& names) {
    int result = NextResult("Enum");
    // Names are appended also on failure: the module must discard them.
    std::size_t count = gScript.in->Byte() % 5;
    for (std::size_t i = 0; i < count; ++i) names.push_back(TokenString(gScript.in->Byte()));
    gScript.enumerated = names.size();
    return result;
}

int QARNCustomizedRuleGet(const std::string&, _CUSTOMIZED_RULE_tag& rule) {
    int result = NextResult("Get");
    // The record is written also on failure: the module must not use it.
    rule.name = TokenString(gScript.in->Byte());
    rule.format = TokenString(gScript.in->Byte());
    rule.protocol = TokenString(gScript.in->Byte());
    rule.port = TokenInt(gScript.in->Byte());
    std::uint8_t flags = gScript.in->Byte();
    rule.ssl = flags & 1;
    rule.enable = flags & 2;
    if (result < 0) {
        ++gScript.failedGets;
    } else {
        gScript.readRecords.push_back(qarntest::RuleJson(rule));
    }
    return result;
}

int QARNCustomizedRuleAdd(const _CUSTOMIZED_RULE_tag&) {
    return NextResult("Add");
}
int QARNCustomizedRuleSet(const std::string&, const _CUSTOMIZED_RULE_tag&) {
    return NextResult("Set");
}
int QARNCustomizedRuleDel(const std::string&) {
    return NextResult("Del");
}
int QARNCustomziedRuleControl(const std::string&, _CUSTOMIZED_RULE_CMD_tag) {
    return NextResult("Control");
}
int QARNCustomizedRuleNameCheck(const std::string&) {
    return NextResult("NameCheck");
}
int QARNCustomizedRulePortCheck(const std::string&, int, const std::string&) {
    return NextResult("PortCheck");
}
int QARNCustomizedRuleShareCheck() {
    return NextResult("ShareCheck");
}

// The system log, captured (tests/support defines its entry points in this
// executable).
namespace {
void Capture(int priority, const char* line) {
    Require(priority == kLogErr, "log line not at LOG_ERR without facility");
    gScript.logs.push_back(line);
}
}  // namespace

namespace {

// ---------------------------------------------------------------------------
// The module, loaded once and reached by triple as the host reaches it.

struct Entry {
    APICheckFunc check;
    APIHandlerFunc handler;
};

std::vector<Entry> LoadModule() {
    // QARN_FUZZ_MODULE names another build of the module to put through
    // the same input, e.g. one built with other flags or by an integrator.
    const char* path = std::getenv("QARN_FUZZ_MODULE");
    if (path == nullptr || *path == '\0') path = QARN_MODULE_PATH;
    qarntest::SetSyslogSink(Capture);
    try {
        const moduleloading::Tables tables = moduleloading::ReadTables(moduleloading::Open(path));
        std::vector<Entry> entries;
        for (const MethodSpec& m : Methods()) {
            const APITableEntry* handler = moduleloading::FindRow(tables.api, kApiName, m.name);
            const CheckTableEntry* check = moduleloading::FindRow(tables.checks, kApiName, m.name);
            if (check == nullptr || handler == nullptr)
                Fail(std::string("no rows for method ") + m.name);
            entries.push_back({check->check, handler->handler});
        }
        return entries;
    } catch (const std::runtime_error& e) {
        Fail(std::string("cannot load the module: ") + e.what());
    }
}

const std::vector<Entry>& Module() {
    static const std::vector<Entry> entries = LoadModule();
    return entries;
}

void VerifyCheck(const MethodSpec& m, const Json::Value& params, bool passed,
                 const QARN::APIResponse& response) {
    Require(gScript.logs.empty(), "a check logged");
    Expected expected = ExpectedCheck(m, params);
    if (passed) {
        Require(response.OutcomeCount() == 0, "passing check touched the response");
        if (!expected.pass) Fail("check passed; expected " + expected.name + "/" + expected.reason);
        return;
    }
    Require(response.OutcomeCount() == 1, "failing check did not set exactly one error");
    Require(!response.IsSuccess() && response.ErrorCode() == 120, "check error not 120");
    const Json::Value& data = response.Data();
    Require(
        data.isObject() && data.size() == 2 && data["name"].isString() && data["reason"].isString(),
        "check error data is not {name, reason}");
    if (expected.pass) Fail("check failed; expected a pass");
    if (data["name"].asString() != expected.name || data["reason"].asString() != expected.reason)
        Fail("check reported the wrong parameter or reason; expected " + expected.name + "/" +
             expected.reason);
}

bool IsRuleObject(const Json::Value& v) {
    return v.isObject() && v.size() == 6 && v["name"].isString() && v["format"].isString() &&
           v["protocol"].isString() && v["port"].isInt() && v["ssl"].isBool() &&
           v["enable"].isBool();
}

// "<source file>:<line> Fail to ...", the form of every log line.
bool IsLogLine(const std::string& line) {
    static const std::string file = "Core.SyslogClient.CustRule.cpp:";
    if (line.compare(0, file.size(), file) != 0) return false;
    std::size_t i = file.size();
    std::size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i > digits && line.compare(i, 9, " Fail to ") == 0;
}

// The code a handler other than list must answer, given the library's
// results: the first negative one decides (name, port and share checks have
// codes of their own) and nothing may be called after it. set also refuses
// a port outside 0..65535 right after the port check. 0 means success.
int ExpectedHandlerCode(const MethodSpec& m, const Json::Value& params) {
    const auto& calls = gScript.calls;
    bool outOfRange = std::strcmp(m.name, "set") == 0 &&
                      static_cast<std::uint32_t>(params["port"].asInt()) > 0xFFFF;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& fn = calls[i].first;
        bool last = i + 1 == calls.size();
        if (calls[i].second < 0) {
            Require(last, "rule library called after a refusal or failure");
            if (fn == "NameCheck") return 5013;
            if (fn == "PortCheck") return 5009;
            if (fn == "ShareCheck") return 5011;
            Require(!outOfRange, "set went past an out-of-range port");
            return 5001;
        }
        if (fn == "PortCheck" && outOfRange) {
            Require(last, "set went past an out-of-range port");
            return 5009;
        }
    }
    Require(!outOfRange, "set accepted a port outside 0..65535");
    return 0;
}

void VerifyHandler(const MethodSpec& m, const Json::Value& params,
                   const QARN::APIResponse& response) {
    for (const std::string& line : gScript.logs) {
        if (!IsLogLine(line)) Fail("malformed log line \"" + line + "\"");
    }
    const std::string name = m.name;
    Require(response.OutcomeCount() == 1, "handler did not set exactly one outcome");
    std::size_t logs = gScript.logs.size();
    if (!response.IsSuccess()) {
        int code = response.ErrorCode();
        bool known = false;
        for (int c : m.errors) known = known || c == code;
        Require(known, "handler set an unexpected code");
        Require(response.Data().isNull(), "handler error with data");
        // Only a failing library operation is logged; refused checks are not.
        Require(logs == (code == 5001 ? 1u : 0u), "wrong number of log lines for the error");
        if (name == "list") {
            Require(gScript.calls.size() == 1 && gScript.calls[0].second < 0,
                    "list failed without a failed enumeration, or read after it");
        } else if (code != ExpectedHandlerCode(m, params)) {
            Fail("handler answered " + std::to_string(code) + ", expected " +
                 std::to_string(ExpectedHandlerCode(m, params)));
        }
        return;
    }
    const Json::Value& data = response.Data();
    if (name == "list") {
        Require(!gScript.calls.empty() && gScript.calls[0].second >= 0,
                "list succeeded after a failed enumeration");
        Require(data.isObject() && data.size() == 2 && data["items"].isArray() &&
                    data["total"].isUInt(),
                "list data is not {items, total}");
        Require(data["total"].asLargestUInt() == gScript.enumerated,
                "list total is not the number of names");
        Require(data["items"].size() == gScript.readRecords.size(),
                "list items are not the readable rules");
        for (Json::ArrayIndex i = 0; i < data["items"].size(); ++i) {
            Require(IsRuleObject(data["items"][i]) && data["items"][i] == gScript.readRecords[i],
                    "list item differs from the rule read");
        }
        Require(logs == static_cast<std::size_t>(gScript.failedGets),
                "list must log each unreadable rule once");
        return;
    }
    Require(logs == 0, "a successful handler logged");
    if (ExpectedHandlerCode(m, params) != 0) Fail("a refusal or failure answered as success");
    if (name == "get") {
        Require(
            gScript.readRecords.size() == 1 && IsRuleObject(data) && data == gScript.readRecords[0],
            "get data is not the rule read");
        return;
    }
    Require(data.isNull(), "handler success with data");
}

// With QARN_FUZZ_TRACE set, each input's request and answer are printed:
// handy to see what a corpus file exercises.
void Trace(const MethodSpec& m, const Json::Value& params, const QARN::APIResponse& response,
           const char* how) {
    static const bool on = std::getenv("QARN_FUZZ_TRACE") != nullptr;
    if (!on) return;
    Json::Value answer = response.ToJson();
    std::printf("  %s %s -> %s [%s, %zu log lines]\n",
                m.name,
                params.toStyledString().c_str(),
                answer.toStyledString().c_str(),
                how,
                gScript.logs.size());
}

// Whether params hold an "enable" that asBool refuses.
bool EnableNotAFlag(const Json::Value& params) {
    if (!params.isObject() || !params.isMember("enable")) return false;
    const Json::Value& enable = params["enable"];
    return !enable.isNull() && !enable.isBool() && !enable.isNumeric();
}

// Runs the method as the host does. The stand-in's own exception may end the
// handler, and so may JsonCpp's where EnableNotAFlag; anything else aborts.
void Run(const MethodSpec& m, const Entry& e, const Json::Value& params) {
    QARN::APIRequest request(params);
    QARN::APIResponse response;
    gCurrent = {m.name, &params, &response};
    bool passed;
    try {
        passed = e.check(&request, &response);
    } catch (const Json::Exception& error) {
        // Checks read parameters only through the checked getters, which
        // never throw: an exception here is the module's fault.
        Fail(std::string("check threw a JSON exception: ") + error.what());
    }
    VerifyCheck(m, params, passed, response);
    if (!passed) {
        Trace(m, params, response, "check");
        return;
    }
    try {
        e.handler(&request, &response);
    } catch (const Json::Exception& error) {
        // The one conversion no check guards: create's optional "enable" of
        // a type that does not convert to a flag.
        Require(std::strcmp(m.name, "create") == 0 && EnableNotAFlag(params),
                (std::string("handler threw a JSON exception: ") + error.what()).c_str());
        Trace(m, params, response, "handler threw JSON");
        return;
    } catch (const RuleError& error) {
        Require(response.OutcomeCount() == 0, "outcome set before a throw passed out");
        Trace(m, params, response, error.function);
        return;
    }
    VerifyHandler(m, params, response);
    Trace(m, params, response, "handler");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Entry>& module = Module();
    Bytes in(data, size);
    std::size_t index = in.Byte() % Methods().size();
    Json::Value params = ReadParams(in);

    gScript = Script();
    gScript.in = &in;
    try {
        Run(Methods()[index], module[index], params);
    } catch (...) {
        gCurrent.response = nullptr;  // gone with the call
        Fail(std::string("an unexpected exception passed out of method ") + Methods()[index].name);
    }
    gScript.in = nullptr;
    gCurrent = Current();
    return 0;
}

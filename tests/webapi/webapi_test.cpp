// The framework's typing rules, validators, membership test, strict parse and
// the response's outcome bookkeeping, and the parser's UTF-8 rules.
#include "qarn/webapi.h"

#include "qarn/json_text.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Json {
// Readable failure messages for JSON values.
void PrintTo(const Value& value, std::ostream* os) {
    *os << FastWriter().write(value);
}
}  // namespace Json

namespace {

using QARN::APIParameter;
using QARN::APIRequest;
using QARN::APIResponse;
using QARN::APIValidator;
using QARN::PARAM_OPTIONAL;
using QARN::PARAM_REQUIRED;
using QARN::WebAPIUtil;

enum Holder { STR, INT, INT64, BOOL, LIST };

struct TypingCase {
    const char* label;
    bool present;       // false: the key is missing from the request
    Json::Value value;  // the parameter's JSON value when present
    Holder holder;
    bool set;
    bool invalid;
    Json::Value got;  // what Get() returns
};

std::ostream& operator<<(std::ostream& os, const TypingCase& c) {
    return os << c.label;
}

const Json::Value kNull;

// A JSON array of strings, as a string list holder's Get() answers it.
Json::Value Strings(std::initializer_list<const char*> items) {
    Json::Value a(Json::arrayValue);
    for (const char* i : items) a.append(i);
    return a;
}

Json::Value Mixed() {
    Json::Value a = Strings({"10.0.0.1"});
    a.append(1);
    return a;
}

const std::vector<TypingCase> kTypingCases = {
    {"absent_string", false, kNull, STR, false, true, ""},
    {"absent_int", false, kNull, INT, false, true, 0},
    {"absent_bool", false, kNull, BOOL, false, true, false},
    {"null_string", true, kNull, STR, false, true, ""},
    {"null_int", true, kNull, INT, false, true, 0},
    {"null_bool", true, kNull, BOOL, false, true, false},

    {"string_string", true, "tcp", STR, true, false, "tcp"},
    {"empty_string", true, "", STR, true, false, ""},
    {"int_as_string", true, 1514, STR, true, true, ""},
    {"bool_as_string", true, true, STR, true, true, ""},
    {"array_as_string", true, Json::Value(Json::arrayValue), STR, true, true, ""},
    {"object_as_string", true, Json::Value(Json::objectValue), STR, true, true, ""},

    {"int_zero", true, 0, INT, true, false, 0},
    {"int_minus_one", true, -1, INT, true, false, -1},
    {"int_max", true, 2147483647, INT, true, false, 2147483647},
    {"int_min", true, Json::Int64(-2147483648LL), INT, true, false, Json::Int(-2147483647 - 1)},
    {"int_above_max", true, Json::Int64(2147483648LL), INT, true, true, 0},
    {"uint_above_max", true, Json::UInt(2147483648u), INT, true, true, 0},
    {"int_below_min", true, Json::Int64(-2147483649LL), INT, true, true, 0},
    {"real_fraction", true, 1.5, INT, true, true, 0},
    {"real_integral", true, 1514.0, INT, true, false, 1514},
    {"real_above_max", true, 2147483648.0, INT, true, true, 0},
    {"real_huge", true, 1e300, INT, true, true, 0},
    {"string_digits_as_int", true, "1514", INT, true, true, 0},
    {"bool_as_int", true, true, INT, true, true, 0},

    // A 64-bit int: past 32 bits, up to the last integral value of 64.
    {"int64_above_int",
     true,
     Json::Int64(4294967296LL),
     INT64,
     true,
     false,
     Json::Int64(4294967296LL)},
    {"int64_max", true, Json::Int64(INT64_MAX), INT64, true, false, Json::Int64(INT64_MAX)},
    {"int64_min", true, Json::Int64(INT64_MIN), INT64, true, false, Json::Int64(INT64_MIN)},
    {"uint64_above_max",
     true,
     Json::UInt64(9223372036854775808ULL),
     INT64,
     true,
     true,
     Json::Int64(0)},
    {"real_int64_integral",
     true,
     1099511627776.0,
     INT64,
     true,
     false,
     Json::Int64(1099511627776LL)},
    {"real_int64_at_two63", true, 9223372036854775808.0, INT64, true, true, Json::Int64(0)},
    {"real_int64_fraction", true, 2.5, INT64, true, true, Json::Int64(0)},
    {"string_as_int64", true, "4294967296", INT64, true, true, Json::Int64(0)},
    {"absent_int64", false, kNull, INT64, false, true, Json::Int64(0)},

    {"bool_true", true, true, BOOL, true, false, true},
    {"bool_false", true, false, BOOL, true, false, false},
    {"zero_as_bool", true, 0, BOOL, true, true, false},
    {"one_as_bool", true, 1, BOOL, true, true, false},
    {"string_true_as_bool", true, "true", BOOL, true, true, false},

    {"absent_list", false, kNull, LIST, false, true, Strings({})},
    {"null_list", true, kNull, LIST, false, true, Strings({})},
    {"list_of_strings",
     true,
     Strings({"10.0.0.1", "", "::1"}),
     LIST,
     true,
     false,
     Strings({"10.0.0.1", "", "::1"})},
    {"empty_list", true, Strings({}), LIST, true, false, Strings({})},
    {"list_with_a_number", true, Mixed(), LIST, true, true, Strings({})},
    {"list_with_a_null",
     true,
     [] {
         Json::Value a(Json::arrayValue);
         a.append(Json::Value());
         return a;
     }(),
     LIST,
     true,
     true,
     Strings({})},
    {"string_as_list", true, "10.0.0.1", LIST, true, true, Strings({})},
    {"object_as_list", true, Json::Value(Json::objectValue), LIST, true, true, Strings({})},
};

class Typing : public ::testing::TestWithParam<TypingCase> {};

TEST_P(Typing, RequiredHolderJudgesPresenceAndType) {
    const TypingCase& c = GetParam();
    Json::Value params(Json::objectValue);
    params["other"] = "x";
    if (c.present) params["p"] = c.value;
    APIRequest request(params);

    bool set = false, invalid = false;
    Json::Value got;
    switch (c.holder) {
        case STR: {
            APIParameter<std::string> h;
            h = request.GetAndCheckString("p", PARAM_REQUIRED, nullptr);
            set = h.IsSet(), invalid = h.IsInvalid(), got = h.Get();
            break;
        }
        case INT: {
            APIParameter<int> h;
            h = request.GetAndCheckInt("p", PARAM_REQUIRED, nullptr);
            set = h.IsSet(), invalid = h.IsInvalid(), got = h.Get();
            break;
        }
        case INT64: {
            APIParameter<int64_t> h;
            h = request.GetAndCheckInt64("p", PARAM_REQUIRED, nullptr);
            set = h.IsSet(), invalid = h.IsInvalid(), got = Json::Int64(h.Get());
            break;
        }
        case BOOL: {
            APIParameter<bool> h;
            h = request.GetAndCheckBool("p", PARAM_REQUIRED, nullptr);
            set = h.IsSet(), invalid = h.IsInvalid(), got = h.Get();
            break;
        }
        case LIST: {
            APIParameter<std::vector<std::string>> h;
            h = request.GetAndCheckStringList("p", PARAM_REQUIRED, nullptr);
            set = h.IsSet(), invalid = h.IsInvalid(), got = Json::Value(Json::arrayValue);
            for (const std::string& item : h.Get()) got.append(item);
            break;
        }
    }
    EXPECT_EQ(set, c.set);
    EXPECT_EQ(invalid, c.invalid);
    EXPECT_EQ(got, c.got);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Typing, ::testing::ValuesIn(kTypingCases),
                         [](const auto& info) { return std::string(info.param.label); });

bool RefuseAll(const int&) {
    return false;
}
bool AcceptTcp(const std::string& s) {
    return s == "tcp";
}

TEST(Validator, RefusalMakesASetValueInvalid) {
    Json::Value params;
    params["port"] = 514;
    params["protocol"] = "tcp";
    APIRequest request(params);

    APIParameter<int> port = request.GetAndCheckInt("port", PARAM_REQUIRED, RefuseAll);
    EXPECT_TRUE(port.IsSet());
    EXPECT_TRUE(port.IsInvalid());

    APIParameter<std::string> proto =
        request.GetAndCheckString("protocol", PARAM_REQUIRED, AcceptTcp);
    EXPECT_TRUE(proto.IsSet());
    EXPECT_FALSE(proto.IsInvalid());
    EXPECT_EQ(proto.Get(), "tcp");

    // The validator only judges values of the right type.
    APIParameter<int> absent = request.GetAndCheckInt("none", PARAM_OPTIONAL, RefuseAll);
    EXPECT_FALSE(absent.IsSet());
    EXPECT_FALSE(absent.IsInvalid());
}

TEST(Necessity, OptionalAbsentIsValidButWrongTypeIsNot) {
    Json::Value params;
    params["ssl"] = Json::Value();
    params["port"] = "514";
    APIRequest request(params);

    APIParameter<bool> ssl = request.GetAndCheckBool("ssl", PARAM_OPTIONAL, nullptr);
    EXPECT_FALSE(ssl.IsSet());
    EXPECT_FALSE(ssl.IsInvalid());
    APIParameter<int> port = request.GetAndCheckInt("port", PARAM_OPTIONAL, nullptr);
    EXPECT_TRUE(port.IsSet());
    EXPECT_TRUE(port.IsInvalid());
}

TEST(Request, GetParamReturnsValueOrDefault) {
    Json::Value params;
    params["name"] = "r1";
    params["gone"] = Json::Value();
    APIRequest request(params);

    EXPECT_EQ(request.GetParam("name", ""), Json::Value("r1"));
    EXPECT_EQ(request.GetParam("gone", false), Json::Value(false));
    EXPECT_EQ(request.GetParam("missing", Json::Value()), Json::Value());
    // Looking up missing keys must not add them to the request.
    EXPECT_EQ(request.Params().size(), 2u);
}

TEST(Request, AcceptsOnlyObjectOrNull) {
    EXPECT_NO_THROW(APIRequest{Json::Value()});
    EXPECT_EQ(APIRequest(Json::Value()).GetParam("x", 7), Json::Value(7));
    EXPECT_THROW(APIRequest{Json::Value(Json::arrayValue)}, std::invalid_argument);
    EXPECT_THROW(APIRequest{Json::Value("text")}, std::invalid_argument);
    EXPECT_THROW(APIRequest{Json::Value(3)}, std::invalid_argument);
}

TEST(IsBelong, ByteEqualMemberOfAnArray) {
    Json::Value list = WebAPIUtil::ParseJson("[\"tcp\", \"udp\"]");
    auto param = [](const char* s) { return APIParameter<std::string>(s, true, false); };

    EXPECT_TRUE(APIValidator::IsBelong(param("udp"), list));
    EXPECT_FALSE(APIValidator::IsBelong(param("TCP"), list));
    EXPECT_FALSE(APIValidator::IsBelong(param("sctp"), list));
    EXPECT_FALSE(APIValidator::IsBelong(param("tc"), list));
    EXPECT_FALSE(APIValidator::IsBelong(APIParameter<std::string>(), list));
    Json::Value notArray;
    notArray["tcp"] = "tcp";
    EXPECT_FALSE(APIValidator::IsBelong(param("tcp"), notArray));
    EXPECT_FALSE(APIValidator::IsBelong(param("tcp"), Json::Value("tcp")));
}

TEST(ParseJson, StrictWholeText) {
    Json::Value list = WebAPIUtil::ParseJson("[\"tcp\", \"udp\"]");
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], Json::Value("tcp"));
    EXPECT_EQ(list[1], Json::Value("udp"));

    EXPECT_EQ(WebAPIUtil::ParseJson(" 42 \n"), Json::Value(42));
    EXPECT_EQ(WebAPIUtil::ParseJson("\"a\""), Json::Value("a"));
    // A slash inside a string is text, also after an escaped quote or an
    // escaped backslash.
    const std::string slashes = R"(["a/b", "\"//", "\\/*"])";
    const Json::Value parsed = WebAPIUtil::ParseJson(slashes);
    ASSERT_EQ(parsed.size(), 3u) << slashes;
    EXPECT_EQ(parsed[0], Json::Value("a/b"));
    EXPECT_EQ(parsed[1], Json::Value("\"//"));
    EXPECT_EQ(parsed[2], Json::Value("\\/*"));

    const std::vector<std::string> bad = {
        "",
        "tcp, udp",
        "[\"tcp\", \"udp\"] x",
        "{} {}",
        "[1,]",
        "{'a': 1}",
        "[1] // note",
        "{\"a\": 1",
        "NaN",
        std::string("1\0x", 3),
        std::string("[\"\\\0\"]", 6),
        std::string(100000, '['),
        "/* c */ 1",
        "{/*c*/\"a\": 1}",
        "[1, // x\n 2]",
    };
    for (const std::string& text : bad)
        EXPECT_TRUE(WebAPIUtil::ParseJson(text).isNull()) << text.substr(0, 20);
    // The reader is reused: a failed or thrown parse leaves nothing behind.
    EXPECT_EQ(WebAPIUtil::ParseJson("[\"tcp\"]")[0], Json::Value("tcp"));
}

// Text is UTF-8: what is well formed is kept byte for byte, whether sent as
// it is or as escapes; anything else is refused, with where it is.
TEST(ParseJson, Utf8IsKeptExactlyOrRefused) {
    struct Good {
        const char* json;      // the string's contents as sent
        const char* expected;  // its bytes once parsed
    };
    const Good good[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                  // 2-byte
        {"\xE2\x82\xAC \xEF\xBF\xBD", "\xE2\x82\xAC \xEF\xBF\xBD"},  // 3-byte, U+FFFD itself
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                    // 4-byte
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                    // U+10FFFF, the last
        {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80"},    // either side of surrogates
        {"\\u00e9\\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a pair of escapes
        {"\\uDBFF\\uDFFF", "\xF4\x8F\xBF\xBF"},
        {"\\\\ud800", "\\ud800"},  // an escaped backslash, then text
    };
    for (const Good& g : good) {
        const std::string text = std::string("\"") + g.json + "\"";
        Json::Value value;
        std::string error;
        ASSERT_TRUE(QARN::ParseJsonText(text, &value, &error)) << g.json << ": " << error;
        EXPECT_EQ(value.asString(), g.expected) << g.json;
        EXPECT_EQ(WebAPIUtil::ParseJson(text), value) << g.json;
    }

    struct Bad {
        const char* what;
        std::string text;
        const char* where;  // the position the error names
    };
    const Bad bad[] = {
        {"a lone continuation byte", "\"a\x80\"", "column 3"},
        {"a cut sequence", "\"\xC3(x\"", "column 2"},
        {"a sequence cut by the end", "\"\xE2\x82", "column 2"},
        {"overlong 2-byte", "\"\xC0\xAF\"", "column 2"},
        {"overlong 3-byte", "\"\xE0\x80\xAF\"", "column 2"},
        {"overlong 4-byte", "\"\xF0\x80\x80\xAF\"", "column 2"},
        {"a surrogate in UTF-8", "\"\xED\xA0\x80\"", "column 2"},
        {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", "column 2"},
        {"F5 and up", "\"\xF5\x80\x80\x80\"", "column 2"},
        {"not UTF-8 outside a string", "[1,\xFF]", "column 4"},
        {"a lone low surrogate", R"(["x", "\udc00"])", "column 8"},
        {"a lone high surrogate", R"("\ud800")", "column 2"},
        {"a high one before text", R"("\ud800x")", "column 2"},
        {"two high ones", R"("\ud800\ud800")", "column 2"},
        {"a pair in the wrong order", R"("\ude00\ud83d")", "column 2"},
        {"a high one at the end", "\"\\ud800", "column 2"},
        {"on a later line", "{\n  \"a\": \"\xC3\"\n}", "line 2, column 9"},
    };
    for (const Bad& b : bad) {
        Json::Value value(1);
        std::string error;
        EXPECT_FALSE(QARN::ParseJsonText(b.text, &value, &error)) << b.what;
        EXPECT_TRUE(value.isNull()) << b.what;
        EXPECT_NE(error.find(b.where), std::string::npos) << b.what << ": " << error;
        EXPECT_TRUE(WebAPIUtil::ParseJson(b.text).isNull()) << b.what;
    }

    // The reader's own refusals come with their position too.
    std::string error;
    Json::Value value;
    EXPECT_FALSE(QARN::ParseJsonText("{\"a\": 1,}", &value, &error));
    EXPECT_EQ(error.compare(0, 17, "line 1, column 9:"), 0) << error;
}

TEST(Response, CountsOutcomesAndKeepsTheFirst) {
    APIResponse none;
    EXPECT_EQ(none.OutcomeCount(), 0);
    EXPECT_FALSE(none.IsSuccess());
    EXPECT_EQ(none.ErrorCode(), 0);
    EXPECT_TRUE(none.ToJson().isNull());

    APIResponse ok;
    Json::Value data;
    data["total"] = 0;
    ok.SetSuccess(data);
    EXPECT_EQ(ok.OutcomeCount(), 1);
    EXPECT_TRUE(ok.IsSuccess());
    EXPECT_EQ(ok.ErrorCode(), 0);
    EXPECT_EQ(WebAPIUtil::ParseJson("{\"success\": true, \"data\": {\"total\": 0}}"), ok.ToJson());

    APIResponse okNull;
    okNull.SetSuccess(Json::Value());
    EXPECT_TRUE(okNull.ToJson().isMember("data"));
    EXPECT_TRUE(okNull.ToJson()["data"].isNull());

    APIResponse two;
    Json::Value perr;
    perr["name"] = "name";
    perr["reason"] = "required";
    two.SetError(120, perr);
    two.SetSuccess(Json::Value());
    EXPECT_EQ(two.OutcomeCount(), 2);
    EXPECT_FALSE(two.IsSuccess());
    EXPECT_EQ(two.ErrorCode(), 120);
    EXPECT_EQ(two.Data(), perr);
    EXPECT_EQ(WebAPIUtil::ParseJson("{\"success\": false, \"error\": {\"code\": 120, "
                                    "\"data\": {\"name\": \"name\", \"reason\": \"required\"}}}"),
              two.ToJson());
}

}  // namespace

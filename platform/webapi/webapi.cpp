// The web-API framework: how a request's JSON parameters are judged against
// the holder types modules ask for, and how a response records the outcome a
// check or handler sets.
#include "qarn/webapi.h"

#include "qarn/json_text.h"

#include <json/reader.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace QARN {

template <typename T>
APIParameter<T>::APIParameter() : value_(), set_(false), invalid_(false) {}

template <typename T>
APIParameter<T>::APIParameter(const APIParameter& other) = default;

template <typename T>
APIParameter<T>& APIParameter<T>::operator=(const APIParameter& other) = default;

template <typename T>
APIParameter<T>::~APIParameter() = default;

template <typename T>
APIParameter<T>::APIParameter(const T& value, bool isSet, bool isInvalid)
    : value_(value), set_(isSet), invalid_(isInvalid) {}

template <typename T>
APIParameter<T>::APIParameter(T&& value, bool isSet, bool isInvalid)
    : value_(std::move(value)), set_(isSet), invalid_(isInvalid) {}

template <typename T>
bool APIParameter<T>::IsSet() const {
    return set_;
}

template <typename T>
bool APIParameter<T>::IsInvalid() const {
    return invalid_;
}

template <typename T>
const T& APIParameter<T>::Get() const {
    return value_;
}

template class APIParameter<std::string>;
template class APIParameter<int>;
template class APIParameter<int64_t>;
template class APIParameter<bool>;
template class APIParameter<std::vector<std::string>>;

namespace {

// Each converter answers whether a present JSON value is of the holder's
// type, and if so stores it.
bool AsString(const Json::Value& v, std::string* out) {
    if (!v.isString()) return false;
    *out = v.asString();
    return true;
}

// An int is any JSON number whose value is integral and fits the holder's
// width, however the number was written: 1514.0 is the int 1514, 1.5 is
// none, and 2^31 is none of 32 bits (2^63 none of 64).
template <typename T>
bool AsIntegral(const Json::Value& v, T* out) {
    using Limits = std::numeric_limits<T>;
    switch (v.type()) {
        case Json::intValue: {
            Json::LargestInt i = v.asLargestInt();
            if (i < Limits::min() || i > Limits::max()) return false;
            *out = static_cast<T>(i);
            return true;
        }
        case Json::uintValue: {
            Json::LargestUInt u = v.asLargestUInt();
            if (u > static_cast<Json::LargestUInt>(Limits::max())) return false;
            *out = static_cast<T>(u);
            return true;
        }
        case Json::realValue: {
            // The width's least value and its negation are exact doubles;
            // every integral double in between converts without loss.
            const double least = static_cast<double>(Limits::min());
            double d = v.asDouble();
            if (!std::isfinite(d) || std::trunc(d) != d) return false;
            if (d < least || d >= -least) return false;
            *out = static_cast<T>(d);
            return true;
        }
        default:
            return false;
    }
}

bool AsBool(const Json::Value& v, bool* out) {
    if (!v.isBool()) return false;
    *out = v.asBool();
    return true;
}

// A string list is an array of strings only: one item of another type
// makes the whole value of the wrong type.
bool AsStringList(const Json::Value& v, std::vector<std::string>* out) {
    if (!v.isArray()) return false;
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const Json::Value& item : v) {
        if (!item.isString()) return false;
        items.push_back(item.asString());
    }
    *out = std::move(items);
    return true;
}

// The parameter's value, or null when the key is missing. Never inserts.
const Json::Value* Find(const Json::Value& params, const std::string& key) {
    const Json::Value* v = params.find(key.data(), key.data() + key.size());
    return (v == nullptr || v->isNull()) ? nullptr : v;
}

template <typename T>
APIParameter<T> GetAndCheck(const Json::Value& params, const std::string& key,
                            PARAM_NECESSITY necessity,
                            typename APIParameter<T>::Validator validator,
                            bool (*convert)(const Json::Value&, T*)) {
    const Json::Value* v = Find(params, key);
    if (v == nullptr) return APIParameter<T>(T(), false, necessity != PARAM_OPTIONAL);
    T value{};
    if (!convert(*v, &value)) return APIParameter<T>(T(), true, true);
    bool refused = validator != nullptr && !validator(value);
    return APIParameter<T>(std::move(value), true, refused);
}

}  // namespace

APIRequest::APIRequest(const Json::Value& params)
    : params_(params.isNull() ? Json::Value(Json::objectValue) : params) {
    if (!params_.isObject())
        throw std::invalid_argument("request parameters must be a JSON object");
}

APIRequest::~APIRequest() = default;

Json::Value APIRequest::GetParam(const std::string& key, const Json::Value& def) const {
    const Json::Value* v = Find(params_, key);
    return v != nullptr ? *v : def;
}

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<std::string>::Validator validator) const {
    return GetAndCheck<std::string>(params_, key, necessity, validator, AsString);
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& key, PARAM_NECESSITY necessity,
                                             APIParameter<int>::Validator validator) const {
    return GetAndCheck<int>(params_, key, necessity, validator, AsIntegral<int>);
}

APIParameter<int64_t> APIRequest::GetAndCheckInt64(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<int64_t>::Validator validator) const {
    return GetAndCheck<int64_t>(params_, key, necessity, validator, AsIntegral<int64_t>);
}

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& key, PARAM_NECESSITY necessity,
                                               APIParameter<bool>::Validator validator) const {
    return GetAndCheck<bool>(params_, key, necessity, validator, AsBool);
}

APIParameter<std::vector<std::string>> APIRequest::GetAndCheckStringList(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<std::vector<std::string>>::Validator validator) const {
    return GetAndCheck<std::vector<std::string>>(params_, key, necessity, validator, AsStringList);
}

const Json::Value& APIRequest::Params() const {
    return params_;
}

APIResponse::APIResponse() : count_(0), success_(false), code_(0) {}

APIResponse::~APIResponse() = default;

// Only the first outcome is kept; later ones are counted so that the host can
// report the module's fault instead of answering with whichever came last.
void APIResponse::SetSuccess(const Json::Value& data) {
    if (count_ == 0) {
        success_ = true;
        code_ = 0;
        data_ = data;
    }
    if (count_ < INT_MAX) ++count_;
}

void APIResponse::SetError(int code, const Json::Value& data) {
    if (count_ == 0) {
        success_ = false;
        code_ = code;
        data_ = data;
    }
    if (count_ < INT_MAX) ++count_;
}

int APIResponse::OutcomeCount() const {
    return count_;
}

bool APIResponse::IsSuccess() const {
    return count_ > 0 && success_;
}

int APIResponse::ErrorCode() const {
    return (count_ > 0 && !success_) ? code_ : 0;
}

const Json::Value& APIResponse::Data() const {
    return data_;
}

namespace {

// The answer object around an outcome, its data copied or moved in as the
// caller passes it.
template <typename Data>
Json::Value Answer(bool success, int code, Data&& data) {
    Json::Value answer(Json::objectValue);
    answer["success"] = success;
    if (success) {
        answer["data"] = std::forward<Data>(data);
    } else {
        Json::Value& error = answer["error"];
        error["code"] = code;
        error["data"] = std::forward<Data>(data);
    }
    return answer;
}

}  // namespace

Json::Value APIResponse::ToJson() const {
    if (count_ == 0) return Json::Value();
    return Answer(success_, code_, data_);
}

Json::Value APIResponse::TakeJson() {
    if (count_ == 0) return Json::Value();
    return Answer(success_, code_, std::move(data_));
}

bool APIValidator::IsBelong(const APIParameter<std::string>& param, const Json::Value& list) {
    if (!param.IsSet() || !list.isArray()) return false;
    const std::string& value = param.Get();
    for (const Json::Value& member : list) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!member.isString() || !member.getString(&begin, &end)) continue;
        std::size_t len = static_cast<std::size_t>(end - begin);
        if (len == value.size() && std::memcmp(begin, value.data(), len) == 0) return true;
    }
    return false;
}

namespace {

// Setting up a reader (the builder's settings object, strict mode, the
// reader itself) costs several times what parsing a short text does, and
// modules parse on every request. So each thread keeps one reader, made on
// first use; one per thread because a reader keeps state while it parses.
// A reader starts every parse afresh, also after a failed or thrown one.
Json::CharReader& StrictReader() {
    static thread_local const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder.settings_["strictRoot"] = false;  // any value may stand alone
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

// Where a refusal points: line and column (in bytes, from 1) of `at`.
std::string Position(const std::string& text, std::size_t at) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The length of the well-formed UTF-8 sequence of a multi-byte character at
// text[at], or 0. The ranges of the second byte leave out overlong forms
// (C0, C1, E0 80-9F, F0 80-8F), surrogates (ED A0-BF) and what lies beyond
// U+10FFFF (F4 90-BF, F5-FF).
std::size_t Utf8Length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

// The value of the four hex digits of a \u escape starting at text[at], or
// -1 when they are not four hex digits (the reader then reports it).
long EscapedUnit(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    long unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Finds what no JSON text holds but the reader would let through or change:
// a NUL byte (the reader takes it for the end of the text, so "1\0junk"
// would pass as 1), a slash outside every string (the reader takes comments
// in front of a value even in its strict mode), bytes that are not UTF-8
// (the reader keeps them, and they could not be answered as the same text),
// and an escaped surrogate that is not half of a pair (the reader turns it
// into another character). Returns the offset of the first, with *why, or
// npos.
// Kept whole: one scan of the text, one state machine.
// NOLINTNEXTLINE(readability-function-size,readability-function-cognitive-complexity)
std::size_t FindWhatReaderMisjudges(const std::string& text, const char** why) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            *why = "a NUL byte (JSON escapes it as \\u0000)";
            return i;
        }
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            if (length == 0) {
                *why = "bytes that are not well-formed UTF-8";
                return i;
            }
            i += length - 1;
            continue;
        }
        if (!inString) {
            if (c == '"') inString = true;
            if (c == '/') {
                *why = "a comment (JSON has none)";
                return i;
            }
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            ++i;
            if (text[i] != 'u') continue;
            const long unit = EscapedUnit(text, i + 1);
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                *why = "a low surrogate escape without a high one before it";
                return i - 1;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const long next = i + 6 < text.size() && text[i + 5] == '\\' && text[i + 6] == 'u'
                                      ? EscapedUnit(text, i + 7)
                                      : -1;
                if (next < 0xDC00 || next > 0xDFFF) {
                    *why = "a high surrogate escape without a low one after it";
                    return i - 1;
                }
                i += 10;  // both escapes
                continue;
            }
            if (unit >= 0) i += 4;
        }
    }
    return std::string::npos;
}

// "* Line 1, Column 9\n  Missing ',' ...\n" as "line 1, column 9: Missing
// ',' ...": the reader's first error, on one line.
std::string FirstReaderError(const std::string& errors) {
    std::string out;
    const std::string::size_type line = errors.find("Line ");
    if (line == std::string::npos) return errors.empty() ? "not JSON" : errors;
    std::string::size_type end = errors.find('\n', line);
    out = "l" + errors.substr(line + 1, end - line - 1);
    const std::string::size_type column = out.find("Column");
    if (column != std::string::npos) out[column] = 'c';
    if (end != std::string::npos) {
        std::string::size_type start = errors.find_first_not_of(' ', end + 1);
        std::string::size_type stop = errors.find('\n', start);
        if (start != std::string::npos) out += ": " + errors.substr(start, stop - start);
    }
    return out;
}

}  // namespace

bool ParseJsonText(const std::string& text, Json::Value* value, std::string* error) {
    *value = Json::Value();
    const char* why = nullptr;
    const std::size_t at = FindWhatReaderMisjudges(text, &why);
    if (at != std::string::npos) {
        if (error != nullptr) *error = Position(text, at) + ": " + why;
        return false;
    }
    std::string errors;
    try {
        if (StrictReader().parse(text.data(), text.data() + text.size(), value, &errors))
            return true;
    } catch (const std::exception& e) {
        // Nesting beyond the reader's depth limit is reported by throwing.
        errors = e.what();
    }
    *value = Json::Value();
    if (error != nullptr) *error = FirstReaderError(errors);
    return false;
}

Json::Value WebAPIUtil::ParseJson(const std::string& text) {
    Json::Value value;
    ParseJsonText(text, &value, nullptr);
    return value;
}

}  // namespace QARN

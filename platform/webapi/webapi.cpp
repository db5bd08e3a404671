// The web-API framework: how a request's JSON parameters are judged against
// the holder types modules ask for, and how a response records the outcome a
// check or handler sets.
#include "qarn/webapi.h"

#include <json/reader.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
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
template class APIParameter<bool>;

namespace {

// Each converter answers whether a present JSON value is of the holder's
// type, and if so stores it.
bool AsString(const Json::Value& v, std::string* out) {
    if (!v.isString()) return false;
    *out = v.asString();
    return true;
}

// An int is any JSON number whose value is integral and fits 32 bits, however
// the number was written: 1514.0 is the int 1514, 1.5 and 2^31 are not.
bool AsInt(const Json::Value& v, int* out) {
    switch (v.type()) {
    case Json::intValue: {
        Json::LargestInt i = v.asLargestInt();
        if (i < INT_MIN || i > INT_MAX) return false;
        *out = static_cast<int>(i);
        return true;
    }
    case Json::uintValue: {
        Json::LargestUInt u = v.asLargestUInt();
        if (u > static_cast<Json::LargestUInt>(INT_MAX)) return false;
        *out = static_cast<int>(u);
        return true;
    }
    case Json::realValue: {
        double d = v.asDouble();
        if (!std::isfinite(d) || std::trunc(d) != d) return false;
        if (d < static_cast<double>(INT_MIN) || d > static_cast<double>(INT_MAX))
            return false;
        *out = static_cast<int>(d);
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

Json::Value APIRequest::GetParam(const std::string& key,
                                 const Json::Value& def) const {
    const Json::Value* v = Find(params_, key);
    return v != nullptr ? *v : def;
}

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<std::string>::Validator validator) const {
    return GetAndCheck<std::string>(params_, key, necessity, validator, AsString);
}

APIParameter<int> APIRequest::GetAndCheckInt(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<int>::Validator validator) const {
    return GetAndCheck<int>(params_, key, necessity, validator, AsInt);
}

APIParameter<bool> APIRequest::GetAndCheckBool(
    const std::string& key, PARAM_NECESSITY necessity,
    APIParameter<bool>::Validator validator) const {
    return GetAndCheck<bool>(params_, key, necessity, validator, AsBool);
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

bool APIValidator::IsBelong(const APIParameter<std::string>& param,
                            const Json::Value& list) {
    if (!param.IsSet() || !list.isArray()) return false;
    const std::string& value = param.Get();
    for (const Json::Value& member : list) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!member.isString() || !member.getString(&begin, &end)) continue;
        std::size_t len = static_cast<std::size_t>(end - begin);
        if (len == value.size() && std::memcmp(begin, value.data(), len) == 0)
            return true;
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

// True when the text holds what no JSON text does but the reader would
// let through. A NUL byte: the reader takes it for the end of the text, so
// "1\0junk" would pass as 1 (inside a string JSON must escape it). A slash
// outside every string: the reader takes comments in front of a value even
// in its strict mode, and JSON has none.
bool HasWhatReaderMisjudges(const std::string& text) {
    bool inString = false;
    bool escaped = false;  // the character after a backslash cannot end a string
    for (const char c : text) {
        if (c == '\0') return true;
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '/') {
            return true;
        }
    }
    return false;
}

}  // namespace

Json::Value WebAPIUtil::ParseJson(const std::string& text) {
    if (HasWhatReaderMisjudges(text)) return Json::Value();

    Json::Value value;
    std::string errors;
    try {
        if (!StrictReader().parse(text.data(), text.data() + text.size(), &value, &errors))
            return Json::Value();
    } catch (const std::exception&) {
        // Nesting beyond the reader's depth limit is reported by throwing.
        return Json::Value();
    }
    return value;
}

}  // namespace QARN

// The web-API framework as modules see it: the request a host lends to a
// module's check and handler, the typed parameter holder, the response that
// records the one outcome, and two helpers for membership tests.
//
// Typing rules, shared by every module:
//  - a parameter is absent when the request's parameter object lacks its key
//    or holds JSON null there;
//  - string: a JSON string; int: a JSON number with an integral value that
//    fits a signed 32-bit int; bool: JSON true or false only; string list: a
//    JSON array whose items are all JSON strings (the empty array included).
#ifndef QARN_WEBAPI_H
#define QARN_WEBAPI_H

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace QARN {

// How a GetAndCheck* call treats an absent parameter.
enum PARAM_NECESSITY {
    PARAM_REQUIRED = 0,  // absent: invalid, not set
    PARAM_OPTIONAL = 1,  // absent: valid, not set
};

// A parameter fetched and judged by APIRequest::GetAndCheck*.
//   absent                    -> IsSet() false, IsInvalid() by necessity
//   present, not of type T    -> IsSet() true,  IsInvalid() true
//   present, of type T        -> IsSet() true,  IsInvalid() false
//                                (true if a validator refused the value)
template <typename T>
class APIParameter {
public:
    using Validator = bool (*)(const T&);

    APIParameter();
    APIParameter(const APIParameter& other);
    APIParameter& operator=(const APIParameter& other);
    ~APIParameter();

    bool IsSet() const;
    bool IsInvalid() const;
    // The value when IsSet() and the JSON type matched; T() otherwise.
    const T& Get() const;

    // Used by the framework to fill a holder.
    APIParameter(const T& value, bool isSet, bool isInvalid);
    // The same, taking over a value the framework has just converted.
    APIParameter(T&& value, bool isSet, bool isInvalid);

private:
    T value_;
    bool set_;
    bool invalid_;
};

extern template class APIParameter<std::string>;
extern template class APIParameter<int>;
extern template class APIParameter<int64_t>;
extern template class APIParameter<bool>;
extern template class APIParameter<std::vector<std::string>>;

// One request's parameters: a JSON object owned by the request.
class APIRequest {
public:
    // `params` must be a JSON object or null (no parameters); anything else
    // throws std::invalid_argument.
    explicit APIRequest(const Json::Value& params);
    ~APIRequest();

    // The parameter's value, or `def` when it is absent.
    Json::Value GetParam(const std::string& key, const Json::Value& def) const;

    APIParameter<std::string> GetAndCheckString(
        const std::string& key, PARAM_NECESSITY necessity,
        APIParameter<std::string>::Validator validator) const;
    APIParameter<int> GetAndCheckInt(const std::string& key, PARAM_NECESSITY necessity,
                                     APIParameter<int>::Validator validator) const;
    // The same for a value that needs 64 bits: any JSON number whose value
    // is integral and fits a signed 64-bit int.
    APIParameter<int64_t> GetAndCheckInt64(const std::string& key, PARAM_NECESSITY necessity,
                                           APIParameter<int64_t>::Validator validator) const;
    APIParameter<bool> GetAndCheckBool(const std::string& key, PARAM_NECESSITY necessity,
                                       APIParameter<bool>::Validator validator) const;
    APIParameter<std::vector<std::string>> GetAndCheckStringList(
        const std::string& key, PARAM_NECESSITY necessity,
        APIParameter<std::vector<std::string>>::Validator validator) const;

    const Json::Value& Params() const;

private:
    Json::Value params_;
};

// Records the outcome of one call. A check or handler sets at most one
// outcome; the response counts every call so that the host can report a
// module that set none or two (the first one set is kept).
class APIResponse {
public:
    APIResponse();
    ~APIResponse();

    void SetSuccess(const Json::Value& data);
    void SetError(int code, const Json::Value& data);

    // How many times SetSuccess or SetError was called.
    int OutcomeCount() const;
    bool IsSuccess() const;           // first outcome was a success
    int ErrorCode() const;            // code of the first outcome if an error, else 0
    const Json::Value& Data() const;  // data of the first outcome

    // The answer: {"success": true, "data": D} or
    // {"success": false, "error": {"code": C, "data": D}}. Null when no
    // outcome was set.
    Json::Value ToJson() const;
    // The same answer with the data moved into it instead of copied; the
    // response's data is null afterwards. For the host, once the call is
    // over.
    Json::Value TakeJson();

private:
    int count_;
    bool success_;
    int code_;
    Json::Value data_;
};

class APIValidator {
public:
    // True when the parameter holds a string equal (byte for byte) to one of
    // the strings in `list`. False for an unset parameter or a non-array list.
    static bool IsBelong(const APIParameter<std::string>& param, const Json::Value& list);
};

class WebAPIUtil {
public:
    // Strict JSON parse of a whole text. Text that is not JSON, or has
    // anything but white space after the value, yields a null value.
    static Json::Value ParseJson(const std::string& text);
};

}  // namespace QARN

#endif

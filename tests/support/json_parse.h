// Reading JSON in tests: what a program answered (null when it is not one
// JSON value), and texts a test writes itself (strict; a bad one throws).
#ifndef QARN_TESTS_SUPPORT_JSON_PARSE_H
#define QARN_TESTS_SUPPORT_JSON_PARSE_H

#include <json/reader.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace qarntest {

// `text` parsed, or null when it is not JSON.
inline Json::Value ParseOrNull(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        return Json::Value();
    }
    return value;
}

// Strict parse of a JSON text written in a test.
inline Json::Value ParseStrict(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::invalid_argument("bad JSON in test: " + text + ": " + errors);
    }
    return value;
}

}  // namespace qarntest

#endif

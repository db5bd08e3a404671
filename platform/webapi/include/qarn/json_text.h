// The framework's JSON text reader, for the platform: the same strict parse
// as QARN::WebAPIUtil::ParseJson, saying where and why a text is refused.
// Modules never include this; they call ParseJson.
#ifndef QARN_JSON_TEXT_H
#define QARN_JSON_TEXT_H

#include <json/value.h>

#include <string>

namespace QARN {

// Parses `text` as one JSON value: strict JSON (no comments, no trailing
// text), in well-formed UTF-8 (no overlong forms, no surrogates encoded as
// UTF-8, \u escapes of surrogates only as a high and low pair), and without
// NUL bytes outside escapes. Strings keep their bytes as sent. On refusal
// *value is null and *error, when non-null, reads "line L, column C: WHY"
// (columns count bytes from 1).
bool ParseJsonText(const std::string& text, Json::Value* value, std::string* error);

}  // namespace QARN

#endif

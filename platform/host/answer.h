// The host's answers: {"success": true, "data": DATA} or {"success": false,
// "error": {"code": CODE, "data": DATA}}, written as one line of JSON.
#ifndef QARN_HOST_ANSWER_H
#define QARN_HOST_ANSWER_H

#include <json/value.h>

#include <string>

namespace qarnhost {

// The error answer {"success": false, "error": {"code": C, "data": null}}.
Json::Value ErrorAnswer(int code);
// One line of compact JSON, no trailing newline.
std::string ToLine(const Json::Value& value);

}  // namespace qarnhost

#endif

// The rules' runtime state (custrule_runtime.h) as JSON, written one way for
// everything that answers it: the runtime view's "status" and
// `qarn-host status`. Platform-only like the view itself, and header-only so
// that the rule library needs no JSON of its own; its users link JsonCpp.
#ifndef QARN_CUSTRULE_RUNTIME_JSON_H
#define QARN_CUSTRULE_RUNTIME_JSON_H

#include <json/value.h>

#include <ctime>
#include <utility>
#include <vector>

#include "qarn/custrule_runtime.h"

// Unix seconds as RFC 3339 UTC text ("2026-12-23T20:30:00Z"); null when not
// known or never, which the rule library records as 0 (and nothing at or
// before 1970 is a time it could have seen).
inline Json::Value QARNRuntimeTimeToJson(long long seconds) {
    if (seconds <= 0) {
        return Json::Value();
    }
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char text[32];
    if (gmtime_r(&when, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        return Json::Value();
    }
    return Json::Value(text);
}

// One rule's runtime state: {"name", "state", "reason", "protocol", "port",
// "pid", "since", "received", "failed", "dropped", "truncated", "waiting",
// "refused", "file_bytes", "last_received", "forwarded", "forward_queued",
// "forward_dropped"}.
inline Json::Value QARNRuleRuntimeToJson(const QARNRuleRuntime& rule) {
    Json::Value item(Json::objectValue);
    item["name"] = rule.name;
    item["state"] = rule.state;
    item["reason"] = rule.reason;
    item["protocol"] = rule.protocol;
    item["port"] = Json::Value(static_cast<Json::Int>(rule.port));
    item["pid"] = Json::Value(static_cast<Json::Int>(rule.pid));
    item["since"] = QARNRuntimeTimeToJson(rule.since);
    item["received"] = Json::Value(static_cast<Json::UInt64>(rule.received));
    item["failed"] = Json::Value(static_cast<Json::UInt64>(rule.failed));
    item["dropped"] = Json::Value(static_cast<Json::UInt64>(rule.dropped));
    item["truncated"] = Json::Value(static_cast<Json::UInt64>(rule.truncated));
    item["waiting"] = Json::Value(static_cast<Json::UInt64>(rule.waiting));
    item["refused"] = Json::Value(static_cast<Json::UInt64>(rule.refused));
    item["file_bytes"] = Json::Value(static_cast<Json::UInt64>(rule.fileBytes));
    item["last_received"] = QARNRuntimeTimeToJson(rule.lastReceived);
    item["forwarded"] = Json::Value(static_cast<Json::UInt64>(rule.forwarded));
    item["forward_queued"] = Json::Value(static_cast<Json::UInt64>(rule.forwardQueued));
    item["forward_dropped"] = Json::Value(static_cast<Json::UInt64>(rule.forwardDropped));
    return item;
}

// Every rule's, in the order given: {"items": [STATE...], "total": N}.
inline Json::Value QARNRuleRuntimeListToJson(const std::vector<QARNRuleRuntime>& rules) {
    Json::Value items(Json::arrayValue);
    for (const QARNRuleRuntime& rule : rules) {
        items.append(QARNRuleRuntimeToJson(rule));
    }
    Json::Value list(Json::objectValue);
    list["items"] = std::move(items);
    list["total"] = Json::Value(static_cast<Json::UInt64>(rules.size()));
    return list;
}

#endif

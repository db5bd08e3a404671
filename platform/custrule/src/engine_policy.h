// A rule's policy - who may send and how much - as its engine applies it:
// the settings' values read and checked, and the config text they become.
// Nothing of a value reaches the config as it was given: addresses are
// parsed and written as numbers or as the engine's own form, names and
// fingerprints are checked against a strict form first.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_POLICY_H
#define QARN_CUSTRULE_ENGINE_POLICY_H

#include <cstdint>
#include <string>
#include <vector>

#include "qarn/custrule_settings.h"

namespace qarn_engine {

// The policy fields of a rule's settings, their defaults where missing.
struct Policy {
    std::vector<std::string> allowedSenders;  // addresses and blocks; empty: anyone
    int64_t maxSessions = 200;                // simultaneous tcp connections
    int64_t rateLimit = 0;                    // messages per second; 0: no limit
    bool clientCerts = false;                 // "required"
    std::vector<std::string> permittedPeers;  // names and SHA256: fingerprints
};

Policy PolicyOf(const QARNSettingValues& settings);

// Whether `value` is of the form the policy field `field` asks beyond its
// kind and limits (see custrule_settings.h); true for any other field.
bool PolicyValueMeets(const std::string& field, const QARNSettingValue& value);

// The IPv4 part of the allow-list as the engine's lookup table (a sparse
// array of range bounds, JSON), the file the config names; empty when the
// list has no IPv4 entry.
std::string SendersTable(const Policy& policy);

// The top-level statements the filter needs (the lookup table kept in
// `table`, a config-safe path, when SendersTable is not empty).
std::string PolicyDeclarations(const Policy& policy, const std::string& table);

// The statements, among those of the engine's own messages, that count
// each connection the listener closed at once for the session limit
// ("qarn_sessions") and keep the engine's notes of it out of its log.
std::string SessionRefusals();

// The statements at the head of the rule's ruleset that refuse, and
// count, what the policy does not allow: a sender outside the list
// ("qarn_refused") and, past the rate, the rest of each second
// ("qarn_limited"). Empty when the policy allows everything.
// `refused` names the senders' counter (a second filter counts apart).
std::string PolicyFilter(const Policy& policy, const char* refused = "qarn_refused");

// Whether the permitted peers are certificates' fingerprints (a list is
// all names or all fingerprints).
bool PeersAreFingerprints(const Policy& policy);

// The imtcp input's parameters for the permitted peers (` permittedPeer=[...]`),
// empty when there are none.
std::string PeersParameter(const Policy& policy);

}  // namespace qarn_engine

#endif

// The certificate and key of ssl rules: a pair the host names (checked
// once: in date, and the key the certificate's own), the pair a rule was
// started with (kept when nobody names one, so that clients that verify it
// see the same certificate), or a self-signed pair made once.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_TLS_H
#define QARN_CUSTRULE_ENGINE_TLS_H

#include <string>

#include "engine_identity.h"
#include "runtime_tree.h"

namespace qarn_engine {

// Whether the regular file `path` holds `marker` (read bounded, no link
// in its last part followed).
bool PemHolds(const std::string& path, const char* marker);
// Whether `cert` is in date and `key` is its key; false with the reason.
bool CheckTlsPair(const std::string& cert, const std::string& key, std::string& why);
// The pair for an ssl rule whose last state is `previous`; false with the
// reason.
bool TlsPair(const std::string& runtime, int runtimeFd, const EngineUser& user,
             const Supervision& previous, std::string& cert, std::string& key, std::string* why);

}  // namespace qarn_engine

#endif

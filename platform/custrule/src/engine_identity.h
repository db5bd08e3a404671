// Who the rules' engines run as and with what: the settings a host hands
// the library, the engine user (resolved once per setting, with the
// reentrant lookups, and made when the default one is missing), the engine
// program, and where the library says why a change failed.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_IDENTITY_H
#define QARN_CUSTRULE_ENGINE_IDENTITY_H

#include <qarn/custrule_engine.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace qarn_engine {

struct EngineUser {
    bool drop = false;  // engines bind, then become this user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user, group;
    std::vector<gid_t> groups;  // the user's groups, for permission checks
};

// The settings in force, and their replacement (which also forgets the
// resolved engine user).
QARNEngineSettings Settings();
void ReplaceSettings(const QARNEngineSettings& settings);
// Says `line` where the settings' log goes.
void Log(const std::string& line);

// Looks `name` up; false when there is no such user.
bool LookUpUser(const std::string& name, EngineUser& out);
// The identity engines run with (see the file's comment); false with the
// reason when it cannot be had.
bool EngineIdentity(EngineUser& user, std::string* why);
// The engine program: the configured one, or rsyslogd on the path.
bool EnginePath(std::string& path);
// The rotation program the engines run: the configured one, or qarn-rotate
// in qarn/ beside this library; false when it is not an executable file.
bool RotatorPath(std::string& path);

}  // namespace qarn_engine

#endif

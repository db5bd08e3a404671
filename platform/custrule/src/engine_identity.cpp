/*
** The engines' identity (engine_identity.h). Engines never run as root:
** as root they bind and then drop to the configured user, or to the system
** user qarn-log, made when missing; without root they keep the caller's.
*/
#include "engine_identity.h"

#include "engine_proc.h"

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace qarn_engine {

namespace {

/* The engine user made when none is named. */
const char kDefaultEngineUser[] = "qarn-log";

std::mutex gSettingsMutex;
QARNEngineSettings gSettings;
bool gUserResolved = false;
EngineUser gUser;
std::string gUserError;
std::string gFoundEngine;  // rsyslogd as found on the path

/* Makes the system user engines run as when none is named. */
bool MakeSystemUser(const std::string& name, std::string& why) {
    std::string useradd;
    if (!FindOnPath("useradd", useradd)) {
        why = "the engine user " + name + " does not exist and useradd is not installed";
        return false;
    }
    if (!RunToEnd({useradd,
                   "--system",
                   "--user-group",
                   "--no-create-home",
                   "--home-dir",
                   "/nonexistent",
                   "--shell",
                   "/usr/sbin/nologin",
                   name})) {
        EngineUser probe;
        if (LookUpUser(name, probe)) return true;  // made meanwhile by another process
        why = "cannot make the engine user " + name;
        return false;
    }
    return true;
}

/*
** Who engines run as, worked out once per setting: nobody to drop to when
** the library does not run as root; as root the configured user, or
** qarn-log (made when missing). Root itself is never an engine's user.
*/
bool ResolveUser(const QARNEngineSettings& s, EngineUser& out, std::string& why) {
    out = EngineUser{};
    if (geteuid() != 0) return true;
    std::string name = s.engineUser.empty() ? kDefaultEngineUser : s.engineUser;
    if (!LookUpUser(name, out)) {
        if (!s.engineUser.empty()) {
            why = "engine user " + name + " does not exist";
            return false;
        }
        if (!MakeSystemUser(name, why) || !LookUpUser(name, out)) {
            if (why.empty()) why = "cannot make the engine user " + name;
            return false;
        }
    }
    if (out.uid == 0) {
        why = "engines never run as root: name an unprivileged engine user";
        return false;
    }
    out.drop = true;
    return true;
}

}  // namespace

QARNEngineSettings Settings() {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return gSettings;
}

void ReplaceSettings(const QARNEngineSettings& settings) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gSettings = settings;
    gUserResolved = false;
    gFoundEngine.clear();
}

void Log(const std::string& line) {
    QARNEngineSettings s = Settings();
    if (s.log) s.log(line);
}

/* Looks `name` up with the reentrant calls (this runs on many threads). */
bool LookUpUser(const std::string& name, EngineUser& out) {
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.user = name;
    group gr{}, *g = nullptr;
    std::vector<char> gbuf(16384);
    out.group = getgrgid_r(pw.pw_gid, &gr, gbuf.data(), gbuf.size(), &g) == 0 && g
                    ? g->gr_name
                    : std::to_string(pw.pw_gid);
    int n = 64;
    out.groups.assign(static_cast<std::size_t>(n), 0);
    if (getgrouplist(name.c_str(), out.gid, out.groups.data(), &n) < 0) {
        out.groups.assign(static_cast<std::size_t>(n), 0);
        getgrouplist(name.c_str(), out.gid, out.groups.data(), &n);
    }
    out.groups.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return true;
}

bool EngineIdentity(EngineUser& user, std::string* why) {
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    if (!gUserResolved) {
        gUserError.clear();
        if (!ResolveUser(gSettings, gUser, gUserError)) gUser = EngineUser{};
        gUserResolved = true;
    }
    user = gUser;
    if (!gUserError.empty() && why) *why = gUserError;
    return gUserError.empty();
}

bool EnginePath(std::string& path) {
    QARNEngineSettings s = Settings();
    if (!s.enginePath.empty()) {
        path = s.enginePath;
        return access(path.c_str(), X_OK) == 0;
    }
    // Found on the path once; looked for again only when it has gone.
    {
        std::lock_guard<std::mutex> lock(gSettingsMutex);
        path = gFoundEngine;
    }
    if (!path.empty() && access(path.c_str(), X_OK) == 0) return true;
    if (!FindOnPath("rsyslogd", path)) return false;
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    gFoundEngine = path;
    return true;
}

bool RotatorPath(std::string& path) {
    QARNEngineSettings s = Settings();
    path = s.rotatorPath;
    if (path.empty()) {
        Dl_info self{};
        if (dladdr(reinterpret_cast<void*>(&RotatorPath), &self) == 0 || !self.dli_fname)
            return false;
        std::string lib = self.dli_fname;
        std::size_t slash = lib.rfind('/');
        path = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) +
               "/qarn/qarn-rotate";
    }
    // The engine runs from "/": the path it is given is absolute.
    char full[PATH_MAX];
    if (!realpath(path.c_str(), full)) return false;
    path = full;
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace qarn_engine

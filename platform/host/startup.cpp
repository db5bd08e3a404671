// Start-up shared by the qarn-host commands: where the modules and the
// default data live, and opening the rule store.
#include "startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qarn/custrule_store.h"

namespace qarnhost {

namespace {

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates a folder of the default data layout when it is missing.
bool EnsureDir(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(path))) return true;
    *error = path + ": cannot create the folder: " + std::strerror(errno);
    return false;
}

std::string DataDir() {
    return QARN_SOURCE_DIR "/data";
}

// The modules of an installation, beside its executable.
std::string InstalledModulesDir() {
    return ExecutableDir() + "/../lib/qarn/modules";
}

// A host is installed when its installation's modules folder lies beside it;
// a build tree keeps its modules elsewhere (build/<preset>/modules).
bool RunsInstalled() {
    return IsDir(InstalledModulesDir());
}

}  // namespace

std::string ExecutableDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<std::size_t>(n));
    std::string::size_type slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

// An installed host uses the modules installed beside it; a host run from
// its build tree uses that tree's modules.
std::string DefaultModulesDir() {
    return RunsInstalled() ? InstalledModulesDir() : QARN_BUILD_MODULE_DIR;
}

std::string DefaultConfigFile() {
    return RunsInstalled() ? "/etc/qarn/serve.conf" : "";
}

bool ReadConfigFile(Options* opts, std::string* error) {
    const std::string path = opts->configFile.empty() ? DefaultConfigFile() : opts->configFile;
    if (path.empty()) return true;
    if (opts->configFile.empty() && access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
    return ReadOptionFile(CMD_SERVE, path, opts, error);
}

std::string DefaultStorePath() {
    return DataDir() + "/rules.db";
}

std::string DefaultShareDir() {
    return DataDir() + "/share";
}

bool StartUp(const Options& opts, Registry* registry, std::string* error) {
    std::string store = opts.storePath.empty() ? DefaultStorePath() : opts.storePath;
    std::string share = opts.shareDir.empty() ? DefaultShareDir() : opts.shareDir;
    std::string modules = opts.modulesDir.empty() ? DefaultModulesDir() : opts.modulesDir;

    // Only the checkout's own data folder is made on demand, so that the
    // first run needs no set-up; a path the user names is used as it stands.
    // The share folder is made only once the store has opened, so that a
    // store that fails leaves nothing behind.
    if (opts.storePath.empty() && !EnsureDir(DataDir(), error)) return false;

    std::string storeError;
    if (QARNCustomizedRuleStoreOpen(store, share, &storeError) < 0) {
        *error = storeError.find(store) == std::string::npos
                     ? store + ": cannot open the rule store" +
                           (storeError.empty() ? "" : ": " + storeError)
                     : storeError;
        return false;
    }
    if (opts.shareDir.empty() && (!EnsureDir(DataDir(), error) || !EnsureDir(share, error))) {
        QARNCustomizedRuleStoreClose();
        return false;
    }

    std::vector<std::string> problems;
    bool readable = registry->LoadDir(modules, &problems);
    for (const std::string& p : problems) std::cerr << "qarn-host: " << p << "\n";
    if (!readable) {
        QARNCustomizedRuleStoreClose();
        *error = modules + ": cannot read the modules folder";
        return false;
    }
    return true;
}

}  // namespace qarnhost

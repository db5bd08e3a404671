// Start-up pieces shared by every qarn-host command: the options that all
// commands take, where modules are found, and opening the rule store.
#ifndef QARN_HOST_COMMON_H
#define QARN_HOST_COMMON_H

#include <string>
#include <utility>
#include <vector>

#include "dispatch.h"

namespace qarnhost {

struct CommonOptions {
    std::string modulesDir;  // --modules; default: DefaultModulesDir()
    std::string storePath;   // --store; default: DefaultStorePath()
    std::string shareDir;    // --share; default: DefaultShareDir()
};

// Removes each option of `known` (as "--opt VALUE" or "--opt=VALUE") from
// `args` into its string, leaving the other arguments in order. False with a
// message when one of them lacks its value.
bool TakeValueOptions(std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string*>>& known,
                      std::string* error);

// Removes --modules, --store and --share (as "--opt VALUE" or "--opt=VALUE")
// from `args` into `opts`, leaving the other arguments in order. False with
// a message when one of them lacks its value.
bool TakeCommonOptions(std::vector<std::string>& args, CommonOptions* opts,
                       std::string* error);

// The modules of this build tree, or of the installation next to the
// executable.
std::string DefaultModulesDir();
// The checkout's data folder (ignored by git): data/rules.db, data/share.
std::string DefaultStorePath();
std::string DefaultShareDir();

// Opens the rule store and loads the modules; on failure a message for
// standard error (naming the file) in *error. Module refusals are printed to
// standard error and do not fail start-up.
bool StartUp(const CommonOptions& opts, Registry* registry,
             std::string* error);

}  // namespace qarnhost

#endif

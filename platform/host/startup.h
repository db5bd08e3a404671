// What every qarn-host command does at start: where the modules and the
// default data live, opening the rule store and loading the modules.
#ifndef QARN_HOST_STARTUP_H
#define QARN_HOST_STARTUP_H

#include <string>

#include "dispatch.h"
#include "options.h"

namespace qarnhost {

// The folder of the running executable.
std::string ExecutableDir();

// The modules of this build tree, or of the installation next to the
// executable.
std::string DefaultModulesDir();
// The config file `serve` reads without --config: /etc/qarn/serve.conf for
// an installed host, and none ("") for a host run from its build tree, so
// that a developer's run never picks up the settings of a host installed on
// the same machine.
std::string DefaultConfigFile();
// Adds to `opts` (the command line's) the options of serve's config file:
// --config, else DefaultConfigFile() when there is one. A default file that
// does not exist is no fault (an installation without one); a named file
// that cannot be read, and any fault of a line, is ("FILE:LINE: message").
// `status` and `shutdown` read the same file for the store it names.
bool ReadConfigFile(Options* opts, std::string* error);

// The checkout's data folder (ignored by git): data/rules.db, data/share.
std::string DefaultStorePath();
std::string DefaultShareDir();

// Opens the rule store and loads the modules; on failure a message for
// standard error (naming the file) in *error. Module refusals are printed to
// standard error and do not fail start-up.
bool StartUp(const Options& opts, Registry* registry, std::string* error);

}  // namespace qarnhost

#endif

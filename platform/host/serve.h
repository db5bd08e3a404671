// The HTTP front end of qarn-host: `qarn-host serve [options]`.
#ifndef QARN_HOST_SERVE_H
#define QARN_HOST_SERVE_H

#include <string>
#include <vector>

namespace qarnhost {

// `args` are the arguments after "serve". Returns the process exit status:
// 0 after a clean stop on SIGINT/SIGTERM, 2 for a usage or start-up fault.
int ServeCommand(std::vector<std::string> args);

}  // namespace qarnhost

#endif

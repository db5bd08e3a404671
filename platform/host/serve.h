// The HTTP front end of qarn-host: `qarn-host serve [options]`.
#ifndef QARN_HOST_SERVE_H
#define QARN_HOST_SERVE_H

#include "options.h"

namespace qarnhost {

// `opts` as the command line gave them. Returns the process exit status:
// 0 after a clean stop on SIGINT/SIGTERM, 2 for a usage or start-up fault.
int ServeCommand(const Options& opts);

}  // namespace qarnhost

#endif

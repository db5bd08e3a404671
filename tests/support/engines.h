// The log engines a test started, found by what they run from: every
// engine's command line names its config, which lies under the runtime
// folder beside the test's store, so a test's folder names its engines.
#ifndef QARN_TESTS_SUPPORT_ENGINES_H
#define QARN_TESTS_SUPPORT_ENGINES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qarntest {

// The user that engines run as when the tests run as root.
constexpr const char* kEngineUser = "qarn-log";

// Readies a test's share folder for engines: as root (where engines drop to
// the engine user, made here when missing) the folder becomes that user's,
// and the folder holding it passable. Does nothing for other users.
void GiveToEngines(const std::string& share);

// Runs `attack` in a child process that is the engine user (uid, gid and
// no other groups), as an attacker holding that user would; the child's
// exit status is `attack`'s result (-1 when it could not become the user or
// did not end within `seconds`).
int AsEngineUser(const std::function<int()>& attack, double seconds = 60);

// The processes of this user running `program` (the file name of its
// argv[0]) whose command line names `folder`.
std::vector<pid_t> EnginesUnder(const std::string& folder, const std::string& program = "rsyslogd");

// Kills (SIGKILL) every process EnginesUnder finds and waits, within a few
// seconds, until they are gone; the pids it had to kill.
std::vector<pid_t> StopEnginesUnder(const std::string& folder,
                                    const std::string& program = "rsyslogd");

}  // namespace qarntest

#endif

// qarn-host's side of the rules' log engines: the engine options, the
// `status` and `shutdown` commands, and serve's reconcile at start.
#ifndef QARN_HOST_ENGINE_COMMANDS_H
#define QARN_HOST_ENGINE_COMMANDS_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qarn/custrule_engine.h"

namespace qarnhost {

// Removes --tls-cert, --tls-key, --engine-user and --engine (as "--opt VALUE" or
// "--opt=VALUE") from `args` into `settings`, leaving the other arguments
// in order. False with a message when one lacks its value.
bool TakeEngineOptions(std::vector<std::string>& args, QARNEngineSettings* settings,
                       std::string* error);

// Hands the settings to the rule library; false with a message.
bool ApplyEngineSettings(const QARNEngineSettings& settings, std::string* error);

// Brings the store's engines in line with its rules (serve, at start);
// problems go to standard error and do not stop the host.
void ReconcileEngines();

// While it exists, starts again every few seconds the engines that were
// left running and have died since (serve holds one for its lifetime).
class EngineWatch {
public:
    EngineWatch();
    ~EngineWatch();
    EngineWatch(const EngineWatch&) = delete;
    EngineWatch& operator=(const EngineWatch&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// `qarn-host status [--store FILE]` and `qarn-host shutdown [--store FILE]`:
// exit status 0, or 2 for a usage or start-up fault (1 when shutdown could
// not stop every engine).
int StatusCommand(std::vector<std::string> args);
int ShutdownCommand(std::vector<std::string> args);

}  // namespace qarnhost

#endif

// qarn-host's side of the rules' log engines: the engine options, the
// `status` and `shutdown` commands, and serve's reconcile at start.
#ifndef QARN_HOST_ENGINE_COMMANDS_H
#define QARN_HOST_ENGINE_COMMANDS_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "options.h"

namespace qarnhost {

// Hands the engine options (--tls-cert, --tls-key, --tls-ca, --engine-user, --engine)
// to the rule library; false with a message.
bool ApplyEngineSettings(const Options& opts, std::string* error);

// Brings the store's engines in line with its rules (serve, at start);
// problems go to standard error and do not stop the host. Returns how many
// there were.
size_t ReconcileEngines();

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

// `qarn-host status [--store FILE]` and `qarn-host shutdown [--store FILE]`
// (their options already parsed): exit status 0, or 2 for a start-up fault
// (1 when shutdown could not stop every engine, 3 when status could not
// write its answer).
int StatusCommand(const Options& opts);
int ShutdownCommand(const Options& opts);

}  // namespace qarnhost

#endif

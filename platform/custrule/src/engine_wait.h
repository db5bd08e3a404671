// What the start of one engine waits on, in one poll: its readiness
// channel, its end (a process descriptor) and its pid file (a watch on the
// rule's folder), so that a start wakes on each of these as it happens
// instead of looking at /proc and the folder on a timer. Where the kernel
// lacks a process descriptor or the watch, the caller looks itself on a
// short tick, as it says.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_WAIT_H
#define QARN_CUSTRULE_ENGINE_WAIT_H

#include <sys/types.h>

#include <chrono>

#include "safe_fs.h"

namespace qarn_engine {

class StartWatch {
public:
    // Watches `ruleDir` for `pidFile` being written or moved in from now on.
    StartWatch(int ruleDir, const char* pidFile, int readyFd);
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;
    // Follows the engine `pid` (our child, reaped or not) from now on.
    void Follow(pid_t pid);

    // Whether the end of the engine, and its pid file, wake Wait.
    bool seesEnd() const { return ended_.ok(); }
    bool seesPidFile() const { return wd_ >= 0; }

    struct Events {
        bool ready = false;    // the readiness channel has a datagram
        bool ended = false;    // the engine has ended (seesEnd only)
        bool pidFile = false;  // the pid file was written (seesPidFile only)
    };
    // Waits until one of them happens or `timeout` passed.
    Events Wait(std::chrono::microseconds timeout);

private:
    int wd_ = -1;  // the watch of the folder, in the process's one watcher
    qarn_fs::Fd ended_;
    const char* pidFile_;
    int readyFd_;
};

}  // namespace qarn_engine

#endif

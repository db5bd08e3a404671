// The engines as processes: starting one with nothing of ours inherited,
// telling whether a pid still runs a given config, finding every engine
// whose config lies in a folder (so that an engine nobody recorded is still
// reached), and stopping many at once.
//
// Internal to libqarn_custrule.
#ifndef QARN_CUSTRULE_ENGINE_PROC_H
#define QARN_CUSTRULE_ENGINE_PROC_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace qarn_engine {

// Runs `argv` with stdin from /dev/null and stdout and stderr to `outFd`
// (-1: /dev/null), in a session of its own, with default signals and no
// other descriptor of ours. The child is recorded as ours before this
// returns. Its pid, or -1 with errno.
pid_t Spawn(const std::vector<std::string>& argv, int outFd,
            const std::vector<std::string>& extraEnv = {});
// The readiness channel of one engine start: a datagram socket in the
// abstract namespace, named to the engine in NOTIFY_SOCKET, on which the
// engine says READY=1 once its inputs are set up (it says so even when one
// could not bind, so its socket must still be checked).
class ReadyChannel {
public:
    ReadyChannel();
    ~ReadyChannel();
    ReadyChannel(const ReadyChannel&) = delete;
    ReadyChannel& operator=(const ReadyChannel&) = delete;
    bool ok() const { return fd_ >= 0; }
    // "NOTIFY_SOCKET=@NAME", for the engine's environment.
    std::string Environment() const;
    // Takes what was sent, without waiting (the caller polls fd()); true
    // once READY=1 came from the process `pid`.
    bool Take(pid_t pid);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string name_;
    bool ready_ = false;
};

// Runs a helper program to its end; true if it exited with 0.
bool RunToEnd(const std::vector<std::string>& argv, int outFd = -1);
// Runs a helper program to its end with its output (at most 64 KiB) kept
// in *out; true if it exited with 0.
bool RunCapture(const std::vector<std::string>& argv, std::string& out);
// Reaps our children that have exited on their own.
void ReapExited();
// Reaps `pid` if it is our exited child; true then, with its wait status.
bool ReapIfOurs(pid_t pid, int* status, bool block);
std::string ExitText(int status);
// `text` without the line ends and spaces it ends with, and the last line
// of that (what a program that failed said last).
std::string TrimEnd(std::string text);
std::string LastLine(const std::string& text);

// The state letter of `pid` in /proc ('R', 'S', 'T' for stopped, 'Z'...),
// or 0 when there is no such process.
char ProcState(pid_t pid);
// Whether `pid` is a live (not zombie) process.
bool Alive(pid_t pid);
// Whether `pid` has a SIGKILL pending: alive for a moment more, but not to
// be adopted.
bool Killed(pid_t pid);
// Whether `pid` is alive with "-f CONF" on its command line.
bool RunsConfig(pid_t pid, const std::string& conf);
// When `pid` started, in clock ticks since boot (the kernel's own count, in
// /proc/PID/stat), or 0 when there is no such process. Pids are reused; a
// pid and its start time together name one process.
long long StartTime(pid_t pid);
// Every live process whose command line has "-f" followed by a file under
// `folder` (a full path ending in '/'): config path -> pids.
std::map<std::string, std::vector<pid_t>> EnginesUnder(const std::string& folder);

// Stops every pid in `pids` at once: SIGCONT for a stopped one, SIGTERM,
// SIGKILL after the stop deadline, then waits until each has ended all its
// threads (ours are reaped). Pids that would not go are returned.
std::vector<pid_t> TerminateAll(const std::vector<pid_t>& pids);
// Waits (bounded) until a pid that is already ending has ended.
void AwaitGone(pid_t pid);

// `program` in PATH, /usr/sbin, /sbin, /usr/bin or /bin.
bool FindOnPath(const std::string& program, std::string& found);

}  // namespace qarn_engine

#endif

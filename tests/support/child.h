// Running programs from tests and benchmarks: start one with its standard
// streams where the caller wants them, wait for it within a deadline, or
// run it to its end and keep what it wrote.
#ifndef QARN_TESTS_SUPPORT_CHILD_H
#define QARN_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qarntest {

// kill(2) for one process only: a pid of 0 or below (which kill would take
// as this process group, or every process) is refused with ESRCH. A test
// signals pids it read from a rule's state, which is 0 when none runs.
int Kill(pid_t pid, int signal);

// A child's standard input, output and error: descriptors of the caller's
// (which stay open in the caller), or /dev/null where -1.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
    // Run in the child just before its exec (for example to wait at a gate).
    std::function<void()> beforeExec;
};

// Forks and execs `argv` (argv[0] a path, or a name looked up in PATH);
// throws std::runtime_error when fork fails. A failed exec ends the child
// with status 127.
pid_t StartChild(const std::vector<std::string>& argv, const ChildIo& io = {});

// The exit status of `pid`, or -1 when it did not exit normally. With
// `seconds` >= 0 a child still running after that long is killed
// (SIGKILL), reaped, and *timedOut set.
int WaitChild(pid_t pid, double seconds = -1, bool* timedOut = nullptr);

struct ChildRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
    bool timedOut = false;
};

// Runs `argv` to its end (killed after `seconds`), its output and error
// kept in files so that no pipe can fill; `stdoutTo`, when given, is opened
// as its standard output instead (out then stays empty).
ChildRun RunChild(const std::vector<std::string>& argv, double seconds = 20,
                  const std::string& stdoutTo = "");

// Opens `path` for writing (created, emptied, close-on-exec); -1 on failure.
int OpenForWrite(const std::string& path);
// Everything left to read on `fd`, which is then closed.
std::string ReadToEnd(int fd);
// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace qarntest

#endif

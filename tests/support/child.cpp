#include "child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "temp_dir.h"

namespace qarntest {

int Kill(pid_t pid, int signal) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return ::kill(pid, signal);
}

pid_t StartChild(const std::vector<std::string>& argv, const ChildIo& io) {
    // Everything the child needs is made before the fork: after it, a
    // child of a threaded process may only make plain system calls.
    std::vector<char*> raw;
    for (const std::string& arg : argv) {
        raw.push_back(const_cast<char*>(arg.c_str()));
    }
    raw.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid != 0) {
        return pid;
    }
    const int null = open("/dev/null", O_RDWR);
    dup2(io.in >= 0 ? io.in : null, STDIN_FILENO);
    dup2(io.out >= 0 ? io.out : null, STDOUT_FILENO);
    dup2(io.err >= 0 ? io.err : null, STDERR_FILENO);
    if (io.beforeExec) {
        io.beforeExec();
    }
    execvp(raw[0], raw.data());
    _exit(127);
}

int WaitChild(pid_t pid, double seconds, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    int wstatus = 0;
    if (seconds < 0) {
        waitpid(pid, &wstatus, 0);
        return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            if (timedOut != nullptr) {
                *timedOut = true;
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

ChildRun RunChild(const std::vector<std::string>& argv, double seconds,
                  const std::string& stdoutTo) {
    TempDir dir("qarn-child");
    const int out = OpenForWrite(stdoutTo.empty() ? dir.file("stdout") : stdoutTo);
    const int err = OpenForWrite(dir.file("stderr"));
    ChildRun run;
    try {
        ChildIo io;
        io.out = out;
        io.err = err;
        const pid_t pid = StartChild(argv, io);
        close(out);
        close(err);
        run.status = WaitChild(pid, seconds, &run.timedOut);
    } catch (...) {
        close(out);
        close(err);
        throw;
    }
    if (stdoutTo.empty()) {
        run.out = ReadFile(dir.file("stdout"));
    }
    run.err = ReadFile(dir.file("stderr"));
    return run;
}

int OpenForWrite(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

std::string ReadToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qarntest

// Preloaded into qarn-host processes by the tests: the system log lines the
// modules write are appended to the file named by QARN_TEST_SYSLOG, one
// write(2) per line, so that lines of concurrent processes stay whole.
// Fortified builds call __syslog_chk, so both forms are defined.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

void Append(const char* format, va_list args) {
    const char* path = std::getenv("QARN_TEST_SYSLOG");
    if (path == nullptr) return;
    char line[2048];
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    if (n < 0) return;
    if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, static_cast<size_t>(n));
    (void)ignored;
    close(fd);
}

}  // namespace

extern "C" void vsyslog(int, const char* format, va_list args) {
    Append(format, args);
}

extern "C" void syslog(int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Append(format, args);
    va_end(args);
}

extern "C" void __vsyslog_chk(int, int, const char* format, va_list args) {
    Append(format, args);
}

extern "C" void __syslog_chk(int, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Append(format, args);
    va_end(args);
}

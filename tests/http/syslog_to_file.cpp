// Preloaded into qarn-host processes by the tests: the system log lines the
// modules write are appended to the file named by QARN_TEST_SYSLOG, one
// write(2) per line, so that lines of concurrent processes stay whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "syslog_capture.h"

namespace {

void Append(int, const char* text) {
    const char* path = std::getenv("QARN_TEST_SYSLOG");
    if (path == nullptr) return;
    std::string line(text);
    line.resize(std::min<std::size_t>(line.size(), 2046));
    line += '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

__attribute__((constructor)) void SendLinesToFile() {
    qarntest::SetSyslogSink(Append);
}

}  // namespace

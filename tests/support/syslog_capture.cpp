#include "syslog_capture.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace qarntest {

namespace {

std::atomic<SyslogSink> gSink{nullptr};

void Deliver(int priority, const char* format, va_list args) {
    SyslogSink sink = gSink.load();
    if (sink == nullptr) {
        return;
    }
    char line[8192];
    std::vsnprintf(line, sizeof line, format, args);
    sink(priority, line);
}

}  // namespace

void SetSyslogSink(SyslogSink sink) {
    gSink.store(sink);
}

}  // namespace qarntest

extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qarntest::Deliver(priority, format, args);
    va_end(args);
}

extern "C" void vsyslog(int priority, const char* format, va_list args) {
    qarntest::Deliver(priority, format, args);
}

extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qarntest::Deliver(priority, format, args);
    va_end(args);
}

extern "C" void __vsyslog_chk(int priority, int, const char* format, va_list args) {
    qarntest::Deliver(priority, format, args);
}

// The system log of a test process, captured: this library defines the
// entry points a module reaches the log through (syslog, vsyslog, and the
// __syslog_chk and __vsyslog_chk that fortified builds call), so that an
// executable that links it and exports its symbols, or a library preloaded
// into a process, receives every line a module it loads writes.
#ifndef QARN_TESTS_SUPPORT_SYSLOG_CAPTURE_H
#define QARN_TESTS_SUPPORT_SYSLOG_CAPTURE_H

namespace qarntest {

// Called with each line, formatted (cut at 8 KiB), and its priority.
using SyslogSink = void (*)(int priority, const char* line);

// Where lines go from now on; null drops them (the start state).
void SetSyslogSink(SyslogSink sink);

}  // namespace qarntest

#endif

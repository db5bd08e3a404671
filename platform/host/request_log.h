// The request log of `qarn-host serve`: standard error, one line per
// request and per fault, in one write each.
#ifndef QARN_HOST_REQUEST_LOG_H
#define QARN_HOST_REQUEST_LOG_H

#include <cstdarg>
#include <cstddef>
#include <string>

namespace qarnhost {

constexpr size_t kLoggedFieldMax = 120;

// What the log may show of a client's text: printable ASCII only, cut short
// at `max`, so that no request can forge or break log lines.
std::string Loggable(const char* text, size_t max = kLoggedFieldMax);

// Writes `line` and a line end to standard error in one write(2).
void LogLine(const std::string& line);

// The HTTP library's own messages (its logger callback): "http: TEXT".
void LogLibraryMessage(void* cls, const char* format, va_list args);

}  // namespace qarnhost

#endif

#include "request_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace qarnhost {

std::string Loggable(const char* text, size_t max) {
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        out += (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out.empty() ? "-" : out;
}

// One write(2) per line rather than stdio: the stream's lock made every
// worker thread queue behind the others, and a single write keeps lines
// whole when threads log at once. Standard error is unbuffered, so the
// start-up messages written through stdio still come out in order.
void LogLine(const std::string& line) {
    std::string text = line + "\n";
    const char* rest = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, rest, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // a log that cannot be written must not stop the answers
        }
        rest += written;
        left -= static_cast<size_t>(written);
    }
}

// The HTTP library's own messages, as lines of the host's log: "http: TEXT",
// one line each, with control characters blanked.
void LogLibraryMessage(void* /*cls*/, const char* format, va_list args) {
    char buffer[512];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n <= 0) return;
    std::string text(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    LogLine("http: " + text);
}

}  // namespace qarnhost

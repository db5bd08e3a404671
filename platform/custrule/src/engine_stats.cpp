/*
** Reading a rule engine's statistics. The engine's input is named
** "qarn_in" (a line per socket) and its message file's output "qarn_out";
** the newest line of each wins, so a reader needs only the file's end.
*/
#include "engine_stats.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

namespace qarn_engine {

namespace {

bool Number(const std::string& line, const char* key, unsigned long long& v) {
    std::size_t at = line.find(std::string("\"") + key + "\": ");
    if (at == std::string::npos) return false;
    v = std::strtoull(line.c_str() + at + std::strlen(key) + 4, nullptr, 10);
    return true;
}

}  // namespace

EngineCounters ParseCounters(const std::string& text, bool cut) {
    std::size_t start = 0;
    if (cut) {
        std::size_t nl = text.find('\n');
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    std::map<std::string, std::pair<unsigned long long, unsigned long long>> last;
    std::istringstream in(text.substr(start));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t at = line.find("\"name\": \"");
        if (at == std::string::npos) continue;
        std::size_t end = line.find('"', at + 9);
        if (end == std::string::npos) continue;
        std::string name = line.substr(at + 9, end - at - 9);
        unsigned long long a = 0, b = 0;
        if (name.compare(0, 7, "qarn_in") == 0 && Number(line, "submitted", a))
            last[name] = {a, 0};
        else if (name == "qarn_out" && Number(line, "processed", a) && Number(line, "failed", b))
            last[name] = {a, b};
    }
    EngineCounters out;
    for (const auto& e : last) {
        if (e.first == "qarn_out")
            out.failed = e.second.second;
        else
            out.received += e.second.first;
    }
    return out;
}

}  // namespace qarn_engine

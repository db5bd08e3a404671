/*
** The runtime view of the rules (custrule_runtime.h): each stored rule's
** engine state and counters, and the newest lines of its message file. It
** only reads: nothing here starts, stops or changes a rule.
*/
#include <qarn/custrule.h>
#include <qarn/custrule_runtime.h>

#include "engine.h"

#include <deque>
#include <fstream>
#include <list>

int QARNCustomizedRuleRuntimeStatus(std::vector<QARNRuleRuntime>& rules) {
    try {
        qarn_engine::StorePaths paths;
        std::list<std::string> names;
        if (!qarn_engine::CurrentStorePaths(paths) || QARNCustomizedRuleEnum(names) < 0) return -1;
        std::vector<QARNRuleRuntime> found;
        qarn_engine::ReapChildren();  // once for all rules, not once per rule
        for (const std::string& name : names) {
            _CUSTOMIZED_RULE_tag rule{};
            if (QARNCustomizedRuleGet(name, rule) < 0) continue;  // deleted since the enumeration
            qarn_engine::RuleState s = qarn_engine::Inspect(paths, name);
            QARNRuleRuntime r;
            r.name = name;
            r.state = s.state;
            r.reason = s.reason;
            r.protocol = rule.protocol;
            r.port = rule.port;
            r.pid = s.pid;
            r.since = s.since;
            r.received = s.received;
            r.failed = s.failed;
            r.dropped = s.dropped;
            r.lastReceived = s.lastReceived;
            found.push_back(std::move(r));
        }
        for (QARNRuleRuntime& r : found) rules.push_back(std::move(r));
        return 0;
    } catch (...) {
        return -1;
    }
}

int QARNCustomizedRuleRuntimeMessages(const std::string& name, std::size_t limit,
                                      std::vector<std::string>& lines) {
    try {
        qarn_engine::StorePaths paths;
        _CUSTOMIZED_RULE_tag rule{};
        if (!qarn_engine::CurrentStorePaths(paths) || QARNCustomizedRuleGet(name, rule) < 0)
            return -1;
        if (limit == 0) return 0;
        std::ifstream in(qarn_engine::MessageFile(paths, name), std::ios::binary);
        if (!in) return 0;  // nothing received yet
        // Read only the end of a long file: step back until enough lines.
        in.seekg(0, std::ios::end);
        std::streamoff size = in.tellg();
        std::streamoff chunk = 64 * 1024, from = size;
        std::string tail;
        std::size_t newlines = 0;
        while (from > 0 && newlines <= limit) {
            std::streamoff step = from < chunk ? from : chunk;
            from -= step;
            std::string part(static_cast<std::size_t>(step), '\0');
            in.seekg(from);
            in.read(&part[0], step);
            part.resize(static_cast<std::size_t>(in.gcount()));
            for (char c : part) newlines += c == '\n';
            tail = part + tail;
        }
        std::deque<std::string> last;
        std::size_t start = 0;
        bool first = from > 0;  // the first piece may be the end of a cut line
        while (start < tail.size()) {
            std::size_t nl = tail.find('\n', start);
            if (nl == std::string::npos) break;  // a line still being written
            if (!first) last.push_back(tail.substr(start, nl - start));
            first = false;
            if (last.size() > limit) last.pop_front();
            start = nl + 1;
        }
        for (std::string& l : last) lines.push_back(std::move(l));
        return 0;
    } catch (...) {
        return -1;
    }
}

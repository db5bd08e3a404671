// The metrics families of `qarn-host serve`: see host_metrics.h.
#include "host_metrics.h"

#include <ctime>
#include <vector>

#include "metrics_text.h"
#include "qarn/custrule_runtime.h"

namespace qarnhost {

namespace {

// The request duration's bucket bounds, in seconds (the last one +Inf).
const double kBounds[] = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
const char* const kBoundText[] = {"0.0005",
                                  "0.001",
                                  "0.0025",
                                  "0.005",
                                  "0.01",
                                  "0.025",
                                  "0.05",
                                  "0.1",
                                  "0.25",
                                  "0.5",
                                  "1.0",
                                  "2.5",
                                  "5.0",
                                  "+Inf"};

using Rules = std::vector<QARNRuleRuntimeSample>;

Labels Rule(const QARNRuleRuntime& r) {
    return {{"rule", r.name}};
}

// A message counter of every rule, created at its engine's start (when its
// state began: for a running rule, its engine's start), so that a scraper
// tells a restart from traffic stopping.
void Counter(MetricsText& m, const Rules& rules, const char* name, const char* help,
             unsigned long long QARNRuleRuntime::*field) {
    m.Family(name, "counter", help);
    for (const QARNRuleRuntimeSample& s : rules) {
        const Labels labels = Rule(s.runtime);
        m.Sample("_total", labels, s.runtime.*field);
        if (s.runtime.since > 0)
            m.Sample("_created", labels, static_cast<unsigned long long>(s.runtime.since));
    }
}

void RuleFamilies(MetricsText& m, const Rules& rules) {
    m.Family("qarn_rule", "info", "A customized rule, with its protocol and port.");
    for (const QARNRuleRuntimeSample& s : rules)
        m.Sample("_info",
                 {{"rule", s.runtime.name},
                  {"protocol", s.runtime.protocol},
                  {"port", std::to_string(s.runtime.port)}},
                 1ull);
    m.Family("qarn_rule_up", "gauge", "1 while the rule's log engine runs, else 0.");
    for (const QARNRuleRuntimeSample& s : rules)
        m.Sample("", Rule(s.runtime), s.runtime.state == "running" ? 1ull : 0ull);
    m.Family("qarn_rule_state", "stateset", "The rule's state: running, stopped or failed.");
    for (const QARNRuleRuntimeSample& s : rules)
        for (const char* state : {"running", "stopped", "failed"})
            m.Sample("",
                     {{"rule", s.runtime.name}, {"qarn_rule_state", state}},
                     s.runtime.state == state ? 1ull : 0ull);
    Counter(m,
            rules,
            "qarn_rule_received_messages",
            "Messages the rule took in (what its policy refused is not among them).",
            &QARNRuleRuntime::received);
    Counter(m,
            rules,
            "qarn_rule_failed_messages",
            "Messages the rule's engine could not write to its message file.",
            &QARNRuleRuntime::failed);
    Counter(m,
            rules,
            "qarn_rule_dropped_messages",
            "Datagrams the kernel dropped before the rule's engine read them (udp).",
            &QARNRuleRuntime::dropped);
    Counter(m,
            rules,
            "qarn_rule_refused_messages",
            "Messages the rule's policy refused (a connection past its session limit counts one).",
            &QARNRuleRuntime::refused);
    Counter(m,
            rules,
            "qarn_rule_truncated_messages",
            "Messages longer than 64 KiB, cut to that size.",
            &QARNRuleRuntime::truncated);
    m.Family("qarn_rule_waiting_messages",
             "gauge",
             "Messages waiting in the rule's queue for its message file.");
    for (const QARNRuleRuntimeSample& s : rules) m.Sample("", Rule(s.runtime), s.runtime.waiting);
    m.Family("qarn_rule_last_received_timestamp_seconds",
             "gauge",
             "When the rule's newest message was written (Unix time).",
             "seconds");
    for (const QARNRuleRuntimeSample& s : rules)
        if (s.runtime.lastReceived > 0)
            m.Sample("", Rule(s.runtime), static_cast<unsigned long long>(s.runtime.lastReceived));
    m.Family("qarn_rule_file_bytes", "gauge", "The size of the rule's message file.", "bytes");
    for (const QARNRuleRuntimeSample& s : rules) m.Sample("", Rule(s.runtime), s.runtime.fileBytes);
}

void ConnectionFamilies(MetricsText& m, const ConnectionFigures& c, unsigned long long started) {
    m.Family("qarn_http_open_connections", "gauge", "Connections the host holds open.");
    m.Sample("", {}, static_cast<unsigned long long>(c.open));
    m.Family("qarn_http_connections_cut",
             "counter",
             "Connections the host cut: a request too slow to arrive (deadline), room "
             "made under the connection limit (limit), or a stop (stop).");
    const std::pair<const char*, unsigned long long> cuts[] = {
        {"deadline", c.cutDeadline}, {"limit", c.cutLimit}, {"stop", c.cutStop}};
    for (const auto& cut : cuts) {
        m.Sample("_total", {{"reason", cut.first}}, cut.second);
        m.Sample("_created", {{"reason", cut.first}}, started);
    }
}

}  // namespace

HostMetrics::HostMetrics() : started_(static_cast<long long>(std::time(nullptr))) {}

void HostMetrics::Request(const std::string& route, const std::string& api,
                          const std::string& method, const std::string& code, unsigned status,
                          double seconds) {
    std::size_t bucket = 0;
    while (bucket < kBuckets - 1 && seconds > kBounds[bucket]) ++bucket;
    std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[Key(route, api, method, code, status)];
    ++buckets_[bucket];
    ++count_;
    sum_ += seconds;
}

bool HostMetrics::Render(bool openMetrics, const ConnectionFigures& connections,
                         std::string* text) {
    Rules rules;
    if (QARNCustomizedRuleRuntimeSamples(rules) < 0) return false;
    MetricsText m(openMetrics);
    RuleFamilies(m, rules);
    const auto started = static_cast<unsigned long long>(started_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m.Family("qarn_http_requests",
                 "counter",
                 "HTTP requests answered, by route, web-API method, answer code and HTTP "
                 "status.");
        for (const auto& r : requests_) {
            const Labels labels = {{"route", std::get<0>(r.first)},
                                   {"api", std::get<1>(r.first)},
                                   {"method", std::get<2>(r.first)},
                                   {"code", std::get<3>(r.first)},
                                   {"status", std::to_string(std::get<4>(r.first))}};
            m.Sample("_total", labels, r.second);
            m.Sample("_created", labels, started);
        }
        m.Family("qarn_http_request_duration_seconds",
                 "histogram",
                 "How long HTTP requests took, from their first byte to their answer.",
                 "seconds");
        unsigned long long below = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            below += buckets_[i];
            m.Sample("_bucket", {{"le", kBoundText[i]}}, below);
        }
        m.Sample("_count", {}, count_);
        m.Sample("_sum", {}, sum_);
        m.Sample("_created", {}, started);
    }
    ConnectionFamilies(m, connections, started);
    *text = m.Finish();
    return true;
}

}  // namespace qarnhost

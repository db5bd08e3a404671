// What `qarn-host serve` answers on GET /metrics: every rule's state and
// counters from the rule library's runtime view (kept in memory while the
// host serves), and the host's own requests, their durations and its
// connections. The request counts are kept here, added to as each request
// completes; labels come only from bounded sets (the routing table's paths,
// the loaded APIs' methods, answer codes and HTTP statuses), so no client
// can make the answer grow.
#ifndef QARN_HOST_HOST_METRICS_H
#define QARN_HOST_HOST_METRICS_H

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace qarnhost {

// What the connection watch has to say at the time of a scrape.
struct ConnectionFigures {
    std::size_t open = 0;
    unsigned long long cutDeadline = 0;  // past the time a request may take
    unsigned long long cutLimit = 0;     // to make room under the cap
    unsigned long long cutStop = 0;      // at a stop
};

class HostMetrics {
public:
    HostMetrics();

    // One completed request: its route ("" when no route has its path), the
    // API and method it named ("" when unknown to the host or malformed),
    // its answer code ("ok", a number, or "" when it has none), HTTP status
    // and duration.
    void Request(const std::string& route, const std::string& api, const std::string& method,
                 const std::string& code, unsigned status, double seconds);

    // The whole scrape, in OpenMetrics or the older format; false when the
    // runtime view could not be read.
    bool Render(bool openMetrics, const ConnectionFigures& connections, std::string* text);

private:
    static constexpr std::size_t kBuckets = 14;
    using Key = std::tuple<std::string, std::string, std::string, std::string, unsigned>;

    const long long started_;  // Unix seconds: the host's counters' creation
    std::mutex mutex_;
    std::map<Key, unsigned long long> requests_;
    unsigned long long buckets_[kBuckets] = {};  // per bucket, not cumulative
    unsigned long long count_ = 0;
    double sum_ = 0;
};

}  // namespace qarnhost

#endif

// Writes metric families in the two text formats a scraper reads: OpenMetrics
// 1.0.0 and the older Prometheus text format 0.0.4, which has no info,
// state-set or unit and names a counter's family by its _total sample. The
// caller says each family once, then its samples, in the OpenMetrics terms;
// the writer turns them into the format asked for.
#ifndef QARN_HOST_METRICS_TEXT_H
#define QARN_HOST_METRICS_TEXT_H

#include <string>
#include <utility>
#include <vector>

namespace qarnhost {

// The content types of the two formats.
extern const char kOpenMetricsType[];
extern const char kPrometheusTextType[];

// Whether a scraper's Accept header (null when none) is better answered in
// OpenMetrics than in the older format: the one of the two it gives the
// higher quality, OpenMetrics on a tie, when it names neither or when
// there is no header.
bool WantsOpenMetrics(const char* accept);

using Labels = std::vector<std::pair<const char*, std::string>>;

class MetricsText {
public:
    explicit MetricsText(bool openMetrics) : openMetrics_(openMetrics) {}

    // A family: `type` is "counter", "gauge", "info", "stateset" or
    // "histogram"; `unit` (a suffix of the name) or null.
    void Family(const char* name, const char* type, const char* help, const char* unit = nullptr);

    // A sample of the family said last: `suffix` ("_total", "_created",
    // "_bucket", ...) or "" for a gauge's or state set's own.
    void Sample(const char* suffix, const Labels& labels, unsigned long long value);
    void Sample(const char* suffix, const Labels& labels, double value);

    // The text, with the end mark OpenMetrics asks for.
    std::string Finish();

private:
    bool Skipped(const char* suffix) const;
    void Begin(const char* suffix, const Labels& labels);

    const bool openMetrics_;
    std::string family_;
    std::string type_;
    std::string out_;
};

}  // namespace qarnhost

#endif

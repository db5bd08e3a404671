// The two text formats of metrics: see metrics_text.h.
#include "metrics_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qarnhost {

const char kOpenMetricsType[] = "application/openmetrics-text; version=1.0.0; charset=utf-8";
const char kPrometheusTextType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// The quality an Accept header gives `type` ("application/openmetrics-text"):
// its highest among the entries naming it, -1 when none does.
double Quality(const char* accept, const char* type) {
    double best = -1;
    const size_t length = std::strlen(type);
    for (const char* p = accept; *p != '\0';) {
        const char* end = std::strchr(p, ',');
        if (end == nullptr) end = p + std::strlen(p);
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        std::string entry(p, static_cast<size_t>(end - p));
        if (entry.compare(0, length, type) == 0 &&
            (entry.size() == length || entry[length] == ';' || entry[length] == ' ')) {
            double q = 1;
            const size_t at = entry.find("q=");
            if (at != std::string::npos) q = std::strtod(entry.c_str() + at + 2, nullptr);
            if (q > best) best = q;
        }
        p = *end == ',' ? end + 1 : end;
    }
    return best;
}

// A label value as both formats write it: backslash, quote and line end
// escaped.
void AppendEscaped(std::string& out, const std::string& value) {
    for (char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

}  // namespace

bool WantsOpenMetrics(const char* accept) {
    if (accept == nullptr) return true;
    const double open = Quality(accept, "application/openmetrics-text");
    const double text = Quality(accept, "text/plain");
    return open >= text;
}

void MetricsText::Family(const char* name, const char* type, const char* help, const char* unit) {
    family_ = name;
    type_ = type;
    std::string shown = family_;
    std::string shownType = type_;
    if (!openMetrics_) {
        // The older format has neither info nor state sets (both gauges
        // there) and names a counter by its one sample.
        if (type_ == "info") shown += "_info";
        if (type_ == "counter") shown += "_total";
        if (type_ == "info" || type_ == "stateset") shownType = "gauge";
    }
    out_ += "# TYPE " + shown + " " + shownType + "\n";
    if (unit != nullptr && openMetrics_) out_ += "# UNIT " + shown + " " + unit + "\n";
    out_ += "# HELP " + shown + " " + help + "\n";
}

bool MetricsText::Skipped(const char* suffix) const {
    // A _created sample would be a family of its own in the older format.
    return !openMetrics_ && std::strcmp(suffix, "_created") == 0;
}

void MetricsText::Begin(const char* suffix, const Labels& labels) {
    out_ += family_;
    out_ += suffix;
    if (!labels.empty()) {
        out_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i != 0) out_ += ',';
            out_ += labels[i].first;
            out_ += "=\"";
            AppendEscaped(out_, labels[i].second);
            out_ += '"';
        }
        out_ += '}';
    }
    out_ += ' ';
}

void MetricsText::Sample(const char* suffix, const Labels& labels, unsigned long long value) {
    if (Skipped(suffix)) return;
    Begin(suffix, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void MetricsText::Sample(const char* suffix, const Labels& labels, double value) {
    if (Skipped(suffix)) return;
    Begin(suffix, labels);
    char text[40];
    std::snprintf(text, sizeof text, "%.6f", value);  // to the microsecond
    out_ += text;
    out_ += '\n';
}

std::string MetricsText::Finish() {
    if (openMetrics_) out_ += "# EOF\n";
    return std::move(out_);
}

}  // namespace qarnhost

// The Prometheus text exposition format (version 0.0.4), built into one
// reusable buffer: clear() keeps its capacity, so a producer that formats the
// same families every time allocates nothing once the buffer has grown.
//
//   PromText t;
//   t.family("vexa_link_frames_total", PROM_COUNTER, "Link frames exchanged.");
//   t.sample({ { "direction", "tx" } }, frames_tx);
//   t.text()  // "# HELP ...\n# TYPE ...\nvexa_link_frames_total{direction=\"tx\"} 42\n"
//
// Every sample belongs to the family opened last; a family is written once.
// A name or label that the format does not allow is refused: nothing is
// written for it, errors() counts it and error() tells the first.
#ifndef VEXA_METRICS_PROM_TEXT_H
#define VEXA_METRICS_PROM_TEXT_H

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

enum PromType {
    PROM_COUNTER, // the name ends in _total
    PROM_GAUGE,
    PROM_HISTOGRAM, // samples through histogram()
    PROM_INFO, // a gauge named *_info, its one sample 1 with the labels (see info())
};

struct PromLabel {
    std::string_view name;
    std::string_view value; // any text; backslash, double quote and line feed are escaped
};

// A histogram bucket: the count of observations <= le, cumulative (never less
// than the bucket before).
struct PromBucket {
    double le;
    uint64_t count;
};

class PromText {
public:
    void clear(); // keeps the buffer
    const std::string& text() const { return out_; }

    // # HELP and # TYPE; the samples that follow belong to it. 1 or -1.
    int family(std::string_view name, PromType type, std::string_view help);

    // One sample of the family (a counter or a gauge). 1 or -1.
    int sample(std::initializer_list<PromLabel> labels, double value) { return sample(span(labels), value); }
    int sample(std::initializer_list<PromLabel> labels, uint64_t value) { return sample(span(labels), value); }
    int sample(std::initializer_list<PromLabel> labels, int64_t value) { return sample(span(labels), value); }
    int sample(std::span<const PromLabel> labels, double value);
    int sample(std::span<const PromLabel> labels, uint64_t value);
    int sample(std::span<const PromLabel> labels, int64_t value);

    // A whole info family: NAME{labels} 1 (NAME ends in _info). 1 or -1.
    int info(std::string_view name, std::string_view help, std::span<const PromLabel> labels);
    int info(std::string_view name, std::string_view help, std::initializer_list<PromLabel> labels)
    {
        return info(name, help, span(labels));
    }

    // One histogram of the family: NAME_bucket{labels,le="..."} for each
    // bucket, a le="+Inf" one with `count` when the last bucket is not +Inf,
    // NAME_sum and NAME_count. The buckets in increasing le, cumulative, none
    // above `count`. A label named le is refused. 1 or -1.
    int histogram(std::span<const PromLabel> labels, std::span<const PromBucket> buckets, double sum, uint64_t count);
    int histogram(
        std::initializer_list<PromLabel> labels, std::span<const PromBucket> buckets, double sum, uint64_t count)
    {
        return histogram(span(labels), buckets, sum, count);
    }

    int errors() const { return errors_; }
    const std::string& error() const { return error_; }

    // The number as the format writes it: +Inf, -Inf, NaN, an integral value
    // below 2^53 without a fraction or exponent, any other value in the
    // shortest form that reads back exactly.
    static void appendNumber(std::string* out, double value);
    static bool validMetricName(std::string_view name);
    static bool validLabelName(std::string_view name);

private:
    static std::span<const PromLabel> span(std::initializer_list<PromLabel> l) { return { l.begin(), l.size() }; }
    int fail(std::string_view what, std::string_view name);
    bool checkLabels(std::span<const PromLabel> labels);
    void appendSeries(std::string_view suffix, std::span<const PromLabel> labels, const char* le);
    void appendEscaped(std::string_view value);

    std::string out_;
    std::string name_; // the open family
    PromType type_ = PROM_GAUGE;
    bool open_ = false;
    int errors_ = 0;
    std::string error_;
};

#endif

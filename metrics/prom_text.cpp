// The Prometheus text exposition format, version 0.0.4:
//   # HELP name text       (backslash and line feed escaped)
//   # TYPE name counter|gauge|histogram
//   name{label="value",...} number
// Label values escape backslash, double quote and line feed.

#include <vexa/prom_text.h>

#include <charconv>
#include <cmath>

namespace {

// Turns metric families and their samples into exposition text appended to one string member. A
// successful family() writes the header lines and leaves its name and type open; sample() and
// histogram() test that state before they append series under the same name. Each of these calls
// makes its checks before its own output, so a refused one adds no text of its own. Refusals share
// one counter, and the first message stays until clear(). info() joins opening and sampling in one
// call.
bool endsWith(std::string_view s, std::string_view suffix)
{
    // The strict comparison refuses a name that is nothing but the suffix: "_total" alone is 6
    // characters against 6 and fails, while "a_total" passes.
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const char* typeName(PromType type)
{
    switch (type) {
    case PROM_COUNTER:
        return "counter";
    case PROM_HISTOGRAM:
        return "histogram";
    // The format has no type for info metrics, so they are announced as gauges.
    case PROM_GAUGE:
    case PROM_INFO:
        break;
    }
    return "gauge";
}

} // namespace

// Forgets the errors and the open family too, so a sample before the next family() is refused.
// type_ may keep its old value because open_ is tested before it.
void PromText::clear()
{
    out_.clear();
    name_.clear();
    open_ = false;
    errors_ = 0;
    error_.clear();
}

bool PromText::validMetricName(std::string_view name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        // A digit may stand anywhere but first: "a1" passes, "1a" does not.
        if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

bool PromText::validLabelName(std::string_view name)
{
    // Names beginning with __ are Prometheus' own.
    if (name.empty() || name.starts_with("__"))
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        // Unlike a metric name, a label name may not hold a colon.
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!alpha && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// Into buf (at least 32 bytes); returns the length.
static size_t formatNumber(char* buf, double value)
{
    // NaN and the infinities go first because to_chars would spell them in its own way (inf, nan),
    // and because an infinity must not reach the integer cast.
    if (std::isnan(value))
        return std::string_view("NaN").copy(buf, 3);
    if (std::isinf(value))
        return std::string_view(value > 0 ? "+Inf" : "-Inf").copy(buf, 4);
    // 3.0 takes the integer branch and gives "3"; 0.25 and 1e16 take the other and give "0.25" and
    // "1e+16". The 2^53 limit also keeps the cast within int64_t. Neither form needs more than 24
    // characters, so the 32-byte buffer cannot run out.
    std::to_chars_result r;
    if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) // 2^53: every integer exact
        r = std::to_chars(buf, buf + 32, static_cast<int64_t>(value));
    else
        r = std::to_chars(buf, buf + 32, value); // the shortest that reads back as the same double
    return static_cast<size_t>(r.ptr - buf);
}

void PromText::appendNumber(std::string* out, double value)
{
    char buf[32];
    out->append(buf, formatNumber(buf, value));
}

int PromText::fail(std::string_view what, std::string_view name)
{
    // Every refusal is counted, but only the first writes error_. The constant -1 lets a caller
    // return the call directly.
    if (errors_++ == 0) {
        error_.assign(what);
        error_.append(": \"");
        error_.append(name);
        error_.push_back('"');
    }
    return -1;
}

int PromText::family(std::string_view name, PromType type, std::string_view help)
{
    // Closed before the checks, so that samples meant for a refused family are not filed under the
    // one before it.
    open_ = false;
    if (!validMetricName(name))
        return fail("not a metric name", name);
    if (type == PROM_COUNTER && !endsWith(name, "_total"))
        return fail("a counter's name ends in _total", name);
    if (type == PROM_INFO && !endsWith(name, "_info"))
        return fail("an info metric's name ends in _info", name);
    name_.assign(name);
    type_ = type;
    open_ = true;
    out_.append("# HELP ");
    out_.append(name);
    out_.push_back(' ');
    // Double quotes stay as they are here, because help text is not quoted; label values go
    // through appendEscaped() instead.
    for (char c : help) {
        if (c == '\\')
            out_.append("\\\\");
        else if (c == '\n')
            out_.append("\\n");
        else
            out_.push_back(c);
    }
    out_.append("\n# TYPE ");
    out_.append(name);
    out_.push_back(' ');
    out_.append(typeName(type));
    out_.push_back('\n');
    return 1;
}

bool PromText::checkLabels(std::span<const PromLabel> labels)
{
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!validLabelName(labels[i].name)) {
            fail("not a label name", labels[i].name);
            return false;
        }
        // Compares with the labels before it, so {a, b, a} fails at the third one.
        for (size_t j = 0; j < i; ++j) {
            if (labels[j].name == labels[i].name) {
                fail("label given twice", labels[i].name);
                return false;
            }
        }
    }
    return true;
}

void PromText::appendEscaped(std::string_view value)
{
    for (char c : value) {
        if (c == '\\')
            out_.append("\\\\");
        else if (c == '"')
            out_.append("\\\"");
        else if (c == '\n')
            out_.append("\\n");
        else
            out_.push_back(c);
    }
}

// Writes a line up to and including the space before the number; the caller adds the number and
// the line feed. With suffix "_bucket", label dir="tx" and le "0.5" the result is
// NAME_bucket{dir="tx",le="0.5"}. A null le means no such label. It is written unescaped, as it
// comes from formatNumber() or a literal.
void PromText::appendSeries(std::string_view suffix, std::span<const PromLabel> labels, const char* le)
{
    out_.append(name_);
    out_.append(suffix);
    if (!labels.empty() || le) {
        out_.push_back('{');
        bool first = true;
        for (const PromLabel& l : labels) {
            if (!first)
                out_.push_back(',');
            first = false;
            out_.append(l.name);
            out_.append("=\"");
            appendEscaped(l.value);
            out_.push_back('"');
        }
        if (le) {
            if (!first)
                out_.push_back(',');
            out_.append("le=\"");
            out_.append(le);
            out_.push_back('"');
        }
        out_.push_back('}');
    }
    out_.push_back(' ');
}

int PromText::sample(std::span<const PromLabel> labels, double value)
{
    // An info family passes this test, which info() relies on.
    if (!open_ || type_ == PROM_HISTOGRAM)
        return fail("a sample outside a counter or gauge family", name_);
    if (!checkLabels(labels))
        return -1;
    appendSeries({}, labels, nullptr);
    appendNumber(&out_, value);
    out_.push_back('\n');
    return 1;
}

int PromText::sample(std::span<const PromLabel> labels, uint64_t value)
{
    if (!open_ || type_ == PROM_HISTOGRAM)
        return fail("a sample outside a counter or gauge family", name_);
    if (!checkLabels(labels))
        return -1;
    appendSeries({}, labels, nullptr);
    // Integers do not go through double, so 9007199254740993 keeps its last digit. The longest
    // value has 20 digits and fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    out_.push_back('\n');
    return 1;
}

int PromText::sample(std::span<const PromLabel> labels, int64_t value)
{
    if (!open_ || type_ == PROM_HISTOGRAM)
        return fail("a sample outside a counter or gauge family", name_);
    if (!checkLabels(labels))
        return -1;
    appendSeries({}, labels, nullptr);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    out_.push_back('\n');
    return 1;
}

int PromText::info(std::string_view name, std::string_view help, std::span<const PromLabel> labels)
{
    if (family(name, PROM_INFO, help) != 1)
        return -1;
    // The explicit type picks the overload; a bare 1 would convert equally well to all three value
    // types and not compile.
    return sample(labels, uint64_t { 1 });
}

int PromText::histogram(
    std::span<const PromLabel> labels, std::span<const PromBucket> buckets, double sum, uint64_t count)
{
    if (!open_ || type_ != PROM_HISTOGRAM)
        return fail("a histogram outside a histogram family", name_);
    if (!checkLabels(labels))
        return -1;
    for (const PromLabel& l : labels) {
        if (l.name == "le")
            return fail("a histogram's own label", l.name);
    }
    // The whole list is checked before the first line is written, so a bad last bucket cannot
    // leave half a histogram. NaN is ruled out first because it would slip through the comparisons
    // that follow. As le must increase, +Inf can only come last.
    for (size_t i = 0; i < buckets.size(); ++i) {
        const PromBucket& b = buckets[i];
        if (std::isnan(b.le) || b.count > count)
            return fail("a bucket that is NaN or above the count", name_);
        if (i > 0 && (b.le <= buckets[i - 1].le || b.count < buckets[i - 1].count))
            return fail("buckets not in increasing le, or not cumulative", name_);
        if (std::isinf(b.le) && (b.le < 0 || b.count != count))
            return fail("a +Inf bucket other than the count", name_);
    }
    // One byte more than formatNumber() may fill, for the terminating zero.
    char le[33];
    for (const PromBucket& b : buckets) {
        le[formatNumber(le, b.le)] = 0;
        appendSeries("_bucket", labels, le);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, b.count);
        out_.append(buf, r.ptr);
        out_.push_back('\n');
    }
    // Buckets {0.1, 3} and {0.5, 7} with count 9 get a third line, le="+Inf" 9. An empty list gets
    // that line alone.
    if (buckets.empty() || !std::isinf(buckets.back().le)) {
        appendSeries("_bucket", labels, "+Inf");
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, count);
        out_.append(buf, r.ptr);
        out_.push_back('\n');
    }
    appendSeries("_sum", labels, nullptr);
    appendNumber(&out_, sum);
    out_.push_back('\n');
    appendSeries("_count", labels, nullptr);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, count);
    out_.append(buf, r.ptr);
    out_.push_back('\n');
    return 1;
}

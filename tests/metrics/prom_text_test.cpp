// The exposition builder: exact text for the parts the format is strict about
// (escaping, numbers, histogram series), and whole families checked by
// Prometheus' own parser and linter (promtool check metrics).

#include <vexa/prom_text.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// Pins the text form of a number: whole values carry no decimal point or exponent, other values
// come out short, and the non-finite ones use the format's own spellings, "+Inf", "-Inf" and
// "NaN". The comparison is on text because NaN would not equal itself as a double.
TEST(PromText, NumbersAsTheFormatWritesThem)
{
    const struct {
        double value;
        const char* text;
    } cases[] = {
        { 0, "0" },
        { 42, "42" },
        { -7, "-7" },
        { 9007199254740991.0, "9007199254740991" }, // 2^53 - 1, exact
        { 0.1, "0.1" },
        { 2.5e-6, "2.5e-06" },
        { 1e300, "1e+300" },
        { std::numeric_limits<double>::infinity(), "+Inf" },
        { -std::numeric_limits<double>::infinity(), "-Inf" },
        { std::nan(""), "NaN" },
    };
    for (const auto& c : cases) {
        // A new string for each case, since appendNumber adds to the string it is given and the
        // digits of one case would run into the next.
        std::string out;
        PromText::appendNumber(&out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

// A backslash becomes two and a line feed becomes backslash and n, in help and label values alike;
// a double quote is escaped in a label value, where it would otherwise end the value.
TEST(PromText, EscapesLabelValuesAndHelp)
{
    PromText t;
    ASSERT_EQ(t.family("vexa_test_info", PROM_INFO, "Back\\slash and\nline feed."), 1);
    // Drops the header that family() just wrote. info() writes its own HELP and TYPE lines, and
    // the exact comparison below allows only one such pair.
    t.clear();
    ASSERT_EQ(t.info("vexa_test_info", "Back\\slash and\nline feed.",
                  { { "path", "C:\\dir" }, { "quote", "say \"hi\"" }, { "lines", "a\nb" } }),
        1);
    // The literals are escaped once more for C++: four backslashes here are two in the output. An
    // info family is typed as gauge, since the text format has no info type.
    EXPECT_EQ(t.text(),
        "# HELP vexa_test_info Back\\\\slash and\\nline feed.\n"
        "# TYPE vexa_test_info gauge\n"
        "vexa_test_info{path=\"C:\\\\dir\",quote=\"say \\\"hi\\\"\",lines=\"a\\nb\"} 1\n");
}

// Bucket counts are cumulative and go out as given. The count of 12 also becomes the +Inf bucket,
// which the caller did not pass: 11 observations are at or below 0.01, so one lies above it.
TEST(PromText, HistogramFromCumulativeBuckets)
{
    PromText t;
    ASSERT_EQ(t.family("vexa_test_period_seconds", PROM_HISTOGRAM, "Cycle period."), 1);
    const PromBucket b[] = { { 0.001, 3 }, { 0.0025, 10 }, { 0.01, 11 } };
    ASSERT_EQ(t.histogram({}, b, 0.0123, 12), 1);
    EXPECT_EQ(t.text(),
        "# HELP vexa_test_period_seconds Cycle period.\n"
        "# TYPE vexa_test_period_seconds histogram\n"
        "vexa_test_period_seconds_bucket{le=\"0.001\"} 3\n"
        "vexa_test_period_seconds_bucket{le=\"0.0025\"} 10\n"
        "vexa_test_period_seconds_bucket{le=\"0.01\"} 11\n"
        "vexa_test_period_seconds_bucket{le=\"+Inf\"} 12\n"
        "vexa_test_period_seconds_sum 0.0123\n"
        "vexa_test_period_seconds_count 12\n");
}

// Each case ends in one call that must return -1 and be counted once. The inputs are otherwise
// valid, so that only the named rule can cause the refusal.
TEST(PromText, RefusesWhatTheFormatDoesNotAllow)
{
    // These arrays are static so that the lambdas below can use them without a capture; a lambda
    // with a capture would not convert to the function pointer in the table.
    static const PromLabel none[] = { { "x", "1" } };
    static const PromBucket rising[] = { { 1, 5 }, { 2, 4 } }; // not cumulative
    static const PromBucket over[] = { { 1, 9 } }; // above the count
    static const PromBucket badInf[] = { { 1, 1 }, { INFINITY, 3 } }; // +Inf other than the count
    static const PromLabel le[] = { { "le", "1" } };
    const struct {
        const char* what;
        int (*run)(PromText&);
    } cases[] = {
        { "metric name with a dash", [](PromText& t) { return t.family("vexa-bad", PROM_GAUGE, "h"); } },
        { "metric name from a digit", [](PromText& t) { return t.family("1vexa", PROM_GAUGE, "h"); } },
        { "counter without _total", [](PromText& t) { return t.family("vexa_frames", PROM_COUNTER, "h"); } },
        { "info without _info", [](PromText& t) { return t.family("vexa_build", PROM_INFO, "h"); } },
        { "label name with a dot",
            [](PromText& t) {
                // The result of family() is not checked here: if it were refused too, errors()
                // would no longer be 1 and the case would fail.
                t.family("vexa_g", PROM_GAUGE, "h");
                return t.sample({ { "a.b", "1" } }, 1.0);
            } },
        { "reserved label name",
            [](PromText& t) {
                t.family("vexa_g", PROM_GAUGE, "h");
                return t.sample({ { "__name__", "1" } }, 1.0);
            } },
        { "label twice",
            [](PromText& t) {
                t.family("vexa_g", PROM_GAUGE, "h");
                return t.sample({ { "a", "1" }, { "a", "2" } }, 1.0);
            } },
        { "sample with no family", [](PromText& t) { return t.sample(std::span<const PromLabel>(none), 1.0); } },
        { "sample in a histogram family",
            [](PromText& t) {
                t.family("vexa_h", PROM_HISTOGRAM, "h");
                return t.sample({}, 1.0);
            } },
        { "buckets not cumulative",
            [](PromText& t) {
                // Both buckets, 5 and 4, stay within the count of 5, so only the fall from 5 to 4
                // can be refused.
                t.family("vexa_h", PROM_HISTOGRAM, "h");
                return t.histogram({}, std::span<const PromBucket>(rising), 1, 5);
            } },
        { "bucket above the count",
            [](PromText& t) {
                t.family("vexa_h", PROM_HISTOGRAM, "h");
                return t.histogram({}, std::span<const PromBucket>(over), 1, 5);
            } },
        { "+Inf bucket not the count",
            [](PromText& t) {
                // The buckets rise from 1 to 3 and stay below the count of 5; what is wrong is
                // that the +Inf bucket says 3 where it must say 5.
                t.family("vexa_h", PROM_HISTOGRAM, "h");
                return t.histogram({}, std::span<const PromBucket>(badInf), 1, 5);
            } },
        { "le as a histogram's label",
            [](PromText& t) {
                // An empty histogram is itself allowed, as the promtool test shows with the label
                // link, so the refusal comes from le, the name the bucket lines use for their
                // bound.
                t.family("vexa_h", PROM_HISTOGRAM, "h");
                return t.histogram(std::span<const PromLabel>(le), {}, 0, 0);
            } },
    };
    for (const auto& c : cases) {
        PromText t;
        EXPECT_EQ(c.run(t), -1) << c.what;
        EXPECT_EQ(t.errors(), 1) << c.what;
        EXPECT_FALSE(t.error().empty()) << c.what;
        // nothing of the refused part is written: only a family line may be there
        EXPECT_EQ(t.text().find("} "), std::string::npos) << c.what;
    }
}

TEST(PromText, ClearKeepsTheBuffer)
{
    PromText t;
    // The rounds before the measurement let the buffer reach the size this text needs; the fill
    // after them writes the same text and so has no reason to grow it.
    for (int round = 0; round < 2; ++round) {
        t.clear();
        t.family("vexa_test_frames_total", PROM_COUNTER, "Frames.");
        for (int i = 0; i < 100; ++i)
            t.sample({ { "pcs", std::to_string(i) } }, uint64_t(i));
    }
    // The address is kept only to be compared later; it is not read through after the clear.
    const auto* data = t.text().data();
    const size_t size = t.text().size();
    t.clear();
    t.family("vexa_test_frames_total", PROM_COUNTER, "Frames.");
    for (int i = 0; i < 100; ++i)
        t.sample({ { "pcs", std::to_string(i) } }, uint64_t(i));
    EXPECT_EQ(t.text().data(), data); // the same buffer, not grown again
    EXPECT_EQ(t.text().size(), size);
}

// Runs promtool check metrics on the text; its output (empty when clean).
int promtool(const std::string& text, std::string* output)
{
    // An array and not a pointer to a literal, because mkstemp writes the name it chose over the
    // X's.
    char path[] = "/tmp/vexa-promtext-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return -1;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    close(fd);
    // The shell opens the file anew and so reads it from the start. Both output streams are
    // joined, so that complaints on stderr reach the caller too.
    const std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    // This is the raw wait status, not the exit code: 0 for a clean exit, while an exit code of 1
    // shows as 256. A failed popen gives -1.
    const int status = p ? pclose(p) : -1;
    // Only after pclose, which waits for the command; removed earlier, the file could be gone
    // before the shell opens it.
    unlink(path);
    return status;
}

TEST(PromText, PromtoolAcceptsEveryKindOfFamily)
{
    PromText t;
    t.family("vexa_test_frames_total", PROM_COUNTER, "Link frames exchanged, by direction.");
    // 2^64 - 1, the largest uint64_t. A double cannot hold it and would round it up to 2^64.
    t.sample({ { "direction", "tx" } }, uint64_t { 18446744073709551615ull });
    t.sample({ { "direction", "rx" } }, uint64_t { 0 });
    t.family("vexa_test_power_watts", PROM_GAUGE, "Active power of a PCS; NaN while not reported.");
    t.sample({ { "pcs", "1" } }, 120000.5);
    t.sample({ { "pcs", "2" } }, std::nan(""));
    t.sample({ { "pcs", "3" } }, -std::numeric_limits<double>::infinity());
    t.family("vexa_test_temperature_celsius", PROM_GAUGE, "A gauge with no labels.");
    t.sample({}, int64_t { -40 });
    t.info("vexa_test_build_info", "Build: \"quoted\", back\\slash,\nsecond line.",
        { { "version", "0.1.0" }, { "station", "Site \"A\"\\north\nbay 2" } });
    t.family("vexa_test_cycle_period_seconds", PROM_HISTOGRAM, "Cycle period of the link.");
    // Here the caller passes the +Inf bucket itself, which is accepted because it equals the count
    // of 100.
    const PromBucket b[] = { { 0.0005, 1 }, { 0.001, 90 }, { 0.002, 99 }, { INFINITY, 100 } };
    t.histogram({ { "link", "main" } }, b, 0.1, 100);
    t.histogram({ { "link", "spare" } }, {}, 0, 0);
    // The calls above are not checked one by one; errors() counts the refusals of them all, and
    // error() gives the text.
    ASSERT_EQ(t.errors(), 0) << t.error();

    std::string out;
    const int status = promtool(t.text(), &out);
    ASSERT_NE(status, -1);
    EXPECT_EQ(status, 0) << out << "\n--- text:\n" << t.text();
    // A status of 0 is not enough: promtool must also have nothing to remark on.
    EXPECT_EQ(out, "") << t.text();
}

// A check that promtool itself finds faults, so that a clean run above means
// something: a counter sample without its _total suffix.
TEST(PromText, PromtoolFindsAFault)
{
    std::string out;
    // The text is written by hand because PromText refuses such a counter name in family() and
    // could not produce it.
    const int status = promtool("# HELP vexa_frames Frames.\n# TYPE vexa_frames counter\nvexa_frames 1\n", &out);
    ASSERT_NE(status, -1);
    EXPECT_NE(status, 0) << out;
}

} // namespace

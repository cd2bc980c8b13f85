// The station view's link-health rows: how a cycle-period percentile that
// lies beyond the histogram's closed bins is shown. Apart from the supervisor
// tests because it needs no link: a snapshot filled by hand.
#include <gtest/gtest.h>

#include <string>

#include "station_view.h"

TEST(LinkHealthView, PercentileInTheOpenEndedBinIsShownAsBeyond)
{
    LinkSnapshot s;
    s.stats.cycles = 11;
    s.stats.periods = 10;
    s.stats.minPeriodNs = 2000000;
    s.stats.maxPeriodNs = 50000000000; // 50 s
    s.p50Ns = 2031616;
    s.p99Ns = s.stats.maxPeriodNs;
    s.dataPasses = 1;

    std::string text = formatLinkHealth(s);
    EXPECT_EQ(text.find('>'), std::string::npos) << text;
    EXPECT_NE(text.find("   2.03  50000.00"), std::string::npos) << text;

    s.p99Open = true;
    text = formatLinkHealth(s);
    EXPECT_NE(text.find("   2.03  >34359.74  50000.00"), std::string::npos) << text;
    EXPECT_NE(text.find("> percentile beyond the period histogram's last closed bin (34.4 s)"), std::string::npos)
        << text;
}

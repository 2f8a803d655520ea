/*
 * Checks that Backoff yields min x factor^k truncated and clamped to max, that Reset restarts the
 * sequence at min, that very many calls stay at max, and that formatDuration renders hours down to
 * nanoseconds and negative values.
 */
#include "bridge/kylto/backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace bridge::kylto {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, ConnectDelaysGrowBy1Point2UpTo30s) {
    Backoff b(2s, 30s, 1.2);
    // 2 s x 1.2^k, truncated to nanoseconds (at most one short of the exact value); from the
    // 16th delay on, 30 s.
    for (int k = 0; k < 20; ++k) {
        nanoseconds d = b.Next();
        // 2e9 x 1.2^14 is about 25.7e9 ns, under the 30 s cap, while 2e9 x 1.2^15 is about 30.8e9
        // ns, so from k = 15 the clamp gives max.
        if (k < 15) {
            EXPECT_NEAR(static_cast<double>(d.count()), 2e9 * std::pow(1.2, k), 1.0) << k;
        } else {
            EXPECT_EQ(d, 30s) << k;
        }
    }
    EXPECT_EQ(b.Attempt(), 20u);
    b.Reset();
    EXPECT_EQ(b.Next(), 2s);
    // After Reset the first Next gave 2 s (count 1), so this one is 2 s x 1.2 = 2.4e9 ns, printed
    // without trailing zeros.
    EXPECT_EQ(formatDuration(b.Next()), "2.4s");
}

TEST(Backoff, AuthorizationWaitLines) {
    Backoff b(300s, 7200s, 1.5);
    // 300 s x 1.5^7 = 5125.78125 s, which is 1h25m25.78125s; 300 s x 1.5^8 is about 7688.7 s, over
    // 7200 s, so the last two lines are the cap.
    const char* expected[] = {"5m0s",      "7m30s",      "11m15s",      "16m52.5s",
                              "25m18.75s", "37m58.125s", "56m57.1875s", "1h25m25.78125s",
                              "2h0m0s",    "2h0m0s"};
    for (const char* text : expected) EXPECT_EQ(formatDuration(b.Next()), text);
    b.Reset();
    EXPECT_EQ(formatDuration(b.Next()), "5m0s");
}

TEST(Backoff, NeverOverflows) {
    Backoff b(2s, 30s, 1.2);
    // 1.2^5000 is beyond the range of double, yet the delay must still clamp to max.
    for (int i = 0; i < 5000; ++i) b.Next();
    EXPECT_EQ(b.Next(), 30s);
}

TEST(FormatDuration, GoesFromHoursToNanoseconds) {
    struct Case {
        nanoseconds d;
        std::string text;
    };
    const Case cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1500ns, "1.5µs"},
        {2500000ns, "2.5ms"},
        {1s, "1s"},
        {30s, "30s"},
        {59s + 999999999ns, "59.999999999s"},
        {60s, "1m0s"},
        {3600s, "1h0m0s"},
        {3661s, "1h1m1s"},
        {-2s, "-2s"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.text);
}

}  // namespace
}  // namespace bridge::kylto

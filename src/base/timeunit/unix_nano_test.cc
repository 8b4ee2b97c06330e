/*
 * Pins the rounding, wrap-around and text of the nanosecond timestamp, above all for instants
 * before the epoch and for the lowest int64. Truncate moves down, whereas ToNormalizedTime and
 * Seconds round toward zero.
 */
#include "base/timeunit/unix_nano.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::timeunit {
namespace {

using namespace std::chrono_literals;

TEST(UnixNanoTest, Truncate) {
  const UnixNano u(1'700'000'123'456'789'000);
  struct Case {
    Duration d;
    int64_t want;
  };
  // For 7s, 1'700'000'123 leaves 3 when divided by 7 and the seconds from year 1 to the epoch
  // leave 4. Together they make 7, so that second is itself a multiple; counting from the epoch
  // would give 1'700'000'120.
  const Case cases[] = {
      {1s, 1'700'000'123'000'000'000},
      {1min, 1'700'000'100'000'000'000},
      {1ns, 1'700'000'123'456'789'000},
      {0ns, 1'700'000'123'456'789'000},
      {-5s, 1'700'000'123'456'789'000},
      {1ms, 1'700'000'123'456'000'000},
      {15min, 1'700'000'100'000'000'000},
      {24h, 1'699'920'000'000'000'000},
      // Not a divisor of a day: counted from year 1, not from the epoch.
      {7s, 1'700'000'123'000'000'000},
      {333ms, 1'700'000'123'247'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    EXPECT_EQ(u.Truncate(c.d).raw(), c.want);
  }
  // Before the epoch the instant moves down, to the previous multiple.
  EXPECT_EQ(UnixNano(-1).Truncate(1s).raw(), -1'000'000'000);
  EXPECT_EQ(UnixNano(-1'500'000'000).Truncate(1s).raw(), -2'000'000'000);
  // A d of 1ns returns the instant before any arithmetic, even at the lowest int64.
  EXPECT_EQ(UnixNano(std::numeric_limits<int64_t>::min()).Truncate(1ns).raw(), std::numeric_limits<int64_t>::min());
}

TEST(UnixNanoTest, ArithmeticAndComparisons) {
  UnixNano a(5'000'000), b(2'000'000);
  EXPECT_EQ(a.ToNormalizedTime(1ms), 5);
  EXPECT_EQ(UnixNano(5).FromNormalizedTime(1ms).raw(), 5'000'000);
  EXPECT_EQ(UnixNano(-7).ToNormalizedTime(2ns), -3);
  EXPECT_EQ(UnixNano(7).ToNormalizedTime(Duration(-1)), -7);
  // 2^63 does not fit int64, so the negation wraps back to the lowest value.
  EXPECT_EQ(UnixNano(std::numeric_limits<int64_t>::min()).ToNormalizedTime(Duration(-1)),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a.ToNormalizedTime(0ns), 0);
  EXPECT_EQ(a.Sub(b), 3ms);
  EXPECT_EQ(b.Add(3ms), a);
  EXPECT_TRUE(b.Before(a));
  EXPECT_TRUE(a.After(b));
  EXPECT_TRUE(a.Equal(UnixNano(5'000'000)));
  EXPECT_FALSE(a.IsZero());
  EXPECT_TRUE(UnixNano().IsZero());
  EXPECT_EQ(UnixNano(1'999'999'999).Seconds(), 1);
  EXPECT_EQ(UnixNano(-1'999'999'999).Seconds(), -1);
  // 5 ms survives the round trip whether the clock ticks in microseconds or in nanoseconds.
  EXPECT_EQ(UnixNano::FromTime(a.ToTime()), a);
}

TEST(UnixNanoTest, String) {
  EXPECT_EQ(UnixNano(0).String(), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(UnixNano(1'700'000'123'456'789'000).String(), "2023-11-14 22:15:23.456789 +0000 UTC");
  EXPECT_EQ(UnixNano(1).String(), "1970-01-01 00:00:00.000000001 +0000 UTC");
  EXPECT_EQ(UnixNano(-1).String(), "1969-12-31 23:59:59.999999999 +0000 UTC");
  // 2000 has a February 29 because 400 divides it, unlike century years such as 1900.
  EXPECT_EQ(UnixNano(951'782'400'000'000'000).String(), "2000-02-29 00:00:00 +0000 UTC");
  EXPECT_EQ(UnixNano(1'700'000'123'456'789'000).Format("%Y-%m-%dT%H:%M:%SZ %a"), "2023-11-14T22:15:23Z Tue");
}

}  // namespace
}  // namespace quorv::timeunit

/*
 * Checks the duration parser and the saturating product. Two tables drive ParseDuration, one with
 * accepted texts and their exact nanoseconds, one with refused texts and their full error
 * messages. A third test sends durations through timeunit::DurationText and back, which ties the
 * parser to the writer of such texts.
 */
#include "core/config/duration.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/timeunit/duration_text.h"

namespace quorv::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, ParseGoForms) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // The micro sign and the Greek mu are separate byte sequences and need a case each. The last two
  // rows are the bounds of int64_t: the negative one has a magnitude of 2^63, which is accepted
  // only with a minus sign.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"1\xc2\xb5s", microseconds(1)},
      {"1\xce\xbcs", microseconds(1)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Stops at the first failure, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseRefusesGarbage) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The three oversized numbers fail at different points: 9223372036854775808ns gets through the
  // loop and is refused as a positive total, 3000000h exceeds the limit for its unit, and
  // 99999999999999999999s already overflows while its digits are read.
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"10 s", "time: unknown unit \" s\" in duration \"10 s\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Duration, ReadsBackItsTexts) {
  const nanoseconds durations[] = {nanoseconds(0),     nanoseconds(1),
                                   nanoseconds(1100),  milliseconds(300),
                                   microseconds(1500), seconds(90),
                                   minutes(90),        seconds(-2),
                                   milliseconds(1500), nanoseconds(std::numeric_limits<int64_t>::max())};
  for (const nanoseconds d : durations) {
    const std::string text = timeunit::DurationText(d);
    auto back = ParseDuration(text);
    ASSERT_TRUE(back) << text;
    // Exact counts are compared, so a single nanosecond lost in a fraction would show.
    EXPECT_EQ(back->count(), d.count()) << text;
  }
}

TEST(Duration, SaturatingMultiply) {
  EXPECT_EQ(SaturatingMultiply(seconds(1), 90), seconds(90));
  // With a unit of 1000000000 ns the largest count that fits is 9223372036, so this one and the
  // 2^62 below both saturate, each towards the sign of its unit.
  EXPECT_EQ(SaturatingMultiply(seconds(1), std::numeric_limits<uint64_t>::max()), nanoseconds::max());
  EXPECT_EQ(SaturatingMultiply(seconds(-1), uint64_t(1) << 62), nanoseconds::min());
  EXPECT_EQ(SaturatingMultiply(seconds(1), 0), nanoseconds(0));
}

}  // namespace
}  // namespace quorv::config

/*
 * Checks the duration and byte-size syntax in both directions, text to value and value to text.
 * The parsing tests walk a table whose rows hold an input and either the value or the failure
 * wanted; durations also compare the exact error message, byte sizes only whether parsing
 * succeeded. The printing checks pin the canonical form, and one loop parses a text and prints it
 * back.
 */
#include "discovery/prometheus/duration.h"

#include <gtest/gtest.h>

#include "discovery/prometheus/byte_size.h"

namespace quorv::discovery::prometheus {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ModelDuration, ParsesPrometheusSyntaxAndRefusesGoOnlyForms) {
  struct Case {
    std::string in;
    nanoseconds want;
    std::string err;  // empty: success
  };
  // 300 years of 365 days are about 9.46e18 ns, above the 9.22e18 that a signed 64-bit count
  // holds, hence out of range; the twenty-digit number gets the syntax error instead.
  const Case cases[] = {
      {"0", nanoseconds(0), ""},
      {"30s", seconds(30), ""},
      {"1h30m", minutes(90), ""},
      {"1d", hours(24), ""},
      {"1w", hours(24 * 7), ""},
      {"1y", hours(24 * 365), ""},
      {"1y2w3d4h5m6s7ms", hours(24 * 365 + 24 * 14 + 24 * 3 + 4) + minutes(5) + seconds(6) + milliseconds(7), ""},
      {"", {}, "empty duration string"},
      {"1.5h", {}, "unknown unit \".\" in duration \"1.5h\""},
      {"-1s", {}, "not a valid duration string: \"-1s\""},
      {"30m1h", {}, "not a valid duration string: \"30m1h\""},
      {"1s1s", {}, "not a valid duration string: \"1s1s\""},
      {"10", {}, "not a valid duration string: \"10\""},
      {"1us", {}, "unknown unit \"us\" in duration \"1us\""},
      {"300y", {}, "duration out of range"},
      {"99999999999999999999s", {}, "not a valid duration string: \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = ParseModelDuration(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(ModelDuration, PrintsLargestUnitsFirst) {
  EXPECT_EQ(FormatModelDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatModelDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatModelDuration(hours(24 * 90)), "90d");  // weeks only when exact
  EXPECT_EQ(FormatModelDuration(hours(24 * 14)), "2w");
  EXPECT_EQ(FormatModelDuration(hours(24 * 365)), "1y");
  EXPECT_EQ(FormatModelDuration(milliseconds(1500)), "1s500ms");
  // Only texts already in printed form survive this round trip; "90s" would come back as "1m30s".
  for (const char* text : {"1y", "3w", "1d12h", "1m30s", "10s", "250ms"}) {
    EXPECT_EQ(FormatModelDuration(*ParseModelDuration(text)), text);
  }
}

TEST(ByteSize, ParsesBase2Units) {
  struct Case {
    std::string in;
    int64_t want;
    bool ok;
  };
  // KB and KiB both mean 1024 bytes, so "1.5KB" is 1536; 9EB is 9 * 2^60, past the int64_t limit
  // just under 8 * 2^60.
  const Case cases[] = {
      {"0", 0, true},
      {"100MB", 100 << 20, true},
      {"1KiB", 1024, true},
      {"1.5KB", 1536, true},
      {"1GB512MB", (1536LL << 20), true},
      {"10B", 10, true},
      {"100", 0, false},
      {"", 0, false},
      {"1XB", 0, false},
      {"MB", 0, false},
      {"9EB", 0, false},
  };
  for (const auto& c : cases) {
    auto got = ByteSize::Parse(c.in);
    ASSERT_EQ(bool(got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->bytes(), c.want) << c.in;
    }
  }
  EXPECT_EQ(ByteSize(100 << 20).String(), "100MiB");
  EXPECT_EQ(ByteSize(1536).String(), "1536B");
  EXPECT_EQ(ByteSize(0).String(), "0B");
}

}  // namespace
}  // namespace quorv::discovery::prometheus

/*
 * Pins the text of doubles on both sides of each layout change: 0.0001 against 0.00001, and 999999
 * against 1e6. The table goes through AppendSampleValue, which passes values other than 0 and 1 on
 * to AppendGoFloat, so one table exercises both.
 */
#include "core/instrument/prom/format_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorv::instrument::prom {
namespace {

TEST(FormatFloatTest, MatchesGoShortestG) {
  struct Case {
    double v;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {-0.0, "0"},
           {1, "1"},
           {-1, "-1"},
           {0.5, "0.5"},
           {0.1, "0.1"},
           {0.0001, "0.0001"},
           {0.00001, "1e-05"},
           {1.5e-7, "1.5e-07"},
           {123456, "123456"},
           {999999, "999999"},
           {1e6, "1e+06"},
           {1234567, "1.234567e+06"},
           {1.70012345678e9, "1.70012345678e+09"},
           {18446744073709551615.0, "1.8446744073709552e+19"},
           {1e100, "1e+100"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {-2.5, "-2.5"},
           {0.002, "0.002"},
           {3600, "3600"},
           {100, "100"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
           {std::nan(""), "NaN"},
       }) {
    // Needs a fresh string per case, since the function appends and does not clear.
    std::string out;
    AppendSampleValue(&out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  // AppendSampleValue drops the sign of -0.0, as the table expects, so AppendGoFloat is called
  // directly to check that it keeps it.
  std::string neg_zero;
  AppendGoFloat(&neg_zero, -0.0);
  EXPECT_EQ(neg_zero, "-0");
}

}  // namespace
}  // namespace quorv::instrument::prom

/*
 * Compares duration texts with fixed expectations, from zero to both ends of the int64_t range,
 * through both the returning and the appending function.
 */
#include "base/timeunit/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::timeunit {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTextTest, GoForms) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  // Smaller units stay once a larger one is printed, so 90min gives "1h30m0s". The minimum's
  // magnitude is one nanosecond above the maximum's, hence the endings 807 and 808.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {1500us, "1.5ms"},
      {100ms, "100ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {90min, "1h30m0s"},
      {3661s, "1h1m1s"},
      {2h, "2h0m0s"},
      {-2s, "-2s"},
      {-1500ms, "-1.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.in), c.want) << c.in.count();
    std::string out = "d=";
    AppendDurationText(out, c.in);
    EXPECT_EQ(out, std::string("d=") + c.want) << c.in.count();
  }
}

}  // namespace
}  // namespace quorv::timeunit

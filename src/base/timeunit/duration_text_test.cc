#include "base/timeunit/duration_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorv::timeunit {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTextTest, GoForms) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(300), "300ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(90), "1h30m0s"},
      {seconds(3661), "1h1m1s"},
      {hours(2), "2h0m0s"},
      {seconds(-2), "-2s"},
      {milliseconds(-1500), "-1.5s"},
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

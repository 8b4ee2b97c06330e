/*
 * Checks the eight units against their durations and texts, then unknown codes, the rounding of
 * Count and the two ways a count can fail. Fallible calls return a value or an error; MustCount
 * ends the process instead.
 */
#include "base/timeunit/unit.h"

#include <gtest/gtest.h>

namespace quorv::timeunit {
namespace {

using namespace std::chrono_literals;

TEST(UnitTest, TableOfValidUnits) {
  struct Case {
    Unit unit;
    Duration value;
    std::string_view text;
  };
  const Case cases[] = {
      {Second, 1s, "s"},  {Millisecond, 1ms, "ms"}, {Microsecond, 1us, "us"}, {Nanosecond, 1ns, "ns"},
      {Minute, 60s, "m"}, {Hour, 3600s, "h"},       {Day, 24h, "d"},          {Year, 365 * 24h, "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(c.unit.IsValid());
    EXPECT_FALSE(c.unit.Validate());
    EXPECT_EQ(c.unit.Value().value(), c.value);
    EXPECT_EQ(c.unit.String(), c.text);
    EXPECT_EQ(c.unit.Count(0ns).value(), 0);
  }
  EXPECT_EQ(Year.Value().value(), 31'536'000s);
  EXPECT_EQ(Second.raw(), 1);
  EXPECT_EQ(Year.raw(), 8);
}

TEST(UnitTest, InvalidUnits) {
  // 0 and 9 are the nearest codes on either side of Second (1) and Year (8); 65535 is the largest
  // uint16_t.
  for (uint16_t raw : {0, 9, 10, 100, 65535}) {
    Unit u(raw);
    SCOPED_TRACE(raw);
    EXPECT_FALSE(u.IsValid());
    EXPECT_EQ(u.String(), "unknown");
    ASSERT_FALSE(u.Value().has_value());
    EXPECT_TRUE(errors::Is(u.Value().error(), ErrUnrecognizedTimeUnit()));
    EXPECT_EQ(u.Validate().Message(), "unrecognized time unit");
    EXPECT_EQ(u.Count(1s).error().Message(), "unrecognized time unit");
  }
}

TEST(UnitTest, Count) {
  EXPECT_EQ(Second.Count(1500ms).value(), 1);
  // Count drops the remainder: 59s holds no whole minute, just as 1500ms above counts as 1 second.
  EXPECT_EQ(Minute.Count(59s).value(), 0);
  EXPECT_EQ(Day.Count(48h).value(), 2);
  EXPECT_EQ(Millisecond.MustCount(2s), 2000);
  // The sign is tested before the unit.
  auto neg = Unit(0).Count(-1ns);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Message(), "duration cannot be negative");
  EXPECT_TRUE(errors::Is(neg.error(), ErrNegativeDuraton()));
}

TEST(UnitDeathTest, MustCountEndsTheProcessOnError) {
  // The call runs in a child process whose stderr must match the text, so MustCount has to print
  // the error before it dies.
  EXPECT_DEATH(Second.MustCount(-1s), "duration cannot be negative");
}

}  // namespace
}  // namespace quorv::timeunit

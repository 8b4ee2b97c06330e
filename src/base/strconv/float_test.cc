/*
 * Checks which texts ParseFloat and ParseInt64 accept, the values they give and the exact wording
 * of their errors. Table rows run under both syntaxes, so one row shows what the extensions add.
 * NaN has a loop of its own because it never compares equal to itself.
 */
#include "base/strconv/float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace quorv::strconv {
namespace {

// The plain syntax and its hexadecimal and signed-NaN extensions: what each accepts and what it refuses.
TEST(ParseFloatTest, SyntaxOptions) {
  const FloatSyntax plain{};
  const FloatSyntax lines{.hex = true, .signed_nan = true};
  struct Case {
    const char* in;
    bool plain_ok;
    bool lines_ok;
    double want;  // when accepted; NaN cases are checked by their bits
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The hexadecimal rows turn on the "p" exponent: "0x1p3" is 1 * 2^3 = 8 and "-0x1.8p1" is -(1.5
  // * 2) = -3, while "0x10" has no exponent and "0xp1" has no digit before it.
  const Case cases[] = {
      {"1.5", true, true, 1.5},        {"-2e3", true, true, -2000}, {"0x1p3", false, true, 8},
      {"-0x1.8p1", false, true, -3},   {"0x10", false, false, 0},   {"+Inf", true, true, inf},
      {"-infinity", true, true, -inf}, {"1_0", false, false, 0},    {"++1", false, false, 0},
      {"0x", false, false, 0},         {"0xp1", false, false, 0},   {"1e400", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseFloat(c.in, plain);
    auto l = ParseFloat(c.in, lines);
    // Asserted before the values are read: a refused text has no value to dereference.
    ASSERT_EQ(p.has_value(), c.plain_ok);
    ASSERT_EQ(l.has_value(), c.lines_ok);
    if (c.plain_ok) {
      EXPECT_EQ(*p, c.want);
    }
    if (c.lines_ok) {
      EXPECT_EQ(*l, c.want);
    }
  }
  for (const char* nan : {"NaN", "+nan", "-NAN"}) {
    SCOPED_TRACE(nan);
    auto l = ParseFloat(nan, lines);
    ASSERT_TRUE(l);
    EXPECT_EQ(std::bit_cast<uint64_t>(*l), kParsedNaNBits);
    // Only the first spelling starts with 'N'; the other two start with a sign, which the plain
    // syntax refuses before NaN.
    EXPECT_EQ(ParseFloat(nan, plain).has_value(), nan[0] == 'N');
  }
  EXPECT_EQ(ParseFloat("1e400").error().Message(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseFloat("0x1p2000", lines).error().Message(),
            "strconv.ParseFloat: parsing \"0x1p2000\": value out of range");
  EXPECT_EQ(ParseFloat("1x").error().Message(), "strconv.ParseFloat: parsing \"1x\": invalid syntax");
}

TEST(ParseInt64Test, SignRangeAndTheFirstFault) {
  EXPECT_EQ(*ParseInt64("+42"), 42);
  EXPECT_EQ(*ParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*ParseInt64("9223372036854775807", false), std::numeric_limits<int64_t>::max());
  struct Bad {
    const char* in;
    bool allow_sign;
    const char* reason;
  };
  // Digits are read left to right, so in "12x999..." the 'x' is met before the number can
  // overflow.
  for (const Bad& b :
       {Bad{"9223372036854775808", true, "value out of range"}, Bad{"-9223372036854775809", true, "value out of range"},
        Bad{"99999999999999999999x", true, "value out of range"},  // the overflow comes first
        Bad{"12x99999999999999999999", true, "invalid syntax"}, Bad{"-1", false, "invalid syntax"},
        Bad{"", true, "invalid syntax"}, Bad{"+", true, "invalid syntax"}}) {
    SCOPED_TRACE(b.in);
    auto v = ParseInt64(b.in, b.allow_sign);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), std::string("strconv.ParseInt: parsing \"") + b.in + "\": " + b.reason);
  }
}

}  // namespace
}  // namespace quorv::strconv

/*
 * Runs the text-to-number and number-to-label-text conversions over tables of inputs, and compares
 * thousands of generated decimals with what strtod returns. Where equality of doubles would hide a
 * difference, as with NaN or the sign of zero, the bits are compared instead. Failures are checked
 * by their full message, so the wording is pinned as well as the outcome.
 */
#include "scrape/textparse/float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace quorv::textparse {
namespace {

TEST(FloatTest, ParseForms) {
  struct Case {
    const char* in;
    double want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The 18-digit integer has more digits than a double can hold, so it has to round as the literal
  // does. 1e-400 underflows to zero without an error, whereas an overflowing exponent is a range
  // error further down.
  const Case ok[] = {
      {"0", 0},           {"007", 7},     {"-5", -5},
      {"+5", 5},          {"1.", 1},      {".5", 0.5},
      {"-.5e-1", -0.05},  {"1E+3", 1000}, {"123456789012345678", 123456789012345678.0},
      {"+Inf", inf},      {"-inf", -inf}, {"INFINITY", inf},
      {"+Infinity", inf}, {"1e-400", 0},  {"4.9e-324", 4.9e-324},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.in);
    auto v = parseFloat(c.in);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
  for (const char* nan : {"NaN", "nan", "nAn"}) {
    auto v = parseFloat(nan);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<uint64_t>(*v), kParsedNaNBits);
  }
  // "0x10" holds neither "p" nor "_", so it gets the ordinary syntax error. Blanks are not
  // trimmed, and a digit outside ASCII is no digit here.
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", "+-1", "--1", "1.2.3", "inf1", "infin", "+nan", "-nan",
                          "nan(1)", "0x10", "1 ", " 1", "١"}) {
    SCOPED_TRACE(bad);
    auto v = parseFloat(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), std::string("strconv.ParseFloat: parsing \"") + bad + "\": invalid syntax");
  }
  EXPECT_EQ(parseFloat("-1e400").error().Message(), "strconv.ParseFloat: parsing \"-1e400\": value out of range");
  // The plain syntax fails first; the scan for "p" then replaces its error with this one.
  EXPECT_EQ(parseFloat("1p2").error().Message(), "unsupported character in float");
}

// Plain decimals of up to 15 digits take a short road of their own: it must give the bits the general conversion
// gives, at every length and point position, and leave longer texts to it.
TEST(FloatTest, PlainDecimalsMatchTheGeneralConversion) {
  // The fixed seed gives the same texts on every run.
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::string text = rng() % 4 == 0 ? "-" : "";
    // With 3 digits, 0 gives ".ddd", 3 gives "ddd." and 4 gives no point at all.
    const size_t point = rng() % (digits + 2);  // digits + 1: none
    for (int i = 0; i < digits; ++i) {
      if (static_cast<size_t>(i) == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    if (point == static_cast<size_t>(digits)) text += '.';
    SCOPED_TRACE(text);
    auto v = parseFloat(text);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)));
  }
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and must round to the even one,
  // 9007199254740992. 4503599627370497.5 is such a tie too, with one decimal place.
  for (const char* text : {"0.1", "-0", "-0.0", "0.000000000000001", "999999999999999", "9007199254740993",
                           "900719925474099.3", "123456.789012", "4503599627370497.5"}) {
    SCOPED_TRACE(text);
    auto v = parseFloat(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::bit_cast<uint64_t>(*v), std::bit_cast<uint64_t>(std::strtod(text, nullptr)));
  }
}

TEST(FloatTest, Int64) {
  EXPECT_EQ(*ParseDecimalInt64("9223372036854775807"), 9223372036854775807);
  EXPECT_EQ(ParseDecimalInt64("9223372036854775808").error().Message(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
}

TEST(FloatTest, SecondsToMillis) {
  EXPECT_EQ(SecondsToMillis(1.5), 1500);
  EXPECT_EQ(SecondsToMillis(-1.5), -1500);
  // 1.9 ms is cut to 1, not rounded to 2.
  EXPECT_EQ(SecondsToMillis(0.0019), 1);
  EXPECT_EQ(SecondsToMillis(std::nan("")), std::numeric_limits<int64_t>::min());
  // 1e20 ms is above the int64 range, and positive overflow gives the minimum too, not the
  // maximum.
  EXPECT_EQ(SecondsToMillis(1e17), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(SecondsToMillis(-1e17), std::numeric_limits<int64_t>::min());
}

TEST(FloatTest, OpenMetricsText) {
  struct Case {
    double in;
    const char* want;
  };
  // The pairs around the switch of notation matter most: 123456 (exponent 5) stays plain and
  // 1000000 (exponent 6) does not; 0.0001 (-4) stays plain and 0.00001 (-5) does not. Negative
  // zero equals 0, so it loses its sign.
  const Case cases[] = {
      {1, "1.0"},
      {0, "0.0"},
      {-0.0, "0.0"},
      {-1, "-1.0"},
      {std::nan(""), "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {0.005, "0.005"},
      {10, "10.0"},
      {123456, "123456.0"},
      {1000000, "1e+06"},
      {0.00001, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {0.0001, "0.0001"},
      {0.99, "0.99"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {123456.5, "123456.5"},
      {1.5e300, "1.5e+300"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatOpenMetricsFloat(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorv::textparse

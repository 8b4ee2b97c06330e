/*
 * Checks both parsers against lists of accepted and refused texts. Each refusal must come back as
 * nullopt, and the failing text is printed with the failure.
 */
#include "base/strconv/parse.h"

#include <gtest/gtest.h>

namespace quorv::strconv {
namespace {

TEST(ParseBoolTest, AcceptsExactlyGoWords) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(s), false) << s;
  for (const char* s : {"", "yes", "no", "tRUE", "on", " true", "true ", "2", "01"}) {
    EXPECT_EQ(ParseBool(s), std::nullopt) << s;
  }
}

TEST(ParseIntTest, Base10WithSignAndRange) {
  EXPECT_EQ(ParseInt("0"), 0);
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("+42"), 42);
  EXPECT_EQ(ParseInt("-42"), -42);
  // Leading zeros do not switch the base: the text is still read as decimal.
  EXPECT_EQ(ParseInt("007"), 7);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  // The two long numbers lie one step beyond the int64_t limits accepted above.
  for (const char* s : {"", "+", "-", "+-1", "-+1", "12.5", "1e3", "0x10", "1_000", " 1", "1 ", "9223372036854775808",
                        "-9223372036854775809", "abc"}) {
    EXPECT_EQ(ParseInt(s), std::nullopt) << s;
  }
}

}  // namespace
}  // namespace quorv::strconv

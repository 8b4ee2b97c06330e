/*
 * Table-driven tests that pin the exact text of the JSON writers and the time layouts. Each case
 * gives an input and the expected output, compared byte for byte, so any change of format shows up
 * here. The time tests also cover zone offsets and moments before 1970.
 */
#include "core/log/json_append.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log/time_format.h"

namespace quorv::log {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JSONAppendTest, EscapesAnyBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\b\f", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // valid multi-byte kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                                  // a real U+FFFD is valid
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},                                  // U+2028 kept in field values
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.in;
}

TEST(JSONAppendTest, FloatsInShortestFixedForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Negative zero keeps its sign, and 1.5e-7 is spelled out with its leading zeros, since field
  // floats never use an exponent.
  const Case cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-0.0, "-0"},
      {1700000000.1234567, "1700000000.1234567"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  std::string tiny;
  AppendFloat(tiny, std::numeric_limits<double>::denorm_min());
  // The shortest digits of this value are a single 5 at the 324th decimal place, so 323 zeros come
  // before it: 2 + 323 + 1 = 326 characters.
  EXPECT_EQ(tiny.size(), 2 + 323 + 1u);  // "0." then the digits of 4.9e-324
  EXPECT_TRUE(tiny.ends_with("5"));
}

TEST(JSONAppendTest, ConfiguredValues) {
  struct Case {
    nlohmann::json in;
    const char* want;
  };
  // The last case covers the nested rules together: keys sorted, 1e21 in exponent form, 1e-7 with
  // one exponent digit, and the short \b escape. The bare 1e21 above it stays in fixed form.
  const Case cases[] = {
      {"x\"y", R"("x\"y")"},
      {42, "42"},
      {-7, "-7"},
      {1e21, "1000000000000000000000"},  // a scalar float like any float field
      {true, "true"},
      {nullptr, "null"},
      {nlohmann::json::parse(R"({"b":1,"a":[1e21,1e-7,0.5,"\u2028\b"]})"),
       R"({"a":[1e+21,1e-7,0.5,"\u2028\b"],"b":1})"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in.dump();
  }
}

TEST(TimeFormatTest, Layouts) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    const char* rfc3339nano;
    const char* rfc3339;
    const char* iso8601;
  };
  // The offset is in seconds and moves the clock reading, not the instant: 22:13:20.5 UTC with
  // 3600 reads 23:13:20.5+01:00, and 951782399 s, still 28 February in UTC, reads 29 February.
  // Shorter layouts cut digits off without rounding, so -1 ns shows .999 and 10000 ns shows .000.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1700000000123456789, 0, "2023-11-14T22:13:20.123456789Z", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123Z"},
      {1700000000500000000, 3600, "2023-11-14T23:13:20.5+01:00", "2023-11-14T23:13:20+01:00",
       "2023-11-14T23:13:20.500+0100"},
      {1700000000000000000, -19800, "2023-11-14T16:43:20-05:30", "2023-11-14T16:43:20-05:30",
       "2023-11-14T16:43:20.000-0530"},
      {1700000000000010000, 0, "2023-11-14T22:13:20.00001Z", "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000Z"},
      {-1, 0, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
      {951782400000000000, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
      {951782399000000000, 3600, "2000-02-29T00:59:59+01:00", "2000-02-29T00:59:59+01:00",
       "2000-02-29T00:59:59.000+0100"},
  };
  for (const auto& c : cases) {
    ZonedTime z{c.nanos, c.offset};
    std::string a, b, i;
    AppendRFC3339(a, z, true);
    AppendRFC3339(b, z, false);
    AppendISO8601(i, z);
    EXPECT_EQ(a, c.rfc3339nano);
    EXPECT_EQ(b, c.rfc3339);
    EXPECT_EQ(i, c.iso8601);
  }
}

}  // namespace
}  // namespace quorv::log

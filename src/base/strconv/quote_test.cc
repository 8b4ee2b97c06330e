#include "base/strconv/quote.h"

#include <gtest/gtest.h>

namespace quorv::strconv {
namespace {

TEST(QuoteTest, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"gopher", R"("gopher")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe2\x98\xba", "\"h\xc3\xa9llo \xe2\x98\xba\""},  // printable runes stay as they are
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},                    // not UTF-8
      {"\xc0\x80", R"("\xc0\x80")"},            // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate
      {"\xe2\x98", R"("\xe2\x98")"},            // truncated sequence
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(QuoteTest, AppendsToExistingText) {
  std::string out = "x=";
  AppendQuote(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

}  // namespace
}  // namespace quorv::strconv

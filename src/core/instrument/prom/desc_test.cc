#include "core/instrument/prom/desc.h"

#include <gtest/gtest.h>

namespace quorv::instrument::prom {
namespace {

TEST(DescTest, IsValidUTF8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9", true},                   // two bytes at the very end
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true},  // three and four bytes
      {"\xef\xbf\xbd", true},                  // U+FFFD itself
      {"caf\xc3", false},                      // truncated at the end
      {"\xe2\x82", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"a\xffz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace quorv::instrument::prom

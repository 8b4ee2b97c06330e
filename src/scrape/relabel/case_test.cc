#include "scrape/relabel/case.h"

#include <gtest/gtest.h>

namespace quorv::relabel {
namespace {

TEST(CaseTest, MapsLikeGo) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Node_Exporter:9100", "node_exporter:9100", "NODE_EXPORTER:9100"},
      {"\xc3\x84pfel \xc3\x9f", "\xc3\xa4pfel \xc3\x9f", "\xc3\x84PFEL \xc3\x9f"},  // ß has no simple upper case
      {"\xce\xa3\xcf\x83", "\xcf\x83\xcf\x83", "\xce\xa3\xce\xa3"},                 // Σσ
      {"\xc7\x85", "\xc7\x86", "\xc7\x84"},                                         // title-case Dž
      {"\xe1\xbe\x80", "\xe1\xbe\x80", "\xe1\xbe\x88"},                             // ᾀ to its title form
      {"\xc4\xb0", "i", "\xc4\xb0"},                                                // İ
      {"\xc5\xbf", "\xc5\xbf", "S"},                                                // long s
      {"a\xff"
       "B\xc3\xa9",
       "a\xef\xbf\xbd"
       "b\xc3\xa9",
       "A\xef\xbf\xbd"
       "B\xc3\x89"},  // invalid byte to U+FFFD
  };
  std::string scratch;
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in, scratch), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in, scratch), c.upper) << c.in;
  }
  // Unchanged texts are the input itself, not a copy.
  const std::string_view same = "already lower";
  EXPECT_EQ(ToLower(same, scratch).data(), same.data());
  const std::string_view caf = "caf\xc3\xa9";
  EXPECT_EQ(ToLower(caf, scratch).data(), caf.data());
}

}  // namespace
}  // namespace quorv::relabel

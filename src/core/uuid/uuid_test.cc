/*
 * Checks the identifiers through their public interface: the layout of generated values, the
 * column form, round trips through the accepted input forms, and the exact messages for rejected
 * input. Generated values differ on each run, so those tests assert properties and agreement
 * between methods, while the rejection cases use fixed strings.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace quorv::uuid {
namespace {

TEST(UUIDTest, NewIsRandomVersion4WithRFC4122Variant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    UUID u = New();
    std::string s = u.String();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], '-');
    EXPECT_EQ(s[13], '-');
    EXPECT_EQ(s[18], '-');
    EXPECT_EQ(s[23], '-');
    // Character 14 is the high digit of byte 6, after 12 digits and two dashes.
    EXPECT_EQ(s[14], '4') << s;
    // Character 19 is the high digit of byte 8. Its top two bits are 10, leaving 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    for (char c : s) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << s;
    EXPECT_EQ(u.Version(), 4);
    EXPECT_EQ(u.GetVariant(), UUID::Variant::kRFC4122);
    EXPECT_FALSE(u.IsZeroValue());
    seen.insert(s);
  }
  // With 122 random bits a repeat among 200 values is practically impossible, so a smaller set
  // points to a broken source.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UUIDTest, ValueIsTextWithoutDashesAndNothingForZero) {
  UUID u = New();
  std::string text = u.String();
  std::string no_dashes;
  for (char c : text) {
    if (c != '-') no_dashes += c;
  }
  ASSERT_TRUE(u.Value().has_value());
  EXPECT_EQ(*u.Value(), no_dashes);

  // A zero value still has a text form; only Value treats it as absent.
  UUID zero;
  EXPECT_TRUE(zero.IsZeroValue());
  EXPECT_FALSE(zero.Value().has_value());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, ParseRoundTripsEveryTextForm) {
  UUID u = New();
  std::string s = u.String();
  std::string upper = s;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lengths are 36, 36, 38, 45 and 32, so each branch on length in Parse is taken. Value can
  // be dereferenced because the version bits keep a generated value from being zero.
  for (const std::string& form : {s, upper, "{" + s + "}", "urn:uuid:" + s, *u.Value()}) {
    auto parsed = UUID::Parse(form);
    ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error().Message();
    EXPECT_EQ(*parsed, u) << form;
  }
  auto from_bytes = UUID::FromBytes(u.Bytes());
  ASSERT_TRUE(from_bytes.has_value());
  EXPECT_EQ(*from_bytes, u);
}

TEST(UUIDTest, ParseRejectsMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The first three fail on length. The others have an accepted length and fail later: x where the
  // first dash belongs, g as the very last digit, square brackets in a 38-character text, and a
  // wrong letter in the URN prefix.
  for (const Case& c : std::vector<Case>{
           {"", "invalid UUID length: 0"},
           {"123", "invalid UUID length: 3"},
           {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
           {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
           {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
           {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
           {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
       }) {
    auto parsed = UUID::Parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.message) << c.text;
  }
  auto short_bytes = UUID::FromBytes(std::vector<uint8_t>(15));
  ASSERT_FALSE(short_bytes.has_value());
  EXPECT_EQ(short_bytes.error().Message(), "invalid UUID (got 15 bytes)");
}

}  // namespace
}  // namespace quorv::uuid

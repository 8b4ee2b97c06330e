/*
 * Pins down the glob language of NewFilter from the outside. One table pairs patterns with values
 * and expected results, another lists patterns that must fail to compile, and a third fixes the
 * readable form, which also reveals which matcher a pattern was compiled to. The flag of
 * NewFilterFromFilterValue is tested separately because it combines with a leading "!". A change
 * in the pattern syntax should show up as an added or altered row.
 */
#include "lines/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::lines {
namespace {

struct MatchCase {
  std::string pattern;
  std::string value;
  bool matches;
};

TEST(FilterTest, MatchesValues) {
  const std::vector<MatchCase> cases = {
      {"foo", "foo", true},
      {"foo", "fo", false},
      {"foo", "fooo", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"foo*", "foo", true},
      {"foo*", "foobar", true},
      {"foo*", "xfoo", false},
      {"*bar", "bar", true},
      {"*bar", "foobar", true},
      {"*bar", "barx", false},
      {"foo*bar", "foobar", true},
      {"foo*bar", "foo-bar", true},
      {"foo*bar", "fobar", false},
      // The prefix and the suffix may not share bytes.
      {"foo*oo", "foo", false},
      {"foo*oo", "fooo", false},
      {"foo*oo", "foooo", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"a?*?a", "aba", false},
      {"a?*?a", "abxba", true},
      {"*oo*", "foo", true},
      {"*oo*", "oo", true},
      {"*oo*", "o", false},
      {"!foo*", "bar", true},
      {"!foo*", "foobar", false},
      // Only the first "!" negates; the second is a literal byte.
      {"!!x", "!x", false},
      {"!!x", "x", true},
      {"f?o", "foo", true},
      {"f?o", "f-o", true},
      {"f?o", "fo", false},
      // "?" takes one byte, not one character: "é" is two bytes.
      {"f?o", "f\xc3\xa9o", false},
      {"f??o", "f\xc3\xa9o", true},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[abc]x", "cx", true},
      {"[abc]x", "dx", false},
      {"[!]x", "qx", true},
      {"[!]x", "x", false},
      {"[a-z0-9]", "7", true},
      {"[a-z0-9]", "A", false},
      {"{foo,bar}.baz", "foo.baz", true},
      {"{foo,bar}.baz", "bar.baz", true},
      {"{foo,bar}.baz", "qux.baz", false},
      {"{,a}b", "b", true},
      // No backtracking: "a" is taken first and "bc" then fails the literal.
      {"{a,ab}c", "abc", false},
      {"{ab,a}c", "abc", true},
      {"*[0-9]", "host7", true},
      {"*[0-9]", "host", false},
      {"[0-9]*", "7host", true},
      {"[0-9]*", "host7", false},
      {"*{.count,.sum}", "a.b.sum", true},
      {"a.?.c", "a.b.c", true},
      // Brackets do not nest: the first "]" closes, the second is literal.
      {"[a]]", "a]", true},
      {"x]}!-,", "x]}!-,", true},
  };
  // Compiles each pattern afresh and matches through the filter and a clone of it, as both must
  // give the same answer.
  for (const auto& c : cases) {
    auto f = NewFilter(c.pattern);
    // Stops at a pattern that fails to compile, since f is dereferenced right after.
    ASSERT_TRUE(f) << c.pattern << ": " << f.error().Message();
    EXPECT_EQ(f->Matches(c.value), c.matches) << "pattern '" << c.pattern << "' value '" << c.value << "'";
    EXPECT_EQ(f->Clone().Matches(c.value), c.matches) << c.pattern;
  }
}

TEST(FilterTest, RejectsInvalidPatterns) {
  // Covers the ways to fail: nothing after "!", a bracket left open or empty, range text that does
  // not split into ascending x-y groups, and stars in unsupported places. "*o?*" is refused
  // because text between two stars has to be plain, and "[!a-zb]" because four bytes follow its
  // "!".
  for (const std::string pattern : {"!", "[a", "[]", "[a-zA]", "[a-z_]", "[z-a]", "{a", "{}", "**", "a*b*", "*a*b",
                                    "*a*b*", "*o?*", "*[a]*", "*{a}*", "x*[", "[!a-zb]"}) {
    auto f = NewFilter(pattern);
    ASSERT_FALSE(f) << pattern;
    // The returned error wraps the shared one: it must still be found by errors::Is, keep the
    // message unchanged and carry a stack trace.
    EXPECT_TRUE(errors::Is(f.error(), ErrInvalidFilterPattern())) << pattern;
    EXPECT_EQ(f.error().Message(), "invalid filter pattern defined");
    EXPECT_NE(errors::ErrStackTrace(f.error()), nullptr) << pattern;
  }
}

TEST(FilterTest, CompileFlagNegates) {
  auto negated = NewFilterFromFilterValue("foo*", true);
  ASSERT_TRUE(negated);
  // "foobar" matches "foo*", so the negated filter has to refuse it.
  EXPECT_FALSE(negated->Matches("foobar"));
  EXPECT_TRUE(negated->Matches("bar"));
  // A leading "!" and the flag cancel out.
  auto twice = NewFilterFromFilterValue("!foo*", true);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->Matches("foobar"));
  EXPECT_FALSE(twice->Matches("bar"));
  // A pattern error must come through with the same identity as from NewFilter.
  auto bad = NewFilterFromFilterValue("[", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidFilterPattern()));
}

// The strings show choices that matching results cannot: "foo" and "" both print as Equals
// although one is a chain and the other an EqualityNode, and "a*b" prints its prefix and suffix
// parts joined by "&&".
TEST(FilterTest, DescribesCompiledForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*", "All"},
      {"", "Equals(\"\")"},
      {"foo", "Equals(\"foo\")"},
      {"*oo*", "Contains(\"oo\")"},
      {"a?[!a-c0-9]{x,y}*",
       "StartsWith(Equals(\"a\") then AnyChar then Not(Range(\"a-c || 0-9\")) then Range(\"x,y\"))"},
      {"*[xy]", "EndsWith(Range(\"xy\"))"},
      {"a*b", "StartsWith(Equals(\"a\")) && EndsWith(Equals(\"b\"))"},
      {"!a", "Not(Equals(\"a\"))"},
  };
  for (const auto& [pattern, text] : cases) {
    auto f = NewFilter(pattern);
    ASSERT_TRUE(f) << pattern;
    EXPECT_EQ(f->String(), text) << pattern;
  }
}

}  // namespace
}  // namespace quorv::lines

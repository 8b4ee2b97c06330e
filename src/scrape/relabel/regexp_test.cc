/*
 * Tests the expression wrapper against fixed expectations and against RE2 itself. The central test
 * runs a table of patterns over a table of texts and compares matches and groups with a directly
 * built RE2, while also pinning which patterns take the fast path. The others cover anchoring,
 * error wording, invalid UTF-8, template expansion and the abort on a bad fixed pattern.
 */
#include "scrape/relabel/regexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace quorv::relabel {
namespace {

// Reports a pattern that fails to compile and goes on with an absent expression, so the calling
// test does not dereference an error.
Regexp Must(std::string_view p) {
  Result<Regexp> r = NewRegexp(p);
  EXPECT_TRUE(r) << p << ": " << r.error().Message();
  return r ? *r : Regexp();
}

TEST(RegexpTest, AnchoredWholeTextMatches) {
  const Regexp ab = Must("a|b");
  EXPECT_TRUE(ab.MatchString("a"));
  EXPECT_TRUE(ab.MatchString("b"));
  // Fails if the anchors bind to single alternatives: ^a|b$ would find a match in "ab".
  EXPECT_FALSE(ab.MatchString("ab"));
  EXPECT_TRUE(Must("a.b").MatchString("a\nb"));
  EXPECT_FALSE(Must("foo[0-9]").MatchString("xfoo1"));
  EXPECT_EQ(Must("node_(cpu|mem).*").String(), "node_(cpu|mem).*");
  // Absent: the empty pattern.
  EXPECT_TRUE(Regexp().MatchString(""));
  EXPECT_FALSE(Regexp().MatchString("x"));
  EXPECT_EQ(Regexp().String(), "");
  EXPECT_TRUE(MatchAllRegexp().MatchString("anything\nat all"));
}

TEST(RegexpTest, SyntaxErrorsReadAsInGo) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // The messages quote the anchored form. In "[a" the open class swallows the appended ")$", which
  // is why that text shows up in the error; for the invalid byte the expected message has no
  // quoted part.
  const Case cases[] = {
      {"(abc", "error parsing regexp: missing closing ): `^(?s:(abc)$`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"[a", "error parsing regexp: missing closing ]: `[a)$`"},
      {"\xff", "error parsing regexp: invalid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<Regexp> r = NewRegexp(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// Every pattern answered by a fast path gives the same answers, groups included, as RE2 itself does on valid
// UTF-8 text.
TEST(RegexpTest, FastPathsAgreeWithRE2) {
  // The fast field is the expected UsesFastPath. A pattern moving from one path to the other fails
  // the test even if its answers stay right.
  struct Case {
    const char* pattern;
    bool fast;
  };
  const Case patterns[] = {
      {".*", true},
      {"(.*)", true},
      {"(?:.*)", true},
      {"", true},
      {"up", true},
      {"node_cpu_seconds_total|node_memory_MemFree_bytes|up", true},
      {"a|b|c|d|e|f|g|h|i|j|k", true},  // many literals: a set
      {"node_.*", true},
      {".*_total", true},
      {".*cpu.*", true},
      {"(node_.*|go_.*)", true},
      {"kube\\.svc\\..*", true},
      {"a||b", true},
      {".*|x", true},
      {"caf\xc3\xa9.*", true},
      {"a\\.*", false},  // a then any number of dots
      {"(a)(b)", true},  // answered fast; its captures come from RE2
      {"node_(cpu|memory)_.*", true},
      {".*_(total|count)", true},
      {"x(?:a|b)(c|)", true},
      {"(a\\)|b)", true},
      {"(a|b)+", false},
      {"((a|b))", false},
      {"[(]|x", false},
      {"(?i)up", false},
      {"^up$", false},
      {"node_[a-z]+", false},
      {".+", false},
      {"a.b", false},
      {".*?x", false},
      {"\\d+", false},
      {"(?P<name>.*)", false},
  };
  // Includes near misses for the patterns above: "kubexsvc." fails if an escaped dot is taken as a
  // wildcard, "UP" separates (?i)up from up, and "xb" needs the empty part of (c|).
  const std::vector<std::string> texts = {"",
                                          "up",
                                          "UP",
                                          "node_cpu_seconds_total",
                                          "node_memory_MemFree_bytes",
                                          "go_goroutines",
                                          "http_requests_total",
                                          "cpu",
                                          "x",
                                          "a",
                                          "b",
                                          "k",
                                          "ab",
                                          "a...",
                                          "kube.svc.cluster",
                                          "node_cpu_x",
                                          "node_memory_",
                                          "http_count",
                                          "xac",
                                          "xb",
                                          "a)",
                                          "(",
                                          "kubexsvc.",
                                          "caf\xc3\xa9s",
                                          "line\nbreak_total",
                                          "a\nb",
                                          "123"};
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const Case& c : patterns) {
    const Regexp re = Must(c.pattern);
    EXPECT_EQ(re.UsesFastPath(), c.fast) << c.pattern;
    // Has to be wrapped exactly as NewRegexp wraps its pattern, or the two sides would be
    // answering different questions.
    const RE2 ref(std::string("^(?s:") + c.pattern + ")$", opts);
    ASSERT_TRUE(ref.ok());
    const int n = ref.NumberOfCapturingGroups() + 1;
    for (const std::string& t : texts) {
      std::vector<re2::StringPiece> want(n);
      const bool ref_match = ref.Match(t, 0, t.size(), RE2::UNANCHORED, want.data(), n);
      EXPECT_EQ(re.MatchString(t), ref_match) << c.pattern << " on " << t;
      // Filled beforehand so that an entry Match forgets to write shows up as "stale" instead of
      // passing for an empty group.
      std::vector<std::string_view> got(n, "stale");
      ASSERT_EQ(re.Match(t, got), ref_match) << c.pattern << " on " << t;
      // Without a match there are no groups to compare.
      if (!ref_match) continue;
      for (int i = 0; i < n; ++i) {
        // RE2 marks a group that took no part with null data. Only the text is compared here, so
        // such a group equals one that matched the empty text.
        EXPECT_EQ(got[i], std::string_view(want[i].data() ? want[i].data() : "", want[i].size()))
            << c.pattern << " on " << t << " group " << i;
      }
    }
  }
}

// On bytes that are not UTF-8, the match-all fast paths follow Go (and Prometheus): a dot matches them.
TEST(RegexpTest, MatchAllTakesInvalidUTF8) {
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one of
  // them.
  EXPECT_TRUE(
      MatchAllRegexp().MatchString("a\xff"
                                   "b"));
  // A lead byte without its continuation byte is an incomplete sequence.
  EXPECT_TRUE(Must(".*").MatchString("\xc3"));
}

TEST(RegexpTest, TemplateExpansion) {
  // On "web:8080" group 1 is host, group 2 is port, and the optional group 3 takes no part.
  const Regexp re = Must("(?P<host>[^:]+):(?P<port>\\d+)(x)?");
  struct Case {
    const char* tmpl;
    const char* want;
  };
  const Case cases[] = {
      {"$1", "web"},
      {"${1}", "web"},
      {"$host", "web"},
      {"${host}:${port}", "web:8080"},
      {"$1_total", ""},  // the group named 1_total
      {"${1}_total", "web_total"},
      {"$3", ""},   // took no part
      {"$9", ""},   // no such group
      {"$01", ""},  // leading zero: a name, not a number
      {"$nope", ""},
      {"$$1", "$1"},
      {"$$$1", "$web"},
      {"cost: $", "cost: $"},
      {"${1", "${1"},  // no closing brace
      {"${}", "${}"},
      {"$-", "$-"},
      {"${host}x${port}y", "webx8080y"},
      {"plain", "plain"},
      {"", ""},
  };
  // One entry more than the groups, for the whole match at index 0.
  std::vector<std::string_view> groups(re.NumGroups() + 1);
  ASSERT_TRUE(re.Match("web:8080", groups));
  for (const Case& c : cases) {
    // The prefix shows that Expand appends and keeps what the string already holds.
    std::string out = "pre:";
    re.Expand(out, c.tmpl, groups);
    EXPECT_EQ(out, std::string("pre:") + c.want) << c.tmpl;
  }
  // Groups beyond the expression's own are never read, even when the caller's array holds old texts.
  const Regexp one = Must("(a)");
  // The pattern has one group, so only entries 0 and 1 belong to it; $2 and $3 must come out empty
  // although the array has texts there.
  std::vector<std::string_view> big = {"a", "a", "old", "old"};
  std::string out;
  one.Expand(out, "$1$2$3", big);
  EXPECT_EQ(out, "a");
}

TEST(RegexpTest, MustNewRegexpDiesOnBadPatterns) {
  EXPECT_TRUE(MustNewRegexp("a+").MatchString("aaa"));
  // The death test runs the statement in a child process and looks for the text in its standard
  // error output.
  EXPECT_DEATH(MustNewRegexp("("), "fixed regular expression");
}

}  // namespace
}  // namespace quorv::relabel

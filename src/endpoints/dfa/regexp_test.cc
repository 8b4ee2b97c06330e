/*
 * Checks the automaton against RE2 as the oracle: fixed patterns against fixed inputs, random
 * patterns against random inputs, and Unicode classes over the code points that have an encoding.
 * The remaining tests pin what a comparison cannot show, namely the error texts, the two resource
 * limits, the state counts and the treatment of surrogates. The last one leaves patterns aside and
 * tests directly how a code point range is split into UTF-8 byte sequences. The tests share no
 * state, so they can run in any order.
 */
#include "endpoints/dfa/regexp.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "base/sanitize/unicode.h"
#include "endpoints/dfa/utf8_sequences.h"

namespace quorv::endpoints::dfa {
namespace {

// Compiles the pattern anew on each call, which is affordable for the short tables here. Callers
// pass patterns that New has already accepted, and New asks RE2 first, so the oracle itself is
// known to compile.
bool RE2FullMatch(const std::string& pattern, std::string_view input) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  return RE2::FullMatch(re2::StringPiece(input.data(), input.size()), re);
}

// Decodes from the front and cuts off one code point per round. Invalid() is tested before the
// prefix is removed, so the loop advances just over well-formed sequences; an empty string counts
// as valid.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = sanitize::DecodeRune(std::span<const char>(s.data(), s.size()));
    if (d.Invalid()) return false;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return true;
}

// Every pattern against every input: the automaton must answer as RE2's anchored full match does.
TEST(DfaRegexpTest, AgreesWithRE2FullMatch) {
  const std::vector<std::string> patterns = {
      "",
      "()",
      "abc",
      "foo.*",
      "(?s)foo.*",
      "a|b",
      "x{2,3}",
      "x{0}",
      "x{2,}",
      "(?i)abc",
      "(?i)k",
      "é",
      ".",
      "[^a]",
      "[a-c]+x?",
      "\\d+\\.\\d*",
      "\\w+",
      "\\W",
      "(?i)\\W",
      "[[:alpha:]_]+",
      "[[:^digit:]]",
      "\\pN+",
      "\\p{Greek}+",
      "\\PL",
      "[\\p{Greek}0-9]*",
      "a\\x{41}\\x42",
      "\\Q.*\\E",
      "a(?i)b|c",
      "(?i:ab)c",
      "[ab]*a[ab]{3}",
      "(foo|foobar)(baz)?",
      "cpu\\..*",
      "[^\\n]*",
      "(?P<n>a+)b",
      "\\012\\t",
      "[a\\-z]",
      "[]a]",
      "[-a]",
      "a{,2}",
      "x{1,1}y{0,2}",
      "(a|ab)(c|bcd)(d*)",
      "\\S+\\s\\S+",
      "[\\x{100}-\\x{10FFFF}]",
      "[\\x{80}-\\x{7FF}]+",
      "(?i)[k-m]",
      "(?i)ß",
      "(?U)a*?",
  };
  // Some inputs exist for case folding: E2 84 AA is U+212A, which folds to k, and C5 BF is U+017F,
  // which folds to s. So (?i)k has to accept the first, and (?i)\W has to refuse both. Others are
  // ill-formed on purpose, such as the lone C3 and FF.
  const std::vector<std::string> inputs = {
      "",
      "a",
      "b",
      "ab",
      "abc",
      "ABC",
      "aBc",
      "abcd",
      "xabc",
      "foo",
      "foobar",
      "xfoo",
      "foo\nbar",
      "x",
      "xx",
      "xxx",
      "xxxx",
      "\xE2\x84\xAA",
      "k",
      "K",
      "\xC3\xA9",
      "\xC3",
      "e",
      "\xF0\x9F\x98\x80",
      "\xFF",
      "\xED\xA0\x80",
      "\n",
      "12.5",
      "12.",
      "word_1",
      " ",
      "\xC5\xBF",
      "\xCE\xB1\xCE\xB2",
      "AB",
      "aB",
      "C",
      "Ab",
      "abC",
      "aab",
      "baaa",
      "foobarbaz",
      "foobaz",
      "cpu.user",
      "cpu",
      "aaab",
      "\n\t",
      "-",
      "]",
      "{,2}",
      "a{,2}",
      "xyy",
      "abcd",
      "abd",
      "a b",
      "\xC4\x80",
      "\xF4\x8F\xBF\xBF",
      "L",
      "\xC3\x9F",
      "\xE1\xBA\x9E",
      ".*",
      "aXB",
      "aA",
      "\x01",
  };
  for (const auto& p : patterns) {
    // Compiled once per pattern and reused for the inputs; matching is const and leaves nothing
    // behind between them.
    auto re = New(p);
    ASSERT_TRUE(re) << p << ": " << re.error().Message();
    for (const auto& in : inputs) {
      // RE2's byte ranges accept encoded surrogates; ours refuse them, so only well-formed input is compared.
      if (ValidUTF8(in)) {
        EXPECT_EQ(re->MatchString(in), RE2FullMatch(p, in)) << "pattern " << p << " input " << in;
      }
      // Runs for ill-formed input as well, because the byte and string entry points must agree
      // whatever the bytes are.
      EXPECT_EQ(re->Match(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), re->MatchString(in));
    }
  }
}

// Random patterns over a small alphabet against random inputs, for the combinations a table misses.
TEST(DfaRegexpTest, AgreesWithRE2OnRandomPatterns) {
  // The fixed seed makes each run produce the same patterns and inputs, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const std::vector<std::string> atoms = {"a", "b", ".", "[ab]", "[^a]", "(a|b)", "(ab)", "c", "\\d", "é"};
  // The empty string is listed twice, so two of eight draws leave the atom without a quantifier.
  const std::vector<std::string> quants = {"", "", "*", "+", "?", "{2}", "{1,3}", "{0,}"};
  for (int round = 0; round < 300; ++round) {
    std::string p;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      p += atoms[rng() % atoms.size()] + quants[rng() % quants.size()];
      // A bar after the last atom leaves an empty last alternative, as in "ab*|", which must then
      // match the empty input.
      if (rng() % 6 == 0) p += "|";
    }
    auto re = New(p);
    if (!re) continue;  // a state-limit refusal is not a disagreement
    for (int k = 0; k < 30; ++k) {
      std::string in;
      int len = static_cast<int>(rng() % 6);
      for (int i = 0; i < len; ++i) {
        // Each piece is a whole code point, so the joined input is well-formed and needs no
        // ValidUTF8 check before it goes to RE2.
        const char* pieces[] = {"a", "b", "c", "1", "\xC3\xA9", "\n"};
        in += pieces[rng() % 6];
      }
      ASSERT_EQ(re->MatchString(in), RE2FullMatch(p, in)) << "pattern " << p << " input " << in;
    }
  }
}

// Classes built from the Unicode tables, against RE2 on every code point: categories, scripts, negation and case
// folding must give the same members.
TEST(DfaRegexpTest, UnicodeClassesAgreeWithRE2OnEveryCodePoint) {
  const std::vector<std::string> patterns = {
      "\\p{Lu}", "\\p{Greek}",         "(?i)\\p{Lu}",
      "\\PN",    "[\\p{Cyrillic}\\d]", "(?i)[a-z\\x{100}-\\x{17F}]",
      "\\pZ",    "[^\\p{Han}]",        "(?i)[\\x{370}-\\x{3FF}]",
      "\\p{Nd}",
  };
  for (const auto& pattern : patterns) {
    // A limit of 1048576 allows 26214 instructions of 40 units instead of the default 1250, since
    // a Unicode class can expand into many byte ranges.
    auto re = NewWithLimit(pattern, 1 << 20);
    ASSERT_TRUE(re) << pattern << ": " << re.error().Message();
    // Built once per pattern, not through RE2FullMatch, which would compile it again for over a
    // million code points.
    RE2 oracle(pattern);
    ASSERT_TRUE(oracle.ok()) << pattern;
    int mismatches = 0;
    // Stops after five mismatches, so that one wrong table does not flood the log with a failure
    // per code point.
    for (char32_t c = 0; c <= 0x10FFFF && mismatches < 5; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char buf[4];
      // The length argument is evaluated before the constructor copies buf, so EncodeRune has
      // written the bytes by then.
      std::string s(buf, static_cast<size_t>(sanitize::EncodeRune(c, buf)));
      bool want = RE2::FullMatch(s, oracle);
      if (re->MatchString(s) != want) {
        ++mismatches;
        ADD_FAILURE() << pattern << " at U+" << std::hex << static_cast<uint32_t>(c) << ": RE2 says " << want;
      }
    }
  }
}

// Messages are compared in full because callers see them unchanged. Two constructs can meet in one
// pattern: (^a)*? must report the lazy quantifier and not the assertion inside it. (?U)a* is lazy
// without a question mark, as the flag swaps the two meanings.
TEST(DfaRegexpTest, RefusedConstructsAndLimits) {
  struct Case {
    std::string pattern;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"^foo", "zero width assertions not allowed"},
      {"foo$", "zero width assertions not allowed"},
      {"\\Afoo", "zero width assertions not allowed"},
      {"(?m)^foo", "zero width assertions not allowed"},
      {"(a|^b)*", "zero width assertions not allowed"},
      {"\\bfoo", "word boundaries are not allowed"},
      {"\\Bfoo", "word boundaries are not allowed"},
      {"a*?", "lazy quantifiers are not allowed"},
      {"a+?", "lazy quantifiers are not allowed"},
      {"(^a)*?", "lazy quantifiers are not allowed"},
      {"(?U)a*", "lazy quantifiers are not allowed"},
      {std::string(1251, 'a'), "too many instructions"},
      // A count far past the limit is refused as the program grows, not once it has grown whole.
      {"(?i)k\\pN{2666666666666666,37}", "too many instructions"},
      {"[ab]*a[ab]{13}", "dfa contains more than 10000 states"},
      {"a(b", "missing ): a(b"},
  };
  for (const auto& c : cases) {
    auto re = New(c.pattern);
    ASSERT_FALSE(re) << c.pattern;
    EXPECT_EQ(re.error().Message(), c.error) << c.pattern;
  }
  // 50000 / 40 = 1250, so 1250 letters pass where the 1251 above fail. The closing kMatch does not
  // push the program over the limit, which the one-instruction limit of 40 below shows too.
  EXPECT_TRUE(New(std::string(1250, 'a')));
  // Every letter of Unicode is hundreds of ranges: more than one pattern may spend.
  EXPECT_EQ(New("\\pL+").error().Message(), "too many instructions");
  EXPECT_TRUE(NewWithLimit("a", 40));
  EXPECT_FALSE(NewWithLimit("ab", 40));
}

// The counts include the dead state. "abc" needs one state per prefix length, 0 to 3, plus the
// dead one: 5. [ab]*a[ab]{12} must remember which of the last 13 letters were an a: 2^13 + 1 =
// 8193. With {13} it would be 16385, past the limit of 10000.
TEST(DfaRegexpTest, AutomatonSizes) {
  struct Case {
    std::string pattern;
    size_t states;
  };
  for (const Case& c : std::vector<Case>{{"", 2}, {"()", 2}, {"abc", 5}, {"[ab]*a[ab]{12}", 8193}}) {
    auto re = New(c.pattern);
    ASSERT_TRUE(re) << c.pattern << re.error().Message();
    EXPECT_EQ(re->automaton().NumStates(), c.states) << c.pattern;
  }
  auto empty = New("");
  EXPECT_TRUE(empty->MatchString(""));
  EXPECT_FALSE(empty->MatchString("a"));
  auto abc = New("abc");
  ASSERT_TRUE(abc);
  const Automaton& a = abc->automaton();
  EXPECT_EQ(a.Accept(a.Start(), 'x'), Automaton::kDead);
  EXPECT_FALSE(a.CanMatch(Automaton::kDead));
  // State 1000 does not exist in this five-state automaton; IsMatch and Accept must answer for it
  // without reading outside their tables.
  EXPECT_FALSE(a.IsMatch(1000));
  EXPECT_EQ(a.Accept(1000, 'a'), Automaton::kDead);
}

// Code points without an encoding make their path dead; other alternatives of the class still match.
TEST(DfaRegexpTest, SurrogatesNeverMatch) {
  for (const char* p : {"[\\x{D800}-\\x{DFFF}]", "\\x{D800}", "a\\x{D800}b"}) {
    auto re = New(p);
    ASSERT_TRUE(re) << p << re.error().Message();
    for (const char* in : {"", "a", "ab", "\xED\xA0\x80",
                           "a\xED\xA0\x80"
                           "b"})
      EXPECT_FALSE(re->MatchString(in)) << p;
  }
  // The class keeps its encodable member: only the surrogate part contributes no byte sequence.
  auto mixed = New("[a\\x{D800}-\\x{DFFF}]");
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->MatchString("a"));
  EXPECT_FALSE(mixed->MatchString("\xED\xA0\x80"));
}

// The split follows the encoded length first and then the lead bytes whose second byte is
// restricted: E0 starts at A0 to exclude overlong forms, ED ends at 9F to exclude surrogates, and
// F4 ends at 8F to stop at U+10FFFF.
TEST(Utf8SequencesTest, WholeRangeGivesWellFormedUtf8) {
  Sequences out;
  RangeStack stack;
  SequencesOfRange(0, 0x10FFFF, out, stack);
  const std::vector<Sequence> want = {
      {{0x00, 0x7F}},
      {{0xC2, 0xDF}, {0x80, 0xBF}},
      {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}},
      {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}},
      {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}},
      {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}},
  };
  EXPECT_EQ(out, want);
  // Reuses out, which still holds nine sequences, so this also checks that a call replaces earlier
  // results instead of appending to them.
  SequencesOfRange(0xD800, 0xDFFF, out, stack);
  EXPECT_TRUE(out.empty());
  uint8_t a[2] = {0xC2, 0x80};
  uint8_t b[3] = {0xE0, 0xA0, 0x80};
  EXPECT_EQ(SequenceFromEncodedRange(a, b).error().Message(), "byte slices must be the same length");
  // Equal lengths are not enough: one-byte encodings are refused by this function too.
  EXPECT_EQ(SequenceFromEncodedRange(std::span(a, 1), std::span(b, 1)).error().Message(),
            "invalid encoded byte length");
}

}  // namespace
}  // namespace quorv::endpoints::dfa

/*
 * Walks whole OpenMetrics bodies and compares the formatted entries and the text of the error that
 * ends the walk, which is "EOF" for a complete body. The table and fixture tests run the same body
 * from memory and through a reader that hands it out in chunks, because both ways must give the
 * same outcome. One test calls the parser by hand instead, to look at its answers between two
 * calls of Next.
 */
#include "scrape/textparse/openmetrics_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrape/textparse/testing/walk.h"

namespace quorv::textparse {
namespace {

using ::testing::ElementsAreArray;
using testing::Format;
using testing::WalkBody;

// The entries are those yielded before the walk stops, so a body that fails late still lists its
// earlier samples: "a 1\nb 2\n" gives two entries and then the error about the end marker.
struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> entries;
  // Not empty even for a good body, since a walk ends only by an error; a complete body gives
  // "EOF".
  std::string err;
};

class OpenMetricsWalkTest : public ::testing::TestWithParam<Case> {};

// Entries must match in number and order, so an extra entry fails as surely as a lost one.
TEST_P(OpenMetricsWalkTest, Walk) {
  const Case& c = GetParam();
  auto w = WalkBody(Format::kOpenMetrics, c.body);
  EXPECT_THAT(w.entries, ElementsAreArray(c.entries));
  EXPECT_EQ(w.err, c.err);
  // With chunks of one byte, a token of two or more bytes is spread over several reads, which
  // tests that the lexer resumes correctly within it.
  auto s = testing::WalkStream(Format::kOpenMetrics, c.body, 1, 16);
  EXPECT_THAT(s.entries, ElementsAreArray(c.entries));
  EXPECT_EQ(s.err, c.err);
}

// Timestamps are read in seconds and come out in milliseconds: 1.5 becomes 1500 and 1e3 becomes
// 1000000, while NaN and +Inf both become the smallest int64. One line feed may follow the end
// marker; a second one counts as data after it. A last line without its line feed yields no entry,
// so "a 1" gives only the end marker error. Exemplars leave no trace in the entries, and a NaN
// value is written with its bits, so a changed payload would fail.
const Case kWalkCases[] = {
    {"only the end marker", "# EOF", {}, "EOF"},
    {"only the end marker with a line feed", "# EOF\n", {}, "EOF"},
    {"empty body", "", {}, "data does not end with # EOF"},
    {"no end marker after entries",
     "a 1\nb 2\n",
     {"SERIES {__name__=\"a\"} 1", "SERIES {__name__=\"b\"} 2"},
     "data does not end with # EOF"},
    {"value at the very end", "a 1", {}, "data does not end with # EOF"},
    {"data after the end marker", "# EOF\n\n", {}, "unexpected data after # EOF"},
    {"sample after the end marker", "# EOF\na 1\n", {}, "unexpected data after # EOF"},
    {"metadata",
     "# HELP a_seconds Some \\\"help\\\" \\\\ text\\n.\n# TYPE a_seconds gauge\n# UNIT a_seconds seconds\n# UNIT a \n"
     "# HELP b \n# EOF\n",
     {"HELP a_seconds Some \"help\" \\ text\n.", "TYPE a_seconds gauge", "UNIT a_seconds seconds", "UNIT a ",
      "HELP b "},
     "EOF"},
    {"types",
     "# TYPE a counter\n# TYPE b gauge\n# TYPE c histogram\n# TYPE d gaugehistogram\n# TYPE e summary\n"
     "# TYPE f info\n# TYPE g stateset\n# TYPE h unknown\n# EOF\n",
     {"TYPE a counter", "TYPE b gauge", "TYPE c histogram", "TYPE d gaugehistogram", "TYPE e summary", "TYPE f info",
      "TYPE g stateset", "TYPE h unknown"},
     "EOF"},
    {"timestamps in seconds",
     "a 1 1.5\nb 1 -1.5\nc 1 1e3\nd 1 NaN\ne 1 +Inf\n# EOF\n",
     {"SERIES {__name__=\"a\"} 1 @1500", "SERIES {__name__=\"b\"} 1 @-1500", "SERIES {__name__=\"c\"} 1 @1000000",
      "SERIES {__name__=\"d\"} 1 @-9223372036854775808", "SERIES {__name__=\"e\"} 1 @-9223372036854775808"},
     "EOF"},
    {"labels and escapes",
     "a{b=\"1\",c=\"x\\\"y\\\\z\\n\"} NaN\n# EOF\n",
     {"SERIES {__name__=\"a\",b=\"1\",c=\"x\"y\\z\n\"} NaN:0x7ff8000000000001"},
     "EOF"},
    {"empty label list", "a{} 1\n# EOF\n", {"SERIES {__name__=\"a\"} 1"}, "EOF"},
    {"exemplars are checked and dropped",
     "a_total{b=\"1\"} 2 # {trace_id=\"x\",span=\"y\"} 0.5 1.25\na_total 3 4 # {} 1\nc 1 # {a=\"b\"} 2\n# EOF\n",
     {"SERIES {__name__=\"a_total\",b=\"1\"} 2", "SERIES {__name__=\"a_total\"} 3 @4000", "SERIES {__name__=\"c\"} 1"},
     "EOF"},
    {"exemplar at the end without a line feed", "a 1 # {} 2", {}, "data does not end with # EOF"},
};

// Googletest takes only letters, digits and underscores in these names, so "empty label list"
// becomes "empty_label_list". The results must stay unique: two case names that differ only in
// punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, OpenMetricsWalkTest, ::testing::ValuesIn(kWalkCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    // isalnum is undefined for a negative char, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

struct ErrCase {
  std::string body;
  std::string err;
  // Whether a ParserErr is found in the error chain. In this table the strconv, UTF-8, metric type
  // and unit failures carry none; the others do.
  bool parser_err;
};

TEST(OpenMetricsParserTest, Errors) {
  // A start byte above ASCII is reported alone, as a code point: of the bytes c3 a9 only c3 is
  // named, and U+00C3 is written in UTF-8 as c3 83. A unit must follow an underscore in the metric
  // name, so "foo", "seconds" and "fooseconds" fail where "a_seconds" passes in the walk cases. A
  // tab or a second space after the name is refused, while a tab after the value becomes part of
  // the number's text, as in "1\t2".
  const ErrCase cases[] = {
      {"\n", "\"INVALID\" \"\\n\" is not a valid start token", true},
      {"# foo bar\n", "\"INVALID\" \"f\" is not a valid start token", true},
      {"#foo\n", "\"INVALID\" \"f\" is not a valid start token", true},
      {"# HELPx\n", "\"INVALID\" \"x\" is not a valid start token", true},
      {"#", "\"INVALID\" \" \" is not a valid start token", true},
      {" a 1\n", "\"INVALID\" \" \" is not a valid start token", true},
      {"\xc3\xa9 1\n", "\"INVALID\" \"\xc3\x83\" is not a valid start token", true},
      {"# HELP 1a x\n", "expected metric name after HELP, got \"INVALID\"", true},
      {"# UNIT 1a x\n", "expected metric name after HELP, got \"INVALID\"", true},
      {"# HELP a\n", "expected text in HELP, got \"INVALID\"", true},
      {"# HELP a x", "expected text in HELP, got \"INVALID\"", true},
      {"# HELP a \xff\n", "help text is not a valid utf8 string", false},
      {"# TYPE a \n", "empty metric type", false},
      {"# TYPE a untyped\n", "invalid metric type \"untyped\"", false},
      {"# UNIT foo seconds\n", "unit not a suffix of metric \"foo\"", false},
      {"# UNIT seconds seconds\n", "unit not a suffix of metric \"seconds\"", false},
      {"# UNIT fooseconds seconds\n", "unit not a suffix of metric \"fooseconds\"", false},
      {"a\n", "expected value after metric, got \"INVALID\"", true},
      {"a  1\n", "expected value after metric, got \"INVALID\"", true},
      {"a\t1\n", "expected value after metric, got \"INVALID\"", true},
      {"a 1 2 3\n", "expected next entry after timestamp, got \"TIMESTAMP\"", true},
      {"a 1 2", "expected next entry after timestamp, got \"EOF\"", true},
      {"a 1\t2\n", "strconv.ParseFloat: parsing \"1\\t2\": invalid syntax", false},
      {"a 1 #x\n", "strconv.ParseFloat: parsing \"#x\": invalid syntax", false},
      {"a 1 # x\n", "expected timestamp or # symbol, got \"INVALID\"", true},
      {"a{b=\"1\" c=\"2\"} 1\n", "expected comma or left brace, got \"INVALID\"", true},
      {"a{b=\"1\"c=\"2\"} 1\n", "expected comma, got \"LNAME\"", true},
      {"a{b=\"1\",} 1\n", "expected label name, got \"BCLOSE\"", true},
      {"a{,b=\"1\"} 1\n", "expected label name or left brace, got \"COMMA\"", true},
      {"a{=\"1\"} 1\n", "expected label name or left brace, got \"EQUAL\"", true},
      {"a{b =\"1\"} 1\n", "expected equal, got \"INVALID\"", true},
      {"a{b= \"1\"} 1\n", "expected label value, got \"INVALID\"", true},
      {"a{b=\"x\ny\"} 1\n", "expected label value, got \"INVALID\"", true},
      {"a{b=\"\xff\"} 1\n", "invalid UTF-8 label value", false},
      {"a 0x1p3\n", "unsupported character in float", true},
      {"a 1 # {b=\"1\"}\n", "expected value after exemplar labels, got \"INVALID\"", true},
      {"a 1 # {b=\"1\"} x\n", "strconv.ParseFloat: parsing \"x\": invalid syntax", false},
      {"a 1 # {b=\"1\"} 1 2 3\n", "expected next entry after exemplar timestamp, got \"TIMESTAMP\"", true},
      {"a 1 # {b=\"1\"} 1 x\n", "strconv.ParseFloat: parsing \"x\": invalid syntax", false},
      {"a 1 # {b=\"1\"} 1\t\n", "strconv.ParseFloat: parsing \"1\\t\": invalid syntax", false},
      {"a 1 # {b=\"1\"} 1 ", "expected timestamp or comment, got \"INVALID\"", true},
      {"a 1 # {b}\n", "expected equal, got \"BCLOSE\"", true},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = WalkBody(Format::kOpenMetrics, c.body);
    EXPECT_EQ(w.err, c.err);
    // As searches the whole chain, so the marker is found behind wrappers such as the one that
    // adds a stack trace.
    EXPECT_EQ(errors::As<ParserErr>(w.error) != nullptr, c.parser_err);
    auto s = testing::WalkStream(Format::kOpenMetrics, c.body, 2, 8);
    EXPECT_EQ(s.err, c.err);
  }
}

// Steps from a UNIT line to a sample to show that the answers follow the current entry and nothing
// of the previous one lingers.
TEST(OpenMetricsParserTest, CommentGivesTheMetadataText) {
  OpenMetricsParser p("# UNIT a_bytes bytes\na_bytes 1\n# EOF\n", {});
  ASSERT_EQ(*p.Next(), Entry::kUnit);
  EXPECT_EQ(p.Comment(), "bytes");
  EXPECT_EQ(p.Unit().metric, "a_bytes");
  ASSERT_EQ(*p.Next(), Entry::kSeries);
  // The unit text must be gone once the current entry is a sample.
  EXPECT_EQ(p.Comment(), "");
  EXPECT_EQ(p.Series().series, "a_bytes");
  // A sample without a timestamp gives an empty optional, not 0, which would be a real time.
  EXPECT_FALSE(p.Series().timestamp.has_value());
}

TEST(OpenMetricsParserTest, ClientPythonFixture) {
  std::string body = testing::ReadTestdata("client_python.om");
  auto w = WalkBody(Format::kOpenMetrics, body);
  EXPECT_EQ(w.err, "EOF");
  // A spot check that ignores order and the entries not listed; the count below catches lost or
  // added ones.
  EXPECT_THAT(w.entries, ::testing::IsSupersetOf({
                             "HELP http_requests Requests handled, by \"code\".\nSecond line \\ backslash.",
                             "TYPE http_requests counter",
                             "SERIES {__name__=\"http_requests_total\",code=\"200\",path=\"/api/v1\"} 1028",
                             "SERIES {__name__=\"http_requests_total\",code=\"500\",path=\"/api/\"quoted\"\\path\"} 3",
                             "UNIT queue_depth_bytes bytes",
                             "SERIES {__name__=\"request_latency_seconds_bucket\",le=\"0.1\",method=\"GET\"} 1",
                             "TYPE build info",
                             "TYPE task_state stateset",
                             "SERIES {__name__=\"nan_gauge\"} NaN:0x7ff8000000000001",
                             "SERIES {__name__=\"inf_gauge\"} -inf",
                         }));
  EXPECT_EQ(w.entries.size(), 47u);
  // The streamed walks are compared with the in-memory one, so the checks above hold for them too,
  // whatever place the chunks cut the body at.
  for (size_t chunk : {1, 13, 4096}) {
    auto s = testing::WalkStream(Format::kOpenMetrics, body, chunk, 32);
    EXPECT_EQ(s.entries, w.entries);
    EXPECT_EQ(s.err, "EOF");
  }
}

}  // namespace
}  // namespace quorv::textparse

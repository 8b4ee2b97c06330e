/*
 * Checks the parser by walking bodies to their end and comparing the printed entries and the final
 * error with what is expected. Many bodies are walked in memory and again as a stream of small
 * chunks, and both walks must agree. The bodies of the walk table are used a second time with a
 * probe that has learned their series, to show that skimming known lines changes no entry, label
 * or error. Other tests look at views, the line limit, buffer growth and read failures.
 */
#include "scrape/textparse/prom_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string>
#include <vector>

#include "scrape/textparse/testing/walk.h"

namespace quorv::textparse {
namespace {

using ::testing::ElementsAreArray;
using testing::Format;
using testing::WalkBody;

struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> entries;
  std::string err;  // "EOF" for a clean end
};

class PromWalkTest : public ::testing::TestWithParam<Case> {};

TEST_P(PromWalkTest, Walk) {
  const Case& c = GetParam();
  auto w = WalkBody(Format::kPrometheus, c.body);
  EXPECT_THAT(w.entries, ElementsAreArray(c.entries));
  EXPECT_EQ(w.err, c.err);
  // The same body streamed one byte at a time through a tiny buffer walks the same way.
  auto s = testing::WalkStream(Format::kPrometheus, c.body, 1, 16);
  EXPECT_THAT(s.entries, ElementsAreArray(c.entries));
  EXPECT_EQ(s.err, c.err);
}

// Labels are expected in byte order, which puts "A" before "__name__" and that before "b". A
// backslash followed by t is no escape in a label value and stays as two characters. 1e-400 is
// read as 0, whereas 1e400 in the error cases is out of range. The lengths 13 and 31 count the NUL
// byte, at which a plain literal would end.
const Case kWalkCases[] = {
    {"empty body", "", {}, "EOF"},
    {"only empty lines", "\n\n\n", {}, "EOF"},
    {"metadata and samples",
     "# HELP go_gc_duration_seconds A summary of the GC invocation durations.\n"
     "# TYPE go_gc_duration_seconds summary\n"
     "go_gc_duration_seconds{quantile=\"0\"} 4.9351e-05\n"
     "go_gc_duration_seconds_sum 0.000202\n"
     "go_gc_duration_seconds_count 4\n",
     {"HELP go_gc_duration_seconds A summary of the GC invocation durations.", "TYPE go_gc_duration_seconds summary",
      "SERIES {__name__=\"go_gc_duration_seconds\",quantile=\"0\"} 4.9351e-05",
      "SERIES {__name__=\"go_gc_duration_seconds_sum\"} 0.000202",
      "SERIES {__name__=\"go_gc_duration_seconds_count\"} 4"},
     "EOF"},
    {"last line without a line feed", "a 1", {"SERIES {__name__=\"a\"} 1"}, "EOF"},
    {"timestamp",
     "a 1 1700000000000\nb 2 -0\n",
     {"SERIES {__name__=\"a\"} 1 @1700000000000"},
     "expected timestamp or new record, got \"INVALID\""},
    {"timestamp at the end", "a 1 17", {"SERIES {__name__=\"a\"} 1 @17"}, "EOF"},
    {"blanks around tokens",
     "a{ b = \"1\" , c=\"2\" }\t 3 \t 4 \n",
     {"SERIES {__name__=\"a\",b=\"1\",c=\"2\"} 3 @4"},
     "EOF"},
    {"pairs without commas and a trailing comma",
     "a{b=\"1\" c=\"2\",} 3\n",
     {"SERIES {__name__=\"a\",b=\"1\",c=\"2\"} 3"},
     "EOF"},
    {"empty label list", "a{} 3\n", {"SERIES {__name__=\"a\"} 3"}, "EOF"},
    {"labels sorted, duplicates kept",
     "a{z=\"1\",b=\"2\",b=\"3\",A=\"4\"} 1\n",
     {"SERIES {A=\"4\",__name__=\"a\",b=\"2\",b=\"3\",z=\"1\"} 1"},
     "EOF"},
    {"escapes in label values",
     "a{b=\"x\\\"y\\\\z\\nw\\tv\"} 1\n",
     {"SERIES {__name__=\"a\",b=\"x\"y\\z\nw\\tv\"} 1"},
     "EOF"},
    {"raw line feed inside a label value", "a{b=\"x\ny\"} 1\n", {"SERIES {__name__=\"a\",b=\"x\ny\"} 1"}, "EOF"},
    {"NUL inside a label value stays",
     std::string("a{b=\"x\0y\"} 1\n", 13),
     {std::string("SERIES {__name__=\"a\",b=\"x\0y\"} 1", 31)},
     "EOF"},
    {"NUL at the start of a line ends the input", std::string("a 1\n\0b 2\n", 9), {"SERIES {__name__=\"a\"} 1"}, "EOF"},
    {"special values",
     "a +Inf\nb -inf\nc NaN\nd nan\ne 1e-400\nf -0.5E+3\ng .5\n",
     {"SERIES {__name__=\"a\"} inf", "SERIES {__name__=\"b\"} -inf", "SERIES {__name__=\"c\"} NaN:0x7ff8000000000001",
      "SERIES {__name__=\"d\"} NaN:0x7ff8000000000001", "SERIES {__name__=\"e\"} 0", "SERIES {__name__=\"f\"} -500",
      "SERIES {__name__=\"g\"} 0.5"},
     "EOF"},
    {"help texts",
     "# HELP a x\\\\y\\nz \\\" \\t\n# HELP b\n# HELP c   \n# HELP d  two\n",
     {"HELP a x\\y\nz \\\" \\t", "HELP b ", "HELP c ", "HELP d  two"},
     "EOF"},
    {"types",
     "# TYPE a counter\n# TYPE b gauge\n# TYPE c summary\n# TYPE d histogram\n# TYPE e untyped\n",
     {"TYPE a counter", "TYPE b gauge", "TYPE c summary", "TYPE d histogram", "TYPE e unknown"},
     "EOF"},
    {"comments",
     "# some text\n#no blank\n#  HELP  a b\n# HELPx\n# HELP\n# TYPE\n",
     {"COMMENT # some text", "COMMENT #no blank", "HELP a b", "COMMENT # HELPx", "COMMENT # HELP", "COMMENT # TYPE"},
     "EOF"},
    {"comment at the end without a line feed is dropped", "a 1\n#tail", {"SERIES {__name__=\"a\"} 1"}, "EOF"},
    {"comment with blank at the end without a line feed is dropped",
     "a 1\n# tail",
     {"SERIES {__name__=\"a\"} 1"},
     "EOF"},
    {"leading blanks before a name", "  a{b=\"1\"} 2\n", {"SERIES {__name__=\"a\",b=\"1\"} 2"}, "EOF"},
    {"colons in metric names", "a:b:c 1\n", {"SERIES {__name__=\"a:b:c\"} 1"}, "EOF"},
    {"repeated metadata is returned again",
     "# TYPE a gauge\n# TYPE a counter\n",
     {"TYPE a gauge", "TYPE a counter"},
     "EOF"},
};

// gtest takes only letters, digits and underscores in these names and wants them distinct, so two
// cases whose names differ in punctuation alone would clash.
INSTANTIATE_TEST_SUITE_P(Cases, PromWalkTest, ::testing::ValuesIn(kWalkCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

// parser_err says whether a ParserErr is found in the error's chain: the value 1e400 fails without
// one, 0x1p3 with one.
struct ErrCase {
  std::string body;
  std::string err;
  bool parser_err;
};

TEST(PromParserTest, Errors) {
  // A carriage return is no blank, so in the case that ends in one it belongs to the value token
  // and the number fails to parse. The last case is no failure: a comment cut off by the end of
  // the input is dropped and the walk ends with EOF.
  const ErrCase cases[] = {
      {"# HELP\t\n", "expected metric name after HELP, got \"INVALID\"", true},
      {"# TYPE 1a counter\n", "expected metric name after HELP, got \"INVALID\"", true},
      {"# HELP a", "expected text in HELP, got \"EOF\"", true},
      {"# HELP a  ", "expected text in HELP, got \"EOF\"", true},
      {"# HELP a b", "linebreak expected after metadata, got \"EOF\"", true},
      {"# TYPE a\n", "empty metric type", false},
      {"# TYPE a \n", "empty metric type", false},
      {"# TYPE a counter \n", "invalid metric type \"counter \"", false},
      {"# TYPE a stateset\n", "invalid metric type \"stateset\"", false},
      {"# HELP a \xff\xfe\n", "help text is not a valid utf8 string", true},
      {"a\n", "expected value after metric, got \"INVALID\"", true},
      {"a{b=\"1\"}\n", "expected value after metric, got \"INVALID\"", true},
      {"a{b=\"1\"}{c=\"2\"} 1\n", "expected value after metric, got \"BOPEN\"", true},
      {"a 1 2 3\n", "expected next entry after timestamp, got \"TIMESTAMP\"", true},
      {"a 1 2x\n", "expected next entry after timestamp, got \"INVALID\"", true},
      {"a 1 -2\n", "expected timestamp or new record, got \"INVALID\"", true},
      {"a 1 99999999999999999999\n", "strconv.ParseInt: parsing \"99999999999999999999\": value out of range", false},
      {"a 1\r\n", "strconv.ParseFloat: parsing \"1\\r\": invalid syntax", false},
      {"a 1e400\n", "strconv.ParseFloat: parsing \"1e400\": value out of range", false},
      {"a 0x1p3\n", "unsupported character in float", true},
      {"a 1_000\n", "unsupported character in float", true},
      {"a 0x10\n", "strconv.ParseFloat: parsing \"0x10\": invalid syntax", false},
      {"a -nan\n", "strconv.ParseFloat: parsing \"-nan\": invalid syntax", false},
      {"a infinit\n", "strconv.ParseFloat: parsing \"infinit\": invalid syntax", false},
      {"a{,b=\"1\"} 1\n", "expected label name, got \"COMMA\"", true},
      {"a{b} 1\n", "expected equal, got \"BCLOSE\"", true},
      {"a{b=1} 1\n", "expected label value, got \"INVALID\"", true},
      {"a{b=\"1\\\n\"} 1\n", "expected label value, got \"INVALID\"", true},
      {"a{b=\"1", "expected label value, got \"INVALID\"", true},
      {"a{b=\"\xff\"} 1\n", "invalid UTF-8 label value", true},
      {"{b=\"1\"} 1\n", "\"INVALID\" is not a valid start token", true},
      {"\r\n", "\"INVALID\" is not a valid start token", true},
      {"# comment", "EOF", false},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto w = WalkBody(Format::kPrometheus, c.body);
    EXPECT_EQ(w.err, c.err);
    EXPECT_EQ(errors::As<ParserErr>(w.error) != nullptr, c.parser_err);
    auto s = testing::WalkStream(Format::kPrometheus, c.body, 3, 8);
    EXPECT_EQ(s.err, c.err);
  }
}

TEST(PromParserTest, EntryKindsAndViews) {
  std::string body = "# HELP m Help.\n# TYPE m counter\n# just a comment\nm{a=\"1\"} 7 123\n";
  PromParser p(body, {});
  auto e = p.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Entry::kHelp);
  EXPECT_EQ(p.Help().metric, "m");
  EXPECT_EQ(p.Help().help, "Help.");
  ASSERT_EQ(*p.Next(), Entry::kType);
  EXPECT_EQ(p.Type().type, MetricType::kCounter);
  ASSERT_EQ(*p.Next(), Entry::kComment);
  EXPECT_EQ(p.Comment(), "# just a comment");
  ASSERT_EQ(*p.Next(), Entry::kSeries);
  auto s = p.Series();
  EXPECT_EQ(s.series, "m{a=\"1\"}");
  EXPECT_EQ(s.timestamp, 123);
  EXPECT_EQ(s.value, 7);
  // Views into the body itself: nothing copied.
  EXPECT_GE(s.series.data(), body.data());
  EXPECT_LT(s.series.data(), body.data() + body.size());
  // Five stale views go in and two labels must come out: the list is replaced, not added to.
  LabelViews lbls(5, LabelView{"stale", "stale"});
  p.MetricNoAlloc(lbls);
  ASSERT_EQ(lbls.size(), 2u);
  // Index 1 is the label a, since an underscore sorts before it. Its value must point at the very
  // byte of the body behind the quote, which shows that a value without escapes is not copied.
  EXPECT_EQ(lbls[1].value.data(), body.data() + body.find("1\""));
  EXPECT_EQ(CopyLabels(lbls), labels::Labels::FromStrings("__name__", "m", "a", "1"));
  // Operations that do not answer the current kind give nothing.
  EXPECT_EQ(p.Unit().unit, "");
  EXPECT_EQ(p.Histogram().histogram, nullptr);
  auto end = p.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), ErrEOF());
}

// The pair put in beforehand would vanish if the list were cleared and gain a neighbour if labels
// were appended, so one comparison covers both.
TEST(PromParserTest, MetricNoAllocLeavesListAloneForMetadata) {
  PromParser p("# TYPE a gauge\n", {});
  ASSERT_EQ(*p.Next(), Entry::kType);
  LabelViews lbls{{"x", "y"}};
  p.MetricNoAlloc(lbls);
  EXPECT_EQ(lbls, (LabelViews{{"x", "y"}}));
}

TEST(PromParserTest, LongLineGrowsTheStreamBuffer) {
  // The line is far longer than the 64 bytes the buffer starts with, so the buffer must grow in
  // the middle of a token while the entry's offsets stay right. The short line behind it shows
  // that lexing goes on at the right place.
  std::string value(100000, 'v');
  std::string body = "a{b=\"" + value + "\"} 1\nc 2\n";
  auto w = testing::WalkStream(Format::kPrometheus, body, 4096, 64);
  EXPECT_EQ(w.err, "EOF");
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0], "SERIES {__name__=\"a\",b=\"" + value + "\"} 1");
}

TEST(PromParserTest, OverlongLineFailsInMemoryAndStreamed) {
  ParserOptions opts;
  opts.max_line_bytes = 64;
  // The text in front of the x run has 5 bytes and the text behind it, line feed included, another
  // 5, so 54 of them make 64. The limit thus counts the line feed, and the one extra byte of
  // long_line, 65 in all, must fail.
  std::string ok_line = "a{b=\"" + std::string(64 - 10, 'x') + "\"} 1\n";  // exactly 64 bytes
  ASSERT_EQ(ok_line.size(), 64u);
  std::string long_line = "a{b=\"" + std::string(64 - 9, 'x') + "\"} 1\n";
  for (size_t chunk : {1, 7, 1000}) {
    SCOPED_TRACE(chunk);
    // The limit holds for each line and not for the body, so two lines of 64 bytes pass.
    EXPECT_EQ(WalkBody(Format::kPrometheus, ok_line + ok_line, false, opts).err, "EOF");
    EXPECT_EQ(testing::WalkStream(Format::kPrometheus, ok_line + ok_line, chunk, 16, false, opts).err, "EOF");
    // The long line comes first, behind a good line, as a comment, and behind 200 empty lines,
    // which give no entries of their own. The entries in front of the error must be the same in
    // memory and streamed.
    for (const std::string& body :
         {long_line, ok_line + long_line, "# " + long_line, std::string(200, '\n') + long_line}) {
      auto m = WalkBody(Format::kPrometheus, body, false, opts);
      auto s = testing::WalkStream(Format::kPrometheus, body, chunk, 16, false, opts);
      EXPECT_EQ(m.err, "line longer than the limit of 64 bytes");
      EXPECT_NE(errors::As<ParserErr>(m.error), nullptr);
      EXPECT_EQ(s.err, m.err);
      EXPECT_EQ(s.entries, m.entries);
    }
  }
  // A streamed body never holds much more than a line, however long the body.
  std::string many;
  // 2000 lines of 64 bytes make 128000 bytes, and the chunk size of 1 MiB would let the reader
  // hand them over at once. The buffer must still stay within 1024 bytes, so the space of finished
  // entries has to be used again.
  for (int i = 0; i < 2000; ++i) many += ok_line;
  many += long_line;
  testing::ChunkedReader r(many, 1 << 20);
  std::vector<char> scratch(16);
  PromParser p(&r, &scratch, opts);
  auto w = testing::Walk(p);
  EXPECT_EQ(w.entries.size(), 2000u);
  EXPECT_LE(scratch.size(), 1024u);
}

TEST(PromParserTest, ReadFailureIsTheRootCause) {
  const Error boom = errors::Plain("connection reset");
  std::string body = "a 1\nb 2\nc 3\n";
  testing::ChunkedReader r(body, 2);
  // Offset 6 lies in the second line, so the input breaks off inside an entry. The reader's own
  // error must come out, neither a syntax error about the half line nor a clean EOF.
  r.FailAt(6, boom);
  std::vector<char> scratch(4);
  PromParser p(&r, &scratch, {});
  auto w = testing::Walk(p);
  EXPECT_EQ(w.err, "connection reset");
  EXPECT_EQ(errors::RootCause(w.error), boom);
  EXPECT_FALSE(IsEOF(w.error));
  EXPECT_EQ(errors::As<ParserErr>(w.error), nullptr);
}

TEST(PromParserTest, NodeExporterFixture) {
  std::string body = testing::ReadTestdata("node_exporter.prom");
  auto w = WalkBody(Format::kPrometheus, body);
  ASSERT_EQ(w.err, "EOF");
  size_t series = 0, help = 0, type = 0;
  for (const auto& e : w.entries) {
    series += e.starts_with("SERIES");
    help += e.starts_with("HELP");
    type += e.starts_with("TYPE");
  }
  EXPECT_GT(series, 500u);
  EXPECT_EQ(help, type);
  // No other kind may turn up: a stray comment entry would make the sum fall short.
  EXPECT_EQ(series + help + type, w.entries.size());
  EXPECT_THAT(w.entries, ::testing::Contains("TYPE node_cpu_seconds_total counter"));
  for (size_t chunk : {1, 100, 5000}) {
    auto s = testing::WalkStream(Format::kPrometheus, body, chunk, 24576);
    EXPECT_EQ(s.entries, w.entries);
    EXPECT_EQ(s.err, "EOF");
  }
}

// Knows the series texts that full parses gave, as a caller's series cache would.
class LearnedProbe final : public SeriesProbe {
 public:
  // hits counts only the lookups that succeed, and each of those makes the parser accept the
  // skimmed line.
  bool Known(std::string_view series) override {
    const bool known = texts.contains(std::string(series));
    hits += known;
    return known;
  }
  // Parses without a probe, so each text learned comes from full lexing, which LexSkippedLabels
  // relies on. The loop ends at the first error and keeps the series in front of it.
  void Learn(std::string_view body, const ParserOptions& opts) {
    PromParser p(body, opts);
    while (auto e = p.Next()) {
      if (*e == Entry::kSeries) texts.insert(std::string(p.Series().series));
    }
  }
  std::set<std::string> texts;
  int hits = 0;
};

testing::Walked WalkWithProbe(std::string_view body, SeriesProbe& probe, size_t chunk, const ParserOptions& opts) {
  if (chunk == 0) {
    PromParser p(body, opts);
    p.SetSeriesProbe(&probe);
    return testing::Walk(p);
  }
  // In a stream the line feed may not be buffered yet when an entry begins. Such a line is lexed
  // in full, so one walk can mix both paths.
  testing::ChunkedReader r(body, chunk);
  std::vector<char> scratch(16);
  PromParser p(&r, &scratch, opts);
  p.SetSeriesProbe(&probe);
  return testing::Walk(p);
}

// Lines whose series a probe knows are skimmed; the walk (entries, labels, errors) must not change, whatever else
// the probe knows.
TEST(PromParserTest, KnownSeriesWalkTheSame) {
  std::vector<std::string> bodies;
  for (const Case& c : kWalkCases) bodies.push_back(c.body);
  // These lines test the split from the end. In a{b="} 5"} 7 the label value looks like a closing
  // brace and a number, yet the last token is 7 and the rest is the whole series. a{b="x"}1 has no
  // blank to split at, and a last line without a line feed is not skimmed, so both take the full
  // path.
  for (const char* b : {
           "a{b=\"c d\"} 1 2\na{b=\"c d\"} 3\n",
           "a 1\na {b=\"c\"} 1\na{b=\"c\"} 1\n",
           "a{b=\"x\"} 1 2 3\n",
           "a{b=\"x\"} 1 99999999999999999999\n",
           "a{b=\"x\"} 1{\n",
           "a{b=\"x\"} {\n",
           "a{b=\"x\"} 1\r\n",
           "a{b=\"x\"} 1 \t \n",
           "a{b=\"x\"}\t2\t3\t\n",
           "a{b=\"x\"} 1x\n",
           "a{b=\"x\"} 1 1x\n",
           "a{b=\"x\"}1\n",
           "a{b=\"x\"} \n",
           "a{b=\"x\"} 1",
           "a{b=\"} 5\"} 7\n",
           "a{b=\"\\\"q\\\\\",c=\"\\n\"} 1\n",
           "a{b=\"x\",} 1\na{c=\"y\" d=\"z\"} 2\n",
           "a 1\na 2 3\na  4\na\t5\n",
       }) {
    bodies.push_back(b);
    // The second copy repeats the series, so lexing has to go on correctly after a line that was
    // skimmed.
    bodies.push_back(std::string(b) + b);
  }
  bodies.push_back(testing::ReadTestdata("node_exporter.prom"));
  // Every series text of every body: a probe that knows more than one body's texts changes nothing either.
  ParserOptions opts;
  LearnedProbe probe;
  for (const auto& b : bodies) probe.Learn(b, opts);
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.substr(0, 200));
    const auto want = WalkBody(Format::kPrometheus, b, false, opts);
    for (size_t chunk : {0, 1, 5}) {
      auto got = WalkWithProbe(b, probe, chunk, opts);
      EXPECT_EQ(got.entries, want.entries) << chunk;
      EXPECT_EQ(got.err, want.err) << chunk;
    }
  }
  // Without this the test would pass even if no line were ever skimmed.
  EXPECT_GT(probe.hits, 1000);
}

TEST(PromParserTest, KnownSeriesObeyTheLineLimit) {
  ParserOptions opts;
  opts.max_line_bytes = 64;
  const std::string ok_line = "a{b=\"" + std::string(64 - 10, 'x') + "\"} 1\n";
  const std::string long_line = "a{b=\"" + std::string(64 - 10, 'x') + "\"} 1 2\n";
  LearnedProbe probe;
  probe.Learn(ok_line, opts);
  auto w = WalkWithProbe(ok_line + long_line, probe, 0, opts);
  EXPECT_EQ(w.entries.size(), 1u);
  EXPECT_EQ(w.err, "line longer than the limit of 64 bytes");
  // Only the first line may reach the probe with a known series: the second must be refused for
  // its length before it can be skimmed.
  EXPECT_EQ(probe.hits, 1);
}

}  // namespace
}  // namespace quorv::textparse

/*
 * Tests the choice of parser by Content-Type, the agreement of the in-memory and streamed forms of
 * New, and the small helpers around them: option bounds, token names and the end-of-body error. No
 * parser output is spelled out here; the walks are only compared with each other and checked to
 * end in "EOF".
 */
#include "scrape/textparse/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "scrape/textparse/media_type.h"
#include "scrape/textparse/openmetrics_parser.h"
#include "scrape/textparse/prom_parser.h"
#include "scrape/textparse/protobuf_parser.h"
#include "scrape/textparse/testing/walk.h"

namespace quorv::textparse {
namespace {

TEST(NewTest, ChoosesByMediaType) {
  struct Case {
    std::string content_type;
    std::string media_type;
    // A short tag for the expected concrete class, matched against the dynamic_cast chain below.
    const char* parser;
  };
  const Case cases[] = {
      {"", "", "prom"},
      {"text/plain; version=0.0.4; charset=utf-8", "text/plain", "prom"},
      {"application/openmetrics-text; version=1.0.0; charset=utf-8", "application/openmetrics-text", "om"},
      {"Application/OpenMetrics-Text", "application/openmetrics-text", "om"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
       "application/vnd.google.protobuf", "pb"},
      {"application/vnd.google.protobuf;", "application/vnd.google.protobuf", "pb"},
      {"application/json", "application/json", "prom"},
      {"text", "text", "prom"},
      // Malformed: the text parser; the type itself when only a parameter is bad, else nothing.
      {"application/openmetrics-text; version", "application/openmetrics-text", "prom"},
      {"application/vnd.google.protobuf; a=\"unterminated", "application/vnd.google.protobuf", "prom"},
      {"application/openmetrics-text; a=1; a=2", "", "prom"},
      {"/plain", "", "prom"},
      {"text/", "", "prom"},
      {"text/plain/x", "", "prom"},
      {"application/openmetrics-text; charset=\"utf\\\"-8\"", "application/openmetrics-text", "om"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto r = New("", c.content_type, false);
    EXPECT_EQ(r.media_type, c.media_type);
    // Must stop the test here, since the casts say nothing useful about a null parser.
    ASSERT_NE(r.parser, nullptr);
    const char* got = dynamic_cast<PromParser*>(r.parser.get())          ? "prom"
                      : dynamic_cast<OpenMetricsParser*>(r.parser.get()) ? "om"
                      : dynamic_cast<ProtobufParser*>(r.parser.get())    ? "pb"
                                                                         : "?";
    EXPECT_STREQ(got, c.parser);
    std::vector<char> scratch(64);
    testing::ChunkedReader reader("", 1);
    // For the streamed form only the media type is compared; the concrete class is checked on the
    // in-memory parser above.
    auto s = New(&reader, c.content_type, &scratch, false);
    EXPECT_EQ(s.media_type, c.media_type);
  }
}

// Compares two walks of the same body rather than fixed entries. The OpenMetrics body has a
// timestamp and an exemplar, so that path is streamed as well.
TEST(NewTest, StreamedAndInMemoryAgreeOnEveryFormat) {
  std::string om = "# TYPE a counter\na_total{b=\"c\"} 1 2.5 # {t=\"x\"} 1\n# EOF\n";
  std::string text = "# HELP a x\na{b=\"c\"} 1\n";
  for (const auto& [ct, body] :
       {std::pair{std::string("application/openmetrics-text"), om}, std::pair{std::string(""), text}}) {
    auto mem = New(body, ct, false);
    auto w1 = testing::Walk(*mem.parser);
    // Chunks of 5 bytes cut inside tokens: the first one of the OpenMetrics body is "# TYP".
    testing::ChunkedReader r(body, 5);
    std::vector<char> scratch(24576);
    auto st = New(&r, ct, &scratch, false);
    auto w2 = testing::Walk(*st.parser);
    EXPECT_EQ(w1.entries, w2.entries);
    EXPECT_EQ(w1.err, "EOF");
    EXPECT_EQ(w2.err, "EOF");
  }
}

// An Error tests true when it holds a failure, so the defaults must give false and a zero in
// either limit true.
TEST(ParserOptionsTest, Validate) {
  EXPECT_FALSE(ParserOptions{}.Validate());
  ParserOptions o;
  o.max_line_bytes = 0;
  EXPECT_TRUE(o.Validate());
  // Restores the defaults, so that the next failure can come only from max_message_bytes.
  o = {};
  o.max_message_bytes = 0;
  EXPECT_TRUE(o.Validate());
}

TEST(TokenTest, Names) {
  EXPECT_EQ(TokenString(token::kBraceOpen), "BOPEN");
  EXPECT_EQ(TokenString(token::kEOFWord), "EOFWORD");
  EXPECT_EQ(TokenString(token::kBlank), "BLANK");
  // A value without a token name is printed as its number instead of failing.
  EXPECT_EQ(TokenString(static_cast<token>(1)), "<invalid: 1>");
  EXPECT_EQ(TokenString(static_cast<token>(42)), "<invalid: 42>");
}

TEST(ErrEOFTest, SeenThroughWrappers) {
  EXPECT_TRUE(IsEOF(ErrEOF()));
  EXPECT_TRUE(IsEOF(errors::NoTrace(ErrEOF())));
  EXPECT_TRUE(IsEOF(errors::WithMessage(ErrEOF(), "reading body")));
  // The same text in a separate error is not the end of the body, because IsEOF compares with the
  // shared instance.
  EXPECT_FALSE(IsEOF(errors::Plain("EOF")));
  // An empty Error means success, which must not pass for the end either.
  EXPECT_FALSE(IsEOF(Error()));
  EXPECT_EQ(ErrEOF().Message(), "EOF");
}

}  // namespace
}  // namespace quorv::textparse

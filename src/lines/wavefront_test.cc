/*
 * Checks the Wavefront grammar through three entrances. Whole payloads go through ParserHarness,
 * which records the samples handed to its sink; error texts are read from a WavefrontParser called
 * directly; timestamps and bucket bounds are tested as free functions. The clock is fixed at the
 * harness's time, so lines without a timestamp have a known one and the ten-year limit on
 * timestamps does not move.
 */
#include "lines/wavefront.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lines/testing/parser_harness.h"

namespace quorv::lines {
namespace {

using LabelList = std::vector<std::pair<std::string, std::string>>;
using testing::ParserHarness;
using testing::RecordingSink;
constexpr int64_t kNowMs = testing::kHarnessNowMs;

std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs));
}

TEST(WavefrontTest, MetricLines) {
  struct Case {
    std::string line;
    LabelList labels;
    double value;
    SampleMetricType type;
    int64_t timestamp_ms;
  };
  // Labels come out sorted by name, so the lists are written in that order. Spaces in label values
  // and dots in names turn into underscores, while an equals sign inside a value stays. The
  // three-byte UTF-8 increment sign in front of a name is stripped and makes the sample a counter.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it reads as 9007199254740992.
  // When two bracket groups both give host, the later one, b, wins.
  const std::vector<Case> cases = {
      {"cpu 12 1700000000 source=web01 env=\"prod env\"",
       {{"__name__", "cpu"}, {"env", "prod_env"}, {"source", "web01"}},
       12,
       SampleMetricType::kGauge,
       1700000000000},
      {"\xe2\x88\x86requests 3 source=a",
       {{"__name__", "requests"}, {"source", "a"}},
       3,
       SampleMetricType::kCounter,
       kNowMs},
      {"\"quoted.name\" -1.5e3 source=a",
       {{"__name__", "quoted_name"}, {"source", "a"}},
       -1500,
       SampleMetricType::kGauge,
       kNowMs},
      // Escaped quotes and line feeds; a missing closing quote takes the rest of the tags.
      {"m 9007199254740993 source=a msg=\"say \\\"hi\\\"\\nok\" last=\"x y=z",
       {{"__name__", "m"}, {"last", "x_y=z"}, {"msg", "say_\"hi\"\nok"}, {"source", "a"}},
       9007199254740992,
       SampleMetricType::kGauge,
       kNowMs},
      {"cpu[host=a,core=1].usage 5 source=b",
       {{"__name__", "cpu_usage"}, {"core", "1"}, {"host", "a"}, {"source", "b"}},
       5,
       SampleMetricType::kGauge,
       kNowMs},
      {"cpu[host=a][host=b] 5 source=b",
       {{"__name__", "cpu"}, {"host", "b"}, {"source", "b"}},
       5,
       SampleMetricType::kGauge,
       kNowMs},
      {"m 1 1700000000000 \"my key\"=v  other=w",
       {{"__name__", "m"}, {"my_key", "v"}, {"other", "w"}},
       1,
       SampleMetricType::kGauge,
       1700000000000},
  };
  for (const auto& c : cases) {
    ParserHarness h(WavefrontParserConfig(""));
    h.Run(c.line);
    ASSERT_EQ(h.sink.samples.size(), 1u) << c.line;
    const auto& s = h.sink.samples[0];
    EXPECT_EQ(s.labels, c.labels) << c.line;
    EXPECT_EQ(s.values, std::vector<double>{c.value}) << c.line;
    EXPECT_EQ(s.metric_type, c.type) << c.line;
    EXPECT_EQ(s.mx_type, c.type == SampleMetricType::kCounter ? MXType::kCounter : MXType::kGauge) << c.line;
    EXPECT_EQ(s.timestamp_ms, c.timestamp_ms) << c.line;
    EXPECT_EQ(s.sample_count, 1) << c.line;
  }
}

TEST(WavefrontTest, ErrorsNameTheirCause) {
  // A third field with no equals sign is read as a timestamp, so "requests 1 source" fails there,
  // while the same word after a real timestamp fails as a tag. 9000000000000000000 is past the
  // ten-year limit even as nanoseconds, at about 285 years after the epoch.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"requests 12", "invalid wavefront metric"},
      {"\"\" 1 source=a", "empty name for wavefront metric"},
      {"requests 12 1700000000", "invalid wavefront metric: source is mandatory"},
      {"requests 12 1700000000.5 source=a", "invalid timestamp for wavefront metric"},
      {"requests x source=a", "invalid wavefront metric value: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"requests 1 source", "invalid timestamp for wavefront metric"},
      {"requests 1 1700000000 source", "invalid wavefront metric: failed to break key for [source]"},
      {"requests 1 source=a =b", "invalid wavefront metric: label not valid after sanitization"},
      {"cpu[host] 5 source=b", "invalid metric name for wavefront metric"},
      // The fields are split before the groups are read.
      {"cpu[host=a b] 5 source=b", "invalid metric name for wavefront metric"},
      {"123 5 source=b", "invalid metric name for wavefront metric"},
      {"m 1 9000000000000000000 source=a", "invalid timestamp for wavefront metric"},
      {"!X 1700000000 #1 1 m source=a", "invalid aggregation interval for wavefront metric"},
      {"!M", "invalid wavefront distribution metric"},
      {"!M 1700000000", "invalid wavefront distribution metric"},
      {"!M later #1 1 m source=a", "invalid timestamp for wavefront metric"},
      {"!M 1700000000 latency source=a", "failed to break line for [latency source=a]"},
      {"!M 1700000000 latency source=a b=c", "invalid wavefront distribution metric points [latency]"},
      {"!M 1700000000 #1 latency", "failed to break line for [#1 latency]"},
      {"!M 1700000000 #x 1 m source=a",
       "invalid wavefront distribution metric points [#x]: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"!M 1700000000 #1 y m source=a",
       "invalid wavefront metric value [y]: strconv.ParseFloat: parsing \"y\": invalid syntax"},
      {"!M 1700000000 #1 1 latency", "invalid wavefront metric"},
      {"!M 1700000000 #1 1 latency[a] source=a", "invalid metric name for wavefront metric"},
  };
  ParserConfig cfg = WavefrontParserConfig("");
  auto sanitizer = NewSanitizer(cfg);
  LabelEncoderOptions o;
  o.config = &cfg;
  o.sanitizer = sanitizer.get();
  LabelEncoder encoder(std::move(o));
  RecordingSink sink;
  WavefrontParser parser(encoder, sink, Now, {});
  for (const auto& [line, message] : cases) {
    // One encoder serves all the cases, and a line that fails part way can leave labels in it;
    // without the reset they would run into the next line.
    encoder.Reset();
    Error err;
    if (line.starts_with('!')) {
      auto r = parser.ParseDistributionLine(line);
      if (!r) err = r.error();
    } else {
      auto r = parser.ParseLine(line);
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err) << line;
    EXPECT_EQ(err.Message(), message) << line;
  }
  // A distribution hands its series over itself, so this shows that a line that fails late, such
  // as one with good points and a bad name, has handed over none.
  EXPECT_TRUE(sink.samples.empty());
}

TEST(WavefrontTest, DistributionsBecomeHistogramSeries) {
  for (const std::string name : {"latency", "latency[host=h1]"}) {
    ParserHarness h(WavefrontParserConfig(""));
    h.Run("!M 1700000000 #2 1.5 #1 4 " + name + " source=a");
    std::map<std::string, double> got;
    for (const auto& s : h.sink.samples) {
      std::map<std::string, std::string> labels(s.labels.begin(), s.labels.end());
      EXPECT_EQ(labels["source"], "a");
      EXPECT_EQ(labels.contains("host"), name != "latency");
      EXPECT_EQ(s.metric_type, SampleMetricType::kHistogram);
      EXPECT_EQ(s.mx_type, MXType::kCounter);
      EXPECT_EQ(s.timestamp_ms, 1700000000000);
      EXPECT_EQ(s.receipt_time_ms, kNowMs);
      ASSERT_EQ(s.values.size(), 1u);
      std::string key = labels["__name__"];
      if (labels.contains("le")) key += "{le=" + labels["le"] + "}";
      // Checked before the assignment, which would silently overwrite a repeated series.
      EXPECT_FALSE(got.contains(key)) << key;
      got[key] = s.values[0];
    }
    // _sum, _count, the 57 default bounds and +Inf make 60. The size is taken before the lookups
    // below, because operator[] adds a missing key with value 0.
    EXPECT_EQ(got.size(), 2u + 57u + 1u);
    // Two points at 1.5 and one at 4 sum to 2 * 1.5 + 4 = 7. Buckets are cumulative with inclusive
    // bounds, so le=1.5 already counts 2, le=3.5 still has 2 and le=4 reaches 3.
    EXPECT_EQ(got["latency_sum"], 7);
    EXPECT_EQ(got["latency_count"], 3);
    EXPECT_EQ(got["latency_bucket{le=1}"], 0);
    EXPECT_EQ(got["latency_bucket{le=0.002}"], 0);
    EXPECT_EQ(got["latency_bucket{le=1.5}"], 2);
    EXPECT_EQ(got["latency_bucket{le=3.5}"], 2);
    EXPECT_EQ(got["latency_bucket{le=4}"], 3);
    EXPECT_EQ(got["latency_bucket{le=3600}"], 3);
    EXPECT_EQ(got["latency_bucket{le=+Inf}"], 3);
  }
}

TEST(WavefrontTest, DistributionWithoutTimestampAndOwnBounds) {
  ParserHarness h(WavefrontParserConfig(""), {}, nullptr, [](LineParserOptions& o) {
    // Bounds may come unsorted and repeated: 5, 1, 5 is used as 1, 5, +Inf. The three points at 2
    // lie above 1, so that bucket stays 0 and the other two hold 3.
    o.wavefront_histogram_buckets = {5, 1, 5};
  });
  h.Run("!H #3 2 d source=a");
  std::map<std::string, double> buckets;
  for (const auto& s : h.sink.samples) {
    EXPECT_EQ(s.timestamp_ms, kNowMs);
    for (const auto& [n, v] : s.labels) {
      if (n == "le") buckets[v] = s.values[0];
    }
  }
  EXPECT_EQ(buckets, (std::map<std::string, double>{{"1", 0}, {"5", 3}, {"+Inf", 3}}));
}

TEST(WavefrontTest, ExpandedModeLabelsComponents) {
  ParserHarness h(WavefrontParserConfig(kTaggedModeGraphiteExpanded));
  h.Run("a.b 1 source=x");
  ASSERT_EQ(h.sink.samples.size(), 1u);
  // The name label keeps the dotted name unsanitized, and its parts are numbered from t0.
  EXPECT_EQ(h.sink.samples[0].labels,
            (LabelList{{"__name__", "stat"}, {"name", "a.b"}, {"source", "x"}, {"t0", "a"}, {"t1", "b"}}));
}

TEST(WavefrontTest, BadLineEndsItsPayload) {
  ParserHarness h(WavefrontParserConfig(""));
  h.Run("a 1 source=x\nb 2 source=x\nc 3\nd 4 source=x\ne 5 source=x");
  // a and b are delivered, c has no tags and fails, and d and e are not parsed. The sample counter
  // reads 3 because the failing line is counted too.
  EXPECT_EQ(h.sink.samples.size(), 2u);
  EXPECT_EQ(h.Counter("sample"), 3);
  EXPECT_EQ(h.ErrorCount("other"), 1);
  // The next payload starts afresh.
  h.Run("d 4 source=x");
  EXPECT_EQ(h.sink.samples.size(), 3u);
}

TEST(WavefrontTest, TimestampUnitsFollowTheirSize) {
  // 1700000000123 read as seconds lies far beyond ten years after now, so it is taken as
  // milliseconds; the micro- and nanosecond values lose their digits below a millisecond. A
  // negative number is before now at the first try, so -5 is seconds.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1700000000", 1700000000000},
      {"1700000000123", 1700000000123},
      {"1700000000123456", 1700000000123},
      {"1700000000123456789", 1700000000123},
      {"-5", -5000},
      {"0", 0},
  };
  for (const auto& [text, ms] : cases) {
    auto got = ParseWavefrontTimestamp(text, Now());
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, ms) << text;
  }
  auto far = ParseWavefrontTimestamp("9000000000000000000", Now());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Message(), "unable to determine timestamp unit [9000000000000000000]");
  // As seconds this is well before now, but 1000 times it does not fit int64_t, so it is refused
  // rather than wrapped.
  EXPECT_FALSE(ParseWavefrontTimestamp("-9000000000000000000", Now()));
  EXPECT_FALSE(ParseWavefrontTimestamp("1.5", Now()));
}

TEST(WavefrontTest, FormatsBucketBounds) {
  // 1e-7 has to come out in plain digits and whole bounds without a trailing ".0": the texts
  // become "le" values, where "1" and "1.0" would be different series.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.002, "0.002"},    {1, "1"},
      {1.5, "1.5"},        {3600, "3600"},
      {1e-7, "0.0000001"}, {std::numeric_limits<double>::infinity(), "+Inf"}};
  for (const auto& [bound, text] : cases) EXPECT_EQ(FormatBucketBound(bound), text);
  auto defaults = DefaultWavefrontHistogramBuckets();
  ASSERT_EQ(defaults.size(), 57u);
  EXPECT_EQ(defaults.front(), 0.002);
  EXPECT_EQ(defaults[15], 1.5);
  EXPECT_EQ(defaults.back(), 3600);
  EXPECT_TRUE(std::is_sorted(defaults.begin(), defaults.end()));
}

}  // namespace
}  // namespace quorv::lines

/*
 * Checks which sample, if any, the parser hands to its sink for a given text, and which counters
 * move. The dialect tests hold tables of lines with their expected results, and a shared loop runs
 * each line through a harness of its own. The later tests drive a harness directly, where several
 * lines or payloads, constant labels, drop rules, prefixes or pod lookups act together. Expected
 * labels are listed in byte order of their names, as the samples carry them.
 */
#include "lines/line_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/metrics/testing/fake_scope.h"
#include "lines/testing/parser_harness.h"

namespace quorv::lines {
namespace {

using LabelList = std::vector<std::pair<std::string, std::string>>;

using testing::ParserHarness;
using Harness = ParserHarness;
// The receipt time that each emitted sample must carry, and the time the augmenter must be given.
constexpr int64_t kNowMs = testing::kHarnessNowMs;

// The defaults stand for a line without a timestamp or a sample rate, so most table rows leave
// both out.
struct Want {
  LabelList labels;
  std::vector<double> values;
  MXType mx_type;
  int64_t timestamp_ms = 0;
  int64_t sample_count = 1;
};

// With both `want` and `error_type` empty, the line yields no sample and counts no error type
// either.
struct Case {
  std::string line;
  std::optional<Want> want;  // nothing: the line is skipped
  std::string error_type;    // the error type the line counts; empty: none
};

void RunCases(const ParserConfig& cfg, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new harness per case starts the counters and the sink from zero, so the exact counts below
    // belong to this line alone.
    Harness h(cfg);
    h.Run(c.line);
    SCOPED_TRACE(ParserTypeString(cfg.type));
    SCOPED_TRACE(c.line);
    // The whole map is compared, so an error counted under a second type fails the case as well.
    std::map<std::string, int64_t> want_errors;
    if (!c.error_type.empty()) want_errors[c.error_type] = 1;
    EXPECT_EQ(h.Errors(), want_errors);
    // The counter moves for skipped lines too: "abc" yields no sample and still counts 1.
    EXPECT_EQ(h.Counter("sample"), 1);
    if (!c.want) {
      EXPECT_TRUE(h.sink.samples.empty());
      continue;
    }
    // A fatal assertion leaves this function, which protects the index below but also ends the
    // rest of the table.
    ASSERT_EQ(h.sink.samples.size(), 1u);
    const auto& got = h.sink.samples[0];
    EXPECT_EQ(got.labels, c.want->labels);
    EXPECT_EQ(got.values, c.want->values);
    EXPECT_EQ(got.mx_type, c.want->mx_type);
    EXPECT_EQ(got.metric_type, SampleMetricType::kUnknown);
    EXPECT_EQ(got.timestamp_ms, c.want->timestamp_ms);
    EXPECT_EQ(got.sample_count, c.want->sample_count);
    EXPECT_EQ(got.receipt_time_ms, kNowMs);
  }
}

// StatsD and carbon names are cut at the dots into numbered labels: "a.b" becomes `__g0__`="a" and
// `__g1__`="b".
const LabelList kAB = {{"__g0__", "a"}, {"__g1__", "b"}};
const LabelList kA = {{"__g0__", "a"}};

// The sample count derives from 1/rate: 0.1 gives 10, 0.3 gives 3, and 0x1p-60 gives 2^60, which
// still fits an int64. Rates of 2, 0 and inf end at 1, while NaN and 1e-300, whose inverse of
// 1e300 overflows, lose the line. A gauge ignores its rate, so "@bogus" is harmless there and an
// error on a counter. Values may be hexadecimal, as -0x1p-2 is -0.25, but must be finite and read
// to the end.
TEST(LineParserTest, StatsDLines) {
  RunCases(StatsDParserConfig(false), {
                                          {"a.b:1|c", Want{kAB, {1}, MXType::kCounter}, ""},
                                          {"a:2.5|g", Want{kA, {2.5}, MXType::kGauge}, ""},
                                          {"a:1|ms", Want{kA, {1}, MXType::kTimer}, ""},
                                          {"a:1|h", Want{kA, {1}, MXType::kTimer}, ""},
                                          {"a:1|d", Want{kA, {1}, MXType::kTimer}, ""},
                                          {"a:1|count", Want{kA, {1}, MXType::kCounter}, ""},
                                          {"a:1|gauge", Want{kA, {1}, MXType::kGauge}, ""},
                                          {"a:-0x1p-2|c", Want{kA, {-0.25}, MXType::kCounter}, ""},
                                          {"a:1|c\r", Want{kA, {1}, MXType::kCounter}, ""},
                                          {":1|c", Want{{}, {1}, MXType::kCounter}, ""},
                                          {"a:1|c|@0.1", Want{kA, {1}, MXType::kCounter, 0, 10}, ""},
                                          {"a:1|ms|@0.3", Want{kA, {1}, MXType::kTimer, 0, 3}, ""},
                                          {"a:1|c|@0.75", Want{kA, {1}, MXType::kCounter, 0, 1}, ""},
                                          {"a:1|c|@2", Want{kA, {1}, MXType::kCounter, 0, 1}, ""},
                                          {"a:1|c|@0", Want{kA, {1}, MXType::kCounter, 0, 1}, ""},
                                          {"a:1|c|@nan", std::nullopt, "parse_sample_rate"},
                                          {"a:1|ms|@1e-300", std::nullopt, "parse_sample_rate"},
                                          {"a:1|c|@0x1p-60", Want{kA, {1}, MXType::kCounter, 0, int64_t{1} << 60}, ""},
                                          {"a:1|c|@inf", Want{kA, {1}, MXType::kCounter, 0, 1}, ""},
                                          {"a:1|g|@bogus", Want{kA, {1}, MXType::kGauge}, ""},
                                          // The first part that is not a rate ends the scan.
                                          {"a:1|c|#k:v|@0.5", Want{kA, {1}, MXType::kCounter}, ""},
                                          {"a:1|c|@0.5|#k:v", Want{kA, {1}, MXType::kCounter, 0, 2}, ""},
                                          {"a:1|c|", Want{kA, {1}, MXType::kCounter}, ""},
                                          {"a:1|c|@bogus", std::nullopt, "parse_sample_rate"},
                                          {"a:1|msec", std::nullopt, "invalid_metric_type"},
                                          {"a:1|x", std::nullopt, "invalid_metric_type"},
                                          {"a:1|", std::nullopt, "invalid_metric_type"},
                                          {"a:1|s", std::nullopt, "contains_dogstatsd_set_type"},
                                          {"a:|c", std::nullopt, "parse_value"},
                                          {"a:1x|c", std::nullopt, "parse_value"},
                                          {"a:1e999|c", std::nullopt, "parse_value"},
                                          {"a:1", std::nullopt, ""},
                                          {"abc", std::nullopt, ""},
                                      });
}

// One line may pack several values. An empty value is accepted at the end, so "1:2:" gives two
// values and "a:" gives none, but "a::1" fails. Timestamps lose their fraction before they become
// milliseconds: T1700000000.9 gives 1700000000000 and T0.5 gives 0. Of two timestamps, or two tags
// with the same key, the later wins, whereas a second rate is an invalid part. A timer with a
// timestamp and a negative timestamp are both skipped without counting an error type.
TEST(LineParserTest, DogStatsDLines) {
  const LabelList name_a = {{"__name__", "a"}};
  RunCases(DogStatsDParserConfig(),
           {
               {"a:1:2:3|d", Want{name_a, {1, 2, 3}, MXType::kTimer}, ""},
               {"a:1:2:|c", Want{name_a, {1, 2}, MXType::kCounter}, ""},
               {"a:|g", Want{name_a, {}, MXType::kGauge}, ""},
               {"a:1|c|T1700000000.9", Want{name_a, {1}, MXType::kCounter, 1700000000000}, ""},
               {"a:1|g|T1|T2", Want{name_a, {1}, MXType::kGauge, 2000}, ""},
               {"a:1|c|T0.5", Want{name_a, {1}, MXType::kCounter, 0}, ""},
               {"a:1|c|@0.5|#k:v,x:y:z,",
                Want{{{"__name__", "a"}, {"k", "v"}, {"x", "y:z"}}, {1}, MXType::kCounter, 0, 2}, ""},
               {"a:1|c|#k:v,k:w", Want{{{"__name__", "a"}, {"k", "w"}}, {1}, MXType::kCounter}, ""},
               {"a:1|c|#novalue", Want{name_a, {1}, MXType::kCounter}, ""},
               {"a:1|c|card:low|e:x|#k:v", Want{{{"__name__", "a"}, {"k", "v"}}, {1}, MXType::kCounter}, ""},
               // Without a resolver no container identifier is found; the sample stays.
               {"a:1|c|c:abc", Want{name_a, {1}, MXType::kCounter}, ""},
               {"a::1|c", std::nullopt, "parse_value"},
               {"a:1|c|@0.5|@0.5", std::nullopt, "invalid_part"},
               {"a:1|c|x", std::nullopt, "invalid_part"},
               {"a:1|d|T1700000000", std::nullopt, ""},
               {"a:1|c|T-5", std::nullopt, ""},
               {"a:1|c|Tsoon", std::nullopt, "parse_timestamp"},
               {"a:1|c|Tinf", std::nullopt, "parse_timestamp"},
               {"a:1|s", std::nullopt, "contains_dogstatsd_set_type"},
               {"_e{5,4}:title|text", std::nullopt, "sample_unsupported_type"},
               {"_sc|x:1|c", std::nullopt, "sample_unsupported_type"},
               // A service check without any ":" has no name end and fails before the check.
               {"_sc|name|0", std::nullopt, ""},
           });
}

// The name ends at the last colon before the type, so "a:1:2|c" is the metric "a:1" with value 2.
// Dots in the name turn into underscores here instead of cutting it into labels. The "#k:v" part
// adds no label.
TEST(LineParserTest, TaggedStatsDLines) {
  RunCases(TaggedStatsDParserConfig(), {
                                           {"a:b:1|c", Want{{{"__name__", "a:b"}}, {1}, MXType::kCounter}, ""},
                                           {"a:1:2|c", Want{{{"__name__", "a:1"}}, {2}, MXType::kCounter}, ""},
                                           {"a.b:1|c|#k:v", Want{{{"__name__", "a_b"}}, {1}, MXType::kCounter}, ""},
                                           {"a:1|c|@0.25", Want{{{"__name__", "a"}}, {1}, MXType::kCounter, 0, 4}, ""},
                                           {"a:1|s", std::nullopt, "contains_dogstatsd_set_type"},
                                           {"1:1|c", std::nullopt, "parse_labels"},
                                           {"a1|c", std::nullopt, ""},
                                           {"a:1", std::nullopt, ""},
                                       });
}

// A line is exactly three fields with single spaces between them, so a double space or a fourth
// field skips it. One trailing carriage return is removed; with two, the line is skipped.
// Fractions of a second are cut toward zero, also below it: -1700000000.9 gives -1700000000000. A
// timestamp that does not fit, such as 1e300, is skipped without an error type, unlike a bad
// value.
TEST(LineParserTest, CarbonLines) {
  RunCases(CarbonParserConfig(false), {
                                          {"a.b 1 1700000000.9", Want{kAB, {1}, MXType::kGauge, 1700000000000}, ""},
                                          {"a -2 -1700000000.9", Want{kA, {-2}, MXType::kGauge, -1700000000000}, ""},
                                          {"a.b 1", std::nullopt, ""},
                                          {"a.b 1 1700000000 extra", std::nullopt, ""},
                                          {"a.b  1 1700000000", std::nullopt, ""},
                                          {"a.b 1 1700000000\r", Want{kAB, {1}, MXType::kGauge, 1700000000000}, ""},
                                          {"a.b 1 1700000000\r\r", std::nullopt, ""},
                                          {"a.b 1 1e300", std::nullopt, ""},
                                          {"a.b x 1700000000", std::nullopt, "parse_value"},
                                          {"a|b 1|c 1700000000", std::nullopt, "parse_value"},
                                      });
}

// Two of the modes lowercase the tag's key and value; the legacy mode keeps "Env:Prod" as sent.
// Its label comes first there because "E" sorts before "_" in byte order, while "e" sorts after
// it.
TEST(LineParserTest, DogStatsDTagsFollowSanitizeMode) {
  const std::vector<std::pair<config::DogStatsDSanitizeMode::Value, LabelList>> cases = {
      {config::DogStatsDSanitizeMode::kPrometheus, {{"__name__", "a"}, {"env", "prod"}}},
      {config::DogStatsDSanitizeMode::kDogStatsD, {{"__name__", "a"}, {"env", "prod"}}},
      {config::DogStatsDSanitizeMode::kLegacy, {{"Env", "Prod"}, {"__name__", "a"}}},
  };
  for (const auto& [mode, want] : cases) {
    ParserConfig cfg = DogStatsDParserConfig();
    cfg.dogstatsd_sanitize_mode.value = mode;
    Harness h(cfg);
    h.Run("a:1|c|#Env:Prod");
    ASSERT_EQ(h.sink.samples.size(), 1u) << int(mode);
    EXPECT_EQ(h.sink.samples[0].labels, want) << int(mode);
  }
}

// The tag and the constant label share the key "k": a single label remains, with the constant's
// value.
TEST(LineParserTest, ConstantLabelsOverrideTags) {
  Harness h(DogStatsDParserConfig(), {{"k", "const"}, {"team", "x"}});
  h.Run("a:1|c|#k:v");
  ASSERT_EQ(h.sink.samples.size(), 1u);
  EXPECT_EQ(h.sink.samples[0].labels, (LabelList{{"__name__", "a"}, {"k", "const"}, {"team", "x"}}));
}

TEST(LineParserTest, CountsPartsAndPayloads) {
  Harness h(DogStatsDParserConfig());
  // Empty lines around the sample do not count as samples, and the extdata counter counts parts,
  // not lines: "card:low" and "e:x" make 2.
  h.Run("\n\na:1|c|card:low|e:x\n\n");
  EXPECT_EQ(h.Counter("sample"), 1);
  EXPECT_EQ(h.Counter("samples_with_extdata"), 2);
  EXPECT_EQ(h.Counter("packet"), 1);
  EXPECT_EQ(h.Counter("packet_batches"), 1);

  // The timer on the second line is skipped because of its timestamp, yet that timestamp is
  // counted, hence 2. All three lines count as samples, which takes the total from 1 to 4.
  h.Run("a:1|c|T5\nb:1|d|T5\nc:1|c|c:abc");
  EXPECT_EQ(h.Counter("samples_with_timestamp"), 2);
  EXPECT_EQ(h.Counter("sample_no_container_id_found"), 1);
  EXPECT_EQ(h.Counter("sample"), 4);

  // A batch of two payloads, one of them not UTF-8: the other is still parsed.
  std::vector<metric::Payload> batch = {{"a:1|c\xff", {}}, {"b:2|c", {}}};
  // The sink still holds the samples of the earlier runs, which would upset the size check below.
  h.sink.samples.clear();
  h.parser->Process(batch);
  EXPECT_EQ(h.ErrorCount("packet_not_utf8"), 1);
  // Packets count payloads, including the rejected one: 1 + 1 + 2 = 4. Batches count calls, hence
  // 3.
  EXPECT_EQ(h.Counter("packet"), 4);
  EXPECT_EQ(h.Counter("packet_batches"), 3);
  ASSERT_EQ(h.sink.samples.size(), 1u);
  EXPECT_EQ(h.sink.samples[0].labels, (LabelList{{"__name__", "b"}}));
}

TEST(LineParserTest, DropRulesAndPrefixes) {
  ParserConfig cfg = StatsDParserConfig(false);
  // The rule looks at the second name part. Without a prefix, "test" of "test.x" would be the
  // first part and would not match.
  std::vector<config::DropRuleConfiguration> rules = {{"__g1__", "test*", false}};
  auto compiled = GenerateDropRules(rules);
  ASSERT_TRUE(compiled);
  auto prefix = GeneratePrefixTypes("stats", cfg.type);
  ASSERT_TRUE(prefix);
  Harness h(cfg, {}, nullptr, [&](LineParserOptions& o) {
    o.drop_rules = std::move(*compiled);
    o.prefix = std::move(*prefix);
  });
  // With the prefix in front, "test.x" is matched as "stats.test.x", whose `__g1__` is "test", and
  // is dropped. "prod.x" passes and shows the shifted numbering in its labels.
  h.Run("test.x:1|c\nprod.x:1|c");
  EXPECT_EQ(h.Counter("sample_dropped"), 1);
  ASSERT_EQ(h.sink.samples.size(), 1u);
  EXPECT_EQ(h.sink.samples[0].labels, (LabelList{{"__g0__", "stats"}, {"__g1__", "prod"}, {"__g2__", "x"}}));
}

// Answers every container with a fixed pod, and records what it was asked.
class FakeAugmenter final : public ContainerAugmenter {
 public:
  // Covers the three outcomes: "unknown" does not resolve, "ci-raw" maps to another identifier,
  // and other text stands for itself. In that last case the result views the caller's text and is
  // valid only as long as it.
  std::optional<std::string_view> ResolveContainerID(std::string_view raw) override {
    if (raw == "unknown") return std::nullopt;
    return raw == "ci-raw" ? std::optional<std::string_view>("c123") : std::optional<std::string_view>(raw);
  }
  const std::vector<labels::Label>* AugmentLabelsForContainer(std::string_view id,
                                                              const std::optional<boost::asio::ip::address>&) override {
    // Recorded before the answer is chosen, so lookups that find nothing show up too. An empty
    // identifier stands for a lookup by address and finds the pod.
    asked.emplace_back(id);
    if (id == "c123" || id.empty()) return &pod;
    return nullptr;
  }
  void MaybeResetCache(int64_t now_ms) override { resets.push_back(now_ms); }

  // Listed out of name order, so the tests also show that pod labels are sorted into the sample.
  std::vector<labels::Label> pod = {{"pod", "p1"}, {"namespace", "ns"}};
  std::vector<std::string> asked;
  std::vector<int64_t> resets;
};

TEST(LineParserTest, ContainerPartsAndPodLabels) {
  // Declared ahead of the harnesses, which hold a plain pointer to it, so that it is destroyed
  // after them.
  FakeAugmenter augmenter;
  ParserConfig cfg = DogStatsDParserConfig();
  cfg.enable_kube_label_augmentation = true;
  Harness h(cfg, {}, &augmenter);
  // The lines take three paths: a container with a pod, a container without one, and an identifier
  // that does not resolve.
  h.Run("a:1|c|c:ci-raw\nb:1|c|c:other\nc:1|c|c:unknown");
  ASSERT_EQ(h.sink.samples.size(), 3u);
  EXPECT_EQ(h.sink.samples[0].labels,
            (LabelList{{"__name__", "a"}, {"container_id", "c123"}, {"namespace", "ns"}, {"pod", "p1"}}));
  // The container has no pod: the address lookup at the end supplies one.
  EXPECT_EQ(h.sink.samples[1].labels,
            (LabelList{{"__name__", "b"}, {"container_id", "other"}, {"namespace", "ns"}, {"pod", "p1"}}));
  EXPECT_EQ(h.sink.samples[2].labels, (LabelList{{"__name__", "c"}, {"namespace", "ns"}, {"pod", "p1"}}));
  // The first line needs one lookup. The second asks for "other", finds nothing and falls back to
  // the address; the third goes straight to the address. That makes three successes and one miss.
  EXPECT_EQ(augmenter.asked, (std::vector<std::string>{"c123", "other", "", ""}));
  EXPECT_EQ(h.Counter("pod_meta_attribution_metadata_lookup_success"), 3);
  EXPECT_EQ(h.Counter("pod_meta_attribution_metadata_lookup_not_found"), 1);
  EXPECT_EQ(h.Counter("sample_no_container_id_found"), 1);
  // One reset for the batch, although it held three lines.
  EXPECT_EQ(augmenter.resets, (std::vector<int64_t>{kNowMs}));

  ParserConfig strip = cfg;
  // Stripping removes only the `container_id` label; the container still resolves and its pod
  // labels stay.
  strip.dogstatsd_strip_container_id = true;
  Harness s(strip, {}, &augmenter);
  s.Run("a:1|c|c:ci-raw");
  ASSERT_EQ(s.sink.samples.size(), 1u);
  EXPECT_EQ(s.sink.samples[0].labels, (LabelList{{"__name__", "a"}, {"namespace", "ns"}, {"pod", "p1"}}));
}

}  // namespace
}  // namespace quorv::lines

/*
 * Checks how names, dotted paths and tags turn into labels while drop rules, prefixes, sanitize
 * modes and tagged modes vary. The encoder tests build a Fixture, whose Path and Name helpers
 * clear the buffer, run one parse and read the labels back. Reading goes through Iter, which
 * sorts, so expected lists stand in byte order of the names with repeated names reduced to the
 * last one added. A drop shows as true from the encoder and as nullopt from the helpers.
 */
#include "lines/label_encoder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorv::lines {
namespace {

using LabelList = std::vector<std::pair<std::string, std::string>>;

// One encoder with its configuration and sanitizer, as a worker holds them.
struct Fixture {
  // The encoder keeps references to cfg and to the sanitizer, so its options point at the members
  // here and not at the constructor's argument.
  explicit Fixture(ParserConfig c, std::string_view prefix = {}, std::vector<config::DropRuleConfiguration> rules = {})
      : cfg(std::move(c)), sanitizer(NewSanitizer(cfg)) {
    LabelEncoderOptions o;
    o.config = &cfg;
    o.sanitizer = sanitizer.get();
    auto compiled = GenerateDropRules(rules);
    EXPECT_TRUE(compiled);
    o.drop_rules = std::move(*compiled);
    // Without a prefix the optional stays unset, so path positions start at 0 with the line's own
    // first component.
    if (!prefix.empty()) {
      auto table = GeneratePrefixTypes(prefix, cfg.type);
      EXPECT_TRUE(table) << table.error().Message();
      o.prefix = std::move(*table);
    }
    o.prefix_str = PrefixString(prefix);
    encoder = std::make_unique<LabelEncoder>(std::move(o));
  }

  // Copies the labels into strings, because the visited views point into the encoder's buffer and
  // end with the next Reset.
  LabelList Labels() {
    LabelList out;
    encoder->labels().Iter([&](std::string_view n, std::string_view v) {
      out.emplace_back(n, v);
      return true;
    });
    return out;
  }

  // Path labels of a StatsD or carbon name; nullopt when dropped.
  std::optional<LabelList> Path(std::string_view name, MXType t = MXType::kCounter) {
    // Starting from an empty buffer lets one fixture serve several calls without labels of an
    // earlier name showing up.
    encoder->Reset();
    auto r = encoder->ParsePathsAsLabels(name, name.size(), t);
    EXPECT_TRUE(r);
    if (*r) return std::nullopt;
    return Labels();
  }

  std::optional<LabelList> Name(std::string_view name) {
    encoder->Reset();
    auto r = encoder->ParseMetricName(name);
    EXPECT_TRUE(r) << r.error().Message();
    // An error and a drop both come back as nullopt; the expectation above is what tells them
    // apart.
    if (!r || *r) return std::nullopt;
    return Labels();
  }

  // Declaration order matters: the sanitizer is made from cfg, and destruction runs backwards, so
  // the encoder goes before the two objects it refers to.
  ParserConfig cfg;
  std::unique_ptr<sanitize::Sanitizer> sanitizer;
  std::unique_ptr<LabelEncoder> encoder;
};

TEST(LabelEncoderTest, PathsBecomePositionalLabels) {
  Fixture statsd(StatsDParserConfig(false));
  // An empty component adds no label but still uses up its position, so "b" lands on 2 and not on
  // 1.
  EXPECT_EQ(statsd.Path("a..b"), (LabelList{{"__g0__", "a"}, {"__g2__", "b"}}));
  EXPECT_EQ(statsd.Path(""), LabelList{});
  EXPECT_EQ(statsd.Path("a.b."), (LabelList{{"__g0__", "a"}, {"__g1__", "b"}}));

  Fixture prefixed(StatsDParserConfig(false), "stats");
  // The prefix takes position 0 and the path goes on from 1; with an empty path the prefix label
  // stands alone.
  EXPECT_EQ(prefixed.Path("web01.requests"),
            (LabelList{{"__g0__", "stats"}, {"__g1__", "web01"}, {"__g2__", "requests"}}));
  EXPECT_EQ(prefixed.Path(""), (LabelList{{"__g0__", "stats"}}));

  // Past the prepared names the positions are formatted on the way.
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += (i ? ".c" : "c") + std::to_string(i);
  auto labels = statsd.Path(deep);
  ASSERT_TRUE(labels);
  // Looked up by name because byte order is not numeric order: "__g10__" sorts before "__g2__".
  std::map<std::string, std::string> by_name(labels->begin(), labels->end());
  EXPECT_EQ(by_name["__g127__"], "c127");
  EXPECT_EQ(by_name["__g129__"], "c129");

  Fixture normalized(CarbonParserConfig(true));
  EXPECT_EQ(normalized.Path("my app.x"), (LabelList{{"__g0__", "my_app"}, {"__g1__", "x"}}));
}

TEST(LabelEncoderTest, StatsDPrefixNamesTheType) {
  // Blanks inside the braces are accepted, and the rendered type then fills one position like any
  // other prefix part.
  Fixture f(StatsDParserConfig(false), "stats.{{ .MetricType }}");
  EXPECT_EQ(f.Path("x", MXType::kCounter), (LabelList{{"__g0__", "stats"}, {"__g1__", "counter"}, {"__g2__", "x"}}));
  EXPECT_EQ(f.Path("x", MXType::kTimer), (LabelList{{"__g0__", "stats"}, {"__g1__", "timer"}, {"__g2__", "x"}}));
  // Only StatsD renders the template: elsewhere its text fails the part check.
  auto carbon = GeneratePrefixTypes("stats.{{.MetricType}}", ParserType::kCarbon);
  // The dot inside the braces splits the text too: the parts are "stats", "{{" and "MetricType}}",
  // and the first one that fails is reported.
  ASSERT_FALSE(carbon);
  EXPECT_EQ(carbon.error().Message(),
            "graphite prefix not alphanumeric dot separated: prefix=stats.{{.MetricType}}, "
            "mismatch={{, should_match_pattern=^[a-zA-Z-_][a-zA-Z0-9-_]*$");
  // A template with another action keeps its text, which then fails.
  EXPECT_FALSE(GeneratePrefixTypes("stats.{{.Other}}", ParserType::kStatsD));
}

TEST(LabelEncoderTest, ValidatesPrefixParts) {
  EXPECT_TRUE(GeneratePrefixTypes("my-app._ok", ParserType::kStatsD));
  // Each pair holds a prefix and the part that must be reported; a leading, doubled or trailing
  // dot yields an empty part.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"1app", "1app"}, {"a..b", ""}, {"a.", ""}, {"a b", "a b"}, {".a", ""}};
  for (const auto& [prefix, part] : bad) {
    auto r = GeneratePrefixTypes(prefix, ParserType::kDogStatsD);
    ASSERT_FALSE(r) << prefix;
    // The comma after the part pins its end, so an empty part has to appear as exactly
    // "mismatch=,".
    EXPECT_NE(r.error().Message().find("prefix=" + prefix + ", mismatch=" + part + ","), std::string::npos)
        << r.error().Message();
  }
  // The dot is added when it is missing and not doubled when present; an empty prefix stays empty,
  // so that names do not begin with a dot.
  EXPECT_EQ(PrefixString("app"), "app.");
  EXPECT_EQ(PrefixString("app."), "app.");
  EXPECT_EQ(PrefixString(""), "");
}

TEST(LabelEncoderTest, DropRules) {
  struct Case {
    config::DropRuleConfiguration rule;
    std::string path;
    bool dropped;
  };
  const std::vector<Case> cases = {
      {{"__g0__", "test*", false}, "test.x", true},
      {{"__g0__", "test*", false}, "prod.x", false},
      {{"__g0__", "test*", true}, "test.x", false},
      {{"__g0__", "test*", true}, "prod.x", true},
      // A rule on a label that the sample lacks never drops it, inverted or not.
      {{"__g5__", "*", false}, "a.b", false},
      {{"__g5__", "x", true}, "a.b", false},
      // An empty pattern inverted: every sample that has the label at all.
      {{"__g1__", "", true}, "a.b", true},
      {{"__g1__", "", true}, "a", false},
      // Values are normalised before they are tested.
      {{"__g0__", "my_app", false}, "my app.x", true},
      {{"__g0__", "my app", false}, "my app.x", false},
  };
  for (const auto& c : cases) {
    // Rules are fixed at construction, so each case needs its own encoder. The space cases at the
    // end of the table rely on the true passed here.
    Fixture f(StatsDParserConfig(true), "", {c.rule});
    EXPECT_EQ(!f.Path(c.path).has_value(), c.dropped)
        << c.rule.label << " " << c.rule.value << " invert " << c.rule.invert << " path " << c.path;
  }
  // Prefix labels are never tested.
  Fixture f(StatsDParserConfig(false), "stats", {{"__g0__", "stats", false}});
  // The rule would match "stats" at position 0, yet the sample is kept and "x" follows at position
  // 1.
  EXPECT_TRUE(f.Path("x"));

  // The first pattern compiles and the second, an unclosed bracket, does not, so no rules come
  // back at all.
  std::vector<config::DropRuleConfiguration> bad = {{"__g0__", "ok", false}, {"__g1__", "[", false}};
  auto compiled = GenerateDropRules(bad);
  ASSERT_FALSE(compiled);
  EXPECT_TRUE(errors::Is(compiled.error(), ErrInvalidFilterPattern()));
}

TEST(LabelEncoderTest, LaterLabelsOverrideEarlierOnes) {
  Fixture f(DogStatsDParserConfig());
  f.encoder->Reset();
  EXPECT_FALSE(f.encoder->EncodeLabel("env", "a"));
  EXPECT_FALSE(f.encoder->EncodeLabel("zone", "z"));
  EXPECT_FALSE(f.encoder->EncodeLabel("env", "b"));
  const std::vector<std::pair<std::string, std::string>> constants = {{"env", "const"}, {"ab", "1"}};
  EXPECT_FALSE(f.encoder->AddLabels(constants));
  EXPECT_FALSE(f.encoder->EncodeLabel("", "ignored"));
  EXPECT_FALSE(f.encoder->EncodeLabel("empty", ""));
  // Of the seven additions, the empty name and the empty value store nothing, and the three "env"
  // entries shrink to the last, which leaves three labels.
  EXPECT_EQ(f.Labels(), (LabelList{{"ab", "1"}, {"env", "const"}, {"zone", "z"}}));
  const labels::Labels& prom = f.encoder->labels().AsPromLabels();
  ASSERT_EQ(prom.Len(), 3u);
  EXPECT_EQ(prom[1], (labels::Label{"env", "const"}));
  // A name sorts before the longer names that begin with it.
  f.encoder->Reset();
  // Added in the wrong order on purpose, so the sort has to put "a" ahead of "ab".
  EXPECT_FALSE(f.encoder->EncodeLabel("ab", "2"));
  EXPECT_FALSE(f.encoder->EncodeLabel("a", "1"));
  EXPECT_EQ(f.Labels(), (LabelList{{"a", "1"}, {"ab", "2"}}));
}

TEST(LabelEncoderTest, MetricNamesBySanitizeMode) {
  // The same joined name, "app.req.count", goes through each mode; what changes is the character
  // that takes the place of the dots.
  const std::vector<std::pair<config::DogStatsDSanitizeMode::Value, std::string>> cases = {
      {config::DogStatsDSanitizeMode::kPrometheus, "app_req_count"},
      {config::DogStatsDSanitizeMode::kDogStatsD, "app.req.count"},
      {config::DogStatsDSanitizeMode::kLegacy, "app:req:count"},
  };
  for (const auto& [mode, want] : cases) {
    ParserConfig cfg = DogStatsDParserConfig();
    cfg.dogstatsd_sanitize_mode.value = mode;
    Fixture f(cfg, "app");
    EXPECT_EQ(f.Name("req.count"), (LabelList{{"__name__", want}})) << int(mode);
  }
}

TEST(LabelEncoderTest, TaggedStatsDTakesLabelsFromNameComponents) {
  ParserConfig cfg = TaggedStatsDParserConfig();
  cfg.prefixed_key_value_pairs =
      std::make_shared<PrefixedKeyValuePairsConfig>(PrefixedKeyValuePairsConfig{"_t_", "none"});
  Fixture f(cfg);
  // A component that starts with "_t_" leaves the name and becomes a label split at "="; without
  // "=" the value is the placeholder "none".
  EXPECT_EQ(f.Name("_t_env=prod.app.requests"), (LabelList{{"__name__", "app_requests"}, {"env", "prod"}}));
  EXPECT_EQ(f.Name("app._t_env"), (LabelList{{"__name__", "app"}, {"env", "none"}}));
  EXPECT_EQ(f.Name("app._t_env=prod.requests._t_zone"),
            (LabelList{{"__name__", "app_requests"}, {"env", "prod"}, {"zone", "none"}}));

  Fixture prefixed(cfg, "pre");
  // The configured prefix ends up in front of what remains of the name, even when the line starts
  // with a label component.
  EXPECT_EQ(prefixed.Name("_t_a=b.x"), (LabelList{{"__name__", "pre_x"}, {"a", "b"}}));

  // The copy shares its pair settings with cfg through the pointer, so a new object is assigned
  // and cfg keeps its placeholder.
  ParserConfig no_placeholder = cfg;
  no_placeholder.prefixed_key_value_pairs =
      std::make_shared<PrefixedKeyValuePairsConfig>(PrefixedKeyValuePairsConfig{"_t_", ""});
  Fixture empty(no_placeholder);
  // With an empty placeholder the label has no value and is not added, but its component is still
  // taken out of the name.
  EXPECT_EQ(empty.Name("app._t_zone"), (LabelList{{"__name__", "app"}}));

  // A name without any letter is refused by the sanitizer.
  f.encoder->Reset();
  // Called directly because the Name helper expects success.
  auto r = f.encoder->ParseMetricName("123");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "metric name not valid after sanitization");
}

TEST(LabelEncoderTest, TaggedModes) {
  Fixture expanded(WavefrontParserConfig(kTaggedModeGraphiteExpanded));
  expanded.encoder->Reset();
  ASSERT_TRUE(expanded.encoder->EncodeNameWithStatsDTaggedMode("a.b..c.", "_sum"));
  // The suffix joins the whole name in "name" but gets no position of its own: the empty
  // components at 2 and 4 add nothing, so "t2" and "t4" are absent.
  EXPECT_EQ(expanded.Labels(),
            (LabelList{{"__name__", "stat"}, {"name", "a.b..c._sum"}, {"t0", "a"}, {"t1", "b"}, {"t3", "c"}}));

  Fixture other(WavefrontParserConfig("plain"));
  other.encoder->Reset();
  ASSERT_TRUE(other.encoder->EncodeNameWithStatsDTaggedMode("a.b", ""));
  // A mode that is neither regular nor expanded keeps the "name" label and leaves out the
  // positional ones.
  EXPECT_EQ(other.Labels(), (LabelList{{"__name__", "stat"}, {"name", "a.b"}}));

  Fixture regular(WavefrontParserConfig(""));
  regular.encoder->Reset();
  ASSERT_TRUE(regular.encoder->EncodeNameWithStatsDTaggedMode("\xe2\x88\x86requests.total", "_count"));
  // The three leading bytes do not reach the result, the dot becomes an underscore and the suffix
  // is appended to the same name.
  EXPECT_EQ(regular.Labels(), (LabelList{{"__name__", "requests_total_count"}}));
}

TEST(LabelEncoderTest, NamesMetricTypes) {
  EXPECT_EQ(MetricTypeToString(3).first, "distribution");
  auto [text, err] = MetricTypeToString(7);
  // A type outside 0 to 3 still gives usable text next to the error.
  EXPECT_EQ(text, "unknown");
  EXPECT_EQ(err.Message(), "unknown statsD metric type: 7");
}

}  // namespace
}  // namespace quorv::lines

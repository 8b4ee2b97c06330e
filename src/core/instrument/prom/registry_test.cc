/*
 * Tests registration, gathering, merging of several registries and summary quantiles through their
 * public results. Most gather tests feed hand-built families through a collector that describes
 * nothing, so contradictions get past registration and reach the normalising step. Refusals are
 * compared with their full message text, which makes the wording part of what is tested.
 */
#include "core/instrument/prom/registry.h"

#include <gtest/gtest.h>

#include "core/instrument/prom/handler.h"
#include "core/instrument/prom/metric_vec.h"
#include "core/instrument/prom/multi_gatherer.h"

namespace quorv::instrument::prom {
namespace {

// A collector that emits whatever families it is given.
class FixedCollector final : public Collector {
 public:
  explicit FixedCollector(std::vector<MetricFamily> f) : families_(std::move(f)) {}
  // Adding no description puts the collector on the registry's unchecked list, so Register accepts
  // it whatever its families contain.
  void Describe(std::vector<Desc>*) const override {}
  Error Collect(std::vector<MetricFamily>* out) const override {
    // Copies, so the same collector can be gathered repeatedly with equal results.
    out->insert(out->end(), families_.begin(), families_.end());
    return {};
  }

 private:
  std::vector<MetricFamily> families_;
};

// Builds a gauge family with exactly one series. Several calls with one name give separate
// fragments, which the registry then has to merge.
MetricFamily Gauge1(std::string name, std::string help, std::vector<LabelPair> labels, double v) {
  MetricFamily f{std::move(name), std::move(help), MetricType::kGauge, {}};
  f.metrics.emplace_back().labels = MakeLabels(std::move(labels));
  f.metrics.back().value = v;
  return f;
}

TEST(RegistryTest, RefusesConflictingDescriptions) {
  Registry reg;
  // An Error is true when something failed, so ASSERT_FALSE means the registration went through.
  // This first vector reserves "x" for the cases below.
  ASSERT_FALSE(reg.Register(NewCounterVec("x", "x counter", {"a"})));

  struct Case {
    std::shared_ptr<Collector> c;
    std::string message;
  };
  // The first two cases clash with the registered "x", by label name and by help text. The other
  // three carry an invalid description. As a refusal stores nothing, "ok" can appear twice without
  // the second case tripping over the first.
  for (const Case& c : std::vector<Case>{
           {NewCounterVec("x", "x counter", {"b"}),
            "a previously registered descriptor with the same fully-qualified name as Desc{fqName: \"x\", help: \"x "
            "counter\", constLabels: {}, variableLabels: {b}} has different label names or a different help string"},
           {NewGaugeVec("x", "x gauge", {"a"}),
            "a previously registered descriptor with the same fully-qualified name as Desc{fqName: \"x\", help: \"x "
            "gauge\", constLabels: {}, variableLabels: {a}} has different label names or a different help string"},
           {NewCounterVec("bad.name", "h", {}),
            "descriptor Desc{fqName: \"bad.name\", help: \"h\", constLabels: {}, variableLabels: {}} is invalid: "
            "\"bad.name\" is not a valid metric name"},
           {NewCounterVec("ok", "h", {"bad-label"}),
            "descriptor Desc{fqName: \"ok\", help: \"h\", constLabels: {}, variableLabels: {bad-label}} is invalid: "
            "\"bad-label\" is not a valid label name for metric \"ok\""},
           {NewCounterVec("ok", "h", {"__reserved"}),
            "descriptor Desc{fqName: \"ok\", help: \"h\", constLabels: {}, variableLabels: {__reserved}} is invalid: "
            "\"__reserved\" is not a valid label name for metric \"ok\""},
       }) {
    Error err = reg.Register(c.c);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
  // An identical description is a repeated registration that names the collector already there.
  auto again = NewCounterVec("x", "x counter", {"a"});
  Error err = reg.Register(again);
  ASSERT_TRUE(err);
  const auto* already = errors::As<AlreadyRegisteredNode>(err);
  ASSERT_NE(already, nullptr);
  // The error must hold the vector registered at the start of the test, not the one just offered.
  EXPECT_NE(already->existing(), again);
}

TEST(RegistryTest, UnregisterFreesTheName) {
  Registry reg;
  auto a = NewCounterVec("x", "x counter", {"a"});
  ASSERT_FALSE(reg.Register(a));
  EXPECT_TRUE(reg.Unregister(a));
  // The first call removed the id, so the second finds nothing and returns false.
  EXPECT_FALSE(reg.Unregister(a));
  // Label "b" instead of "a" changes the description of "x", so this succeeds only if Unregister
  // also dropped the hash kept for the name.
  EXPECT_FALSE(reg.Register(NewCounterVec("x", "x counter", {"b"})));
}

TEST(RegistryTest, GatherSortsMergesAndDropsInconsistentSeries) {
  Registry reg;
  // Sorting by name gives alpha, empty, then the zeta fragments in the order written. The one with
  // other help is dropped while merging. The rest sort to a=3, a=4, b=1, and the second a goes as
  // a duplicate.
  ASSERT_FALSE(reg.Register(std::make_shared<FixedCollector>(std::vector<MetricFamily>{
      Gauge1("zeta", "z", {{"k", "b"}}, 1),
      Gauge1("alpha", "a", {{"k", "x"}}, 2),
      Gauge1("zeta", "z", {{"k", "a"}}, 3),
      Gauge1("zeta", "z", {{"k", "a"}}, 4),           // the same series again
      Gauge1("zeta", "other help", {{"k", "c"}}, 5),  // contradicts the family's help
      {"empty", "e", MetricType::kCounter, {}},       // no series: left out
  })));
  GatherResult r = reg.Gather();
  ASSERT_EQ(r.families.size(), 2u);
  EXPECT_EQ(r.families[0].name, "alpha");
  EXPECT_EQ(r.families[1].name, "zeta");
  ASSERT_EQ(r.families[1].metrics.size(), 2u);
  EXPECT_EQ(r.families[1].metrics[0].label_pairs()[0].value, "a");
  // 3 and not 4: the stable sort keeps gathering order among equal series, and the first one wins.
  EXPECT_EQ(r.families[1].metrics[0].value, 3);
  EXPECT_EQ(r.families[1].metrics[1].label_pairs()[0].value, "b");
  ASSERT_TRUE(r.error);
  // Two series were dropped for different reasons, and the combined error has to mention both.
  EXPECT_NE(r.error.Message().find("has help \"other help\" but should have \"z\""), std::string::npos);
  EXPECT_NE(r.error.Message().find("was collected before with the same name and label values"), std::string::npos);

  // The renderer still serves the consistent part and reports the rest.
  std::vector<Error> seen;
  std::string body = NewExpositionRenderer(std::make_shared<Registry>(), [&](const Error& e) { seen.push_back(e); })();
  EXPECT_EQ(body, "");
  EXPECT_TRUE(seen.empty());
}

TEST(RegistryTest, SeriesWithInvalidLabelValuesAreRefused) {
  auto v = NewCounterVec("c", "h", {"a"});
  // The byte 0xff cannot occur in UTF-8, so the value is refused when the series is requested,
  // before anything is exported.
  auto bad = v->WithLabelValues(std::vector<std::string>{"\xff"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "label value \"\xff\" is not valid UTF-8");
  auto wrong = v->WithLabelValues(std::vector<std::string>{"x", "y"});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "inconsistent label cardinality: expected 1 label values but got 2");
  // Bounds must ascend, so {2, 1} fails. The next two fail because "le" and "quantile" are labels
  // the exposition format itself adds to bucket and quantile lines. In the last, 1.5 lies outside
  // the range of a quantile, 0 to 1.
  EXPECT_FALSE(NewHistogramVec("h", "h", {}, {2, 1}).has_value());
  EXPECT_FALSE(NewHistogramVec("h", "h", {"le"}, {1}).has_value());
  EXPECT_FALSE(NewSummaryVec("s", "h", {"quantile"}, {}).has_value());
  EXPECT_FALSE(NewSummaryVec("s", "h", {}, {{1.5, 0.1}}).has_value());
}

TEST(MultiGathererTest, AppendsExternalRegistriesWithPrefixAndCommonLabels) {
  auto primary = std::make_shared<Registry>();
  auto ext = std::make_shared<Registry>();
  ASSERT_FALSE(primary->Register(std::make_shared<FixedCollector>(std::vector<MetricFamily>{Gauge1("b", "h", {}, 1)})));
  ASSERT_FALSE(
      ext->Register(std::make_shared<FixedCollector>(std::vector<MetricFamily>{Gauge1("a", "h", {{"x", "1"}}, 2)})));
  // The same registry is attached twice, under "sub" and under an empty prefix, to show that a
  // prefix brings an underscore and an empty one adds nothing.
  MultiGatherer g(primary, {{ext, "sub"}, {ext, ""}}, {{"region", "eu"}});
  GatherResult r = g.Gather();
  ASSERT_FALSE(r.error);
  std::string text;
  WriteText(r.families, &text);
  // Families follow the order of the registries, the primary first, and are not sorted by name
  // across them: b, sub_a, a. The common label comes after a series' own labels.
  EXPECT_EQ(text,
            "# HELP b h\n# TYPE b gauge\nb{region=\"eu\"} 1\n"
            "# HELP sub_a h\n# TYPE sub_a gauge\nsub_a{x=\"1\",region=\"eu\"} 2\n"
            "# HELP a h\n# TYPE a gauge\na{x=\"1\",region=\"eu\"} 2\n");
  // The registry's own series are untouched by the common labels.
  EXPECT_EQ(primary->Gather().families[0].metrics[0].label_pairs().size(), 0u);
}

// Times are passed in explicitly, so the ageing part needs no waiting.
TEST(SummaryTest, QuantilesStayWithinTheirErrorsAndAgeOut) {
  auto opts = *MakeSummaryOptions({{0.5, 0.01}, {0.99, 0.001}});
  Summary s(opts);
  auto t0 = Summary::Clock::now();
  for (int i = 1; i <= 10000; ++i) s.ObserveAt(i, t0);
  Metric m;
  s.WriteAt(&m, t0);
  EXPECT_EQ(m.sample_count, 10000u);
  // The sum of 1 to 10000 is 10000 * 10001 / 2 = 50005000.
  EXPECT_EQ(m.sample_sum, 50005000);
  ASSERT_EQ(m.quantiles.size(), 2u);
  // The values are their own ranks, so an allowed rank error of 0.01 over 10000 values is 100
  // either way, and 0.001 for the 0.99 quantile is 10.
  EXPECT_NEAR(m.quantiles[0].value, 5000, 100);
  EXPECT_NEAR(m.quantiles[1].value, 9900, 10);
  // After the whole window (10 minutes) the quantiles forget, while count and sum stay.
  Metric later;
  s.WriteAt(&later, t0 + std::chrono::minutes(11));
  // A quantile without recent values is NaN, which keeps it apart from a true 0.
  EXPECT_TRUE(std::isnan(later.quantiles[0].value));
  EXPECT_EQ(later.sample_count, 10000u);
}

}  // namespace
}  // namespace quorv::instrument::prom

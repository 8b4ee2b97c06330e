#include "scrape/payload_state.h"

#include <gtest/gtest.h>

#include "scrape/loop.h"

namespace quorv::scrape {
namespace {

TEST(MetricMetasTest, TypesHelpAndParents) {
  metricMetas m;
  m.setHelp("foo", "first");  // before its type line: same id
  const uint32_t foo = m.addOrUpdate("foo", "histogram", 0);
  m.addOrUpdate("foo_bucket", "histogram", foo);
  m.addOrUpdate("foo_created", "gauge", 0);
  m.setHelp("foo", "second");
  m.setHelp("foo", "");
  m.setUnit("foo", "seconds");
  auto md = m.getMetadataByID(m.idOf("foo_bucket"));
  EXPECT_EQ(md.Type, "histogram");
  EXPECT_EQ(md.Help, "first");
  EXPECT_EQ(md.Unit, "seconds");
  md = m.getMetadataByID(m.idOf("foo_created"));
  EXPECT_EQ(md.Type, "gauge");
  EXPECT_EQ(md.Help, "");
  md = m.getMetadataByID(m.idOf("nothing"));
  EXPECT_EQ(md.Type, "unknown");

  struct Case {
    std::string decl_type, name, want;
  };
  for (const Case& c : {Case{"summary", "bar_count", "summary"}, Case{"gauge", "bar_count", "unknown"},
                        Case{"", "bar_count", "unknown"}, Case{"histogram", "bar_gcount", "unknown"},
                        Case{"counter", "bar_total", "counter"}, Case{"counter", "bar_created", "counter"},
                        Case{"info", "bar_info", "info"}}) {
    metricMetas mm;
    if (!c.decl_type.empty()) mm.addOrUpdate("bar", c.decl_type, 0);
    EXPECT_EQ(mm.metricType(c.name), c.want) << c.decl_type << " " << c.name;
  }
  // A help-only name: type unknown with that help.
  metricMetas h;
  h.setHelp("x", "only help");
  EXPECT_EQ(h.getMetadataByID(h.idOf("x")).Type, "unknown");
  EXPECT_EQ(h.getMetadataByID(h.idOf("x")).Help, "only help");
  // A new scrape forgets the declarations.
  m.Reset();
  EXPECT_EQ(m.idOf("foo"), 0u);
  EXPECT_EQ(m.metricType("foo_bucket"), "unknown");
}

TEST(PayloadStateTest, SeriesMemoryAcrossGenerations) {
  for (bool staleness : {false, true}) {
    payloadState ps(staleness);
    auto ls = labels::Labels::FromStrings("__name__", "a");
    for (int round = 0; round < 300; ++round) {
      auto cleanup = ps.prepareForNextRun();
      EXPECT_FALSE(ps.alreadyProcessedSeries(ls.Hash()));
      ps.recordSeries(ls, ls.Hash(), false, {.Type = "gauge"});
      EXPECT_TRUE(ps.alreadyProcessedSeries(ls.Hash()));
      cleanup();
    }
    auto cleanup = ps.prepareForNextRun();
    int visited = 0;
    ps.forEachStaleSeries(false, [&](const seriesEntry& e) {
      ++visited;
      EXPECT_EQ(e.typ, metricType::kGauge);
    });
    EXPECT_EQ(visited, staleness ? 1 : 0);
    cleanup();
    EXPECT_EQ(ps.seriesCount(), 0u);
  }
}

labels::Labels ToLabels(const EncodedLabels& enc) {
  labels::Labels ls;
  enc.ToLabels(ls);
  return ls.DeepCopy();
}

// Cached labels read back as stored, through chunk and block boundaries, long texts, and the rebuild that a sweep
// does, which keeps only the series of the last scrape.
TEST(PayloadStateTest, CachedLabelsSurviveGrowthAndSweeps) {
  payloadState ps(false);
  ps.setCacheValidity(nullptr, nullptr);
  auto series = [](int i) {
    return labels::Labels::FromStrings("__name__", "m" + std::to_string(i % 7), "__tmp", "t", "big",
                                       std::string(i % 50 == 0 ? 70000 : 130, 'x'), "id", std::to_string(i), "job",
                                       "j");
  };
  auto cleanup = ps.prepareForNextRun();
  for (int i = 0; i < 20000; ++i) {
    const auto ls = series(i);
    cachedSeries& c = ps.storeCached(static_cast<uint64_t>(i));
    c.text_size = 1;
    ps.storeCachedLabels(c, ls);
    EXPECT_FALSE(c.plain);
  }
  cleanup();
  for (int round = 0; round < 2; ++round) {
    auto next = ps.prepareForNextRun();
    // Only every tenth series is seen again: the sweep drops the others and rebuilds the store.
    for (int i = 0; i < 20000; i += 10) ASSERT_NE(ps.findCached(static_cast<uint64_t>(i), 1), nullptr);
    const size_t before = ps.cachePairBytes();
    ps.sweepCache();
    EXPECT_EQ(ps.cacheSize(), 2000u);
    if (round == 0) EXPECT_LT(ps.cachePairBytes(), before / 2);
    next();
  }
  for (int i = 0; i < 20000; i += 10) {
    const cachedSeries* c = ps.findCached(static_cast<uint64_t>(i), 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ToLabels(ps.cachedLabels(*c)), series(i)) << i;
    EXPECT_EQ(ps.cachedLabels(*c).Get("id"), std::to_string(i));
  }
  EXPECT_EQ(ps.findCached(5, 1), nullptr);

  // Short public labels are plain.
  cachedSeries& c = ps.storeCached(1u << 40);
  ps.storeCachedLabels(c, labels::Labels::FromStrings("__name__", "up", "job", "j"));
  EXPECT_TRUE(c.plain);
  EXPECT_EQ(ToLabels(ps.cachedLabels(c)), labels::Labels::FromStrings("__name__", "up", "job", "j"));
}

TEST(PayloadStateTest, NamesAndTypes) {
  EXPECT_EQ(ToPromType(metricType::kStateset), "stateset");
  EXPECT_EQ(ToPromType(static_cast<metricType>(8)), "unknown");
  EXPECT_EQ(MetricTypeFromText("Counter"), metricType::kUnknown);
  EXPECT_EQ(histogramRootName("a_bucket"), "a");
  EXPECT_EQ(histogramRootName("_bucket"), "");
  EXPECT_EQ(histogramRootName("a_count"), "a");
  EXPECT_EQ(histogramRootName("a_sum"), "a");
  EXPECT_EQ(histogramRootName("a_total"), "a_total");
  EXPECT_EQ(Intern("x").data(), Intern(std::string("x")).data());
}

}  // namespace
}  // namespace quorv::scrape

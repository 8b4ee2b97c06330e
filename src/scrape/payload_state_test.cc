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

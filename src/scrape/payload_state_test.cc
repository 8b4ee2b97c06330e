#include "scrape/payload_state.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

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
    if (round == 0) {
      EXPECT_LT(ps.cachePairBytes(), before / 2);
    }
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
  cachedSeries& c = ps.storeCached(uint64_t{1} << 40);
  ps.storeCachedLabels(c, labels::Labels::FromStrings("__name__", "up", "job", "j"));
  EXPECT_TRUE(c.plain);
  EXPECT_EQ(ToLabels(ps.cachedLabels(c)), labels::Labels::FromStrings("__name__", "up", "job", "j"));
}

// A small target's store is copied once to its exact size after its first scrape; what it stores later still grows
// it, and every series reads back as stored.
TEST(PayloadStateTest, SmallStoreIsFittedOnceAndKeepsGrowing) {
  payloadState ps(false);
  ps.setCacheValidity(nullptr, nullptr);
  auto series = [](int i) {
    return labels::Labels::FromStrings("__name__", "metric_" + std::to_string(i % 9), "instance", "host-1:9100", "pod",
                                       "pod-" + std::to_string(i % 4), "le", std::to_string(i));
  };
  auto add = [&](int from, int to) {
    auto cleanup = ps.prepareForNextRun();
    for (int i = 0; i < to; ++i) {
      if (i < from) {
        ASSERT_NE(ps.findCached(static_cast<uint64_t>(i), 1), nullptr);
        continue;
      }
      cachedSeries& c = ps.storeCached(static_cast<uint64_t>(i));
      c.text_size = 1;
      ps.storeCachedLabels(c, series(i));
    }
    ps.sweepCache();
    cleanup();
  };
  auto check = [&](int to) {
    for (int i = 0; i < to; ++i) {
      const cachedSeries* c = ps.findCached(static_cast<uint64_t>(i), 1);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(ToLabels(ps.cachedLabels(*c)), series(i)) << i;
    }
  };
  // What a store that grows without the copy holds for the same series.
  labelPairStore grown;
  for (int i = 0; i < 50; ++i) grown.AddSeries(series(i));
  ASSERT_GT(8 * grown.SlackBytes(), grown.AllocatedBytes());

  add(0, 50);
  EXPECT_LT(ps.cachePairBytes(), grown.AllocatedBytes());
  EXPECT_LT(4 * ps.cachePairBytes(), 5 * (grown.AllocatedBytes() - grown.SlackBytes()));
  check(50);
  add(50, 400);
  check(400);
  add(400, 400);
  check(400);
}

// Within a scrape only the first series with given final labels is appended, whether the series have cache entries
// of their own, share labels with other entries or have no entry, in any order, across sweeps and entries
// stored again under the same text hash.
TEST(PayloadStateTest, DuplicatesAcrossCachedAndUncachedSeries) {
  for (bool staleness : {false, true}) {
    SCOPED_TRACE(staleness);
    payloadState ps(staleness);
    ps.setCacheValidity(nullptr, nullptr);
    struct Offer {
      uint64_t text;  // 0: no cache entry
      uint32_t size;  // text size: another size under one text hash stores a new entry there
      uint64_t hash;  // of the final labels
    };
    const Offer offers[] = {{1, 1, 11}, {2, 1, 11}, {3, 1, 22}, {0, 0, 11}, {0, 0, 22},
                            {4, 1, 11}, {4, 2, 33}, {5, 1, 33}, {6, 1, 44}};
    auto offer = [&](const Offer& o) {
      const auto ls = labels::Labels::FromStrings("__name__", "m", "h", std::to_string(o.hash));
      if (o.text == 0) {
        if (ps.alreadyProcessedSeries(o.hash)) return false;
        ps.recordSeries(ls, o.hash, false, {.Type = "gauge"});
        return true;
      }
      cachedSeries* c = ps.findCached(o.text, o.size);
      if (c == nullptr) {
        c = &ps.storeCached(o.text);
        *c = cachedSeries{.hash = o.hash, .text_size = o.size, .lastSeen = ps.cacheStamp()};
        ps.storeCachedLabels(*c, ls);
        ps.noteCachedLabels(o.text, *c);
      }
      if (ps.alreadyProcessedCached(*c)) return false;
      if (!ps.recordCached(*c)) ps.recordSeries(ls, o.hash, false, {.Type = "gauge"});
      return true;
    };
    std::mt19937 rng(3);
    int swept = 0;
    for (int scrape = 0; scrape < 400; ++scrape) {
      auto cleanup = ps.prepareForNextRun();
      std::set<uint64_t> seen;
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        const Offer& o = offers[rng() % std::size(offers)];
        const bool first = seen.insert(o.hash).second;
        ASSERT_EQ(offer(o), first) << "scrape " << scrape << " text " << o.text << " hash " << o.hash;
      }
      // Unused fillers make the next sweeps drop what this scrape did not offer, owners of shared labels too.
      if (scrape % 50 == 0) {
        for (uint64_t k = 0; k < 1100; ++k) {
          cachedSeries& f = ps.storeCached(1000 + k + static_cast<uint64_t>(scrape) * 2000);
          f = cachedSeries{.text_size = 1, .lastSeen = ps.cacheStamp(), .dropped = true};
        }
      }
      const size_t before = ps.cacheSize();
      ps.sweepCache();
      swept += ps.cacheSize() < before;
      cleanup();
    }
    EXPECT_GE(swept, 7);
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

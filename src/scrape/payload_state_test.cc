#include "scrape/payload_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <utility>

#include "scrape/loop.h"

namespace quorv::scrape {
namespace {

TEST(MetricMetasTest, TypesHelpAndParents) {
  MetricMetas m;
  m.SetHelp("foo", "first");  // before its type line: same id
  const uint32_t foo = m.AddOrUpdate("foo", MetricType::kHistogram, 0);
  m.AddOrUpdate("foo_bucket", MetricType::kHistogram, foo);
  m.AddOrUpdate("foo_created", MetricType::kGauge, 0);
  m.SetHelp("foo", "second");
  m.SetHelp("foo", "");
  m.SetUnit("foo", "seconds");
  auto md = m.GetMetadataByID(m.IdOf("foo_bucket"));
  EXPECT_EQ(md.Type, MetricType::kHistogram);
  EXPECT_EQ(md.Help, "first");
  EXPECT_EQ(md.Unit, "seconds");
  md = m.GetMetadataByID(m.IdOf("foo_created"));
  EXPECT_EQ(md.Type, MetricType::kGauge);
  EXPECT_EQ(md.Help, "");
  md = m.GetMetadataByID(m.IdOf("nothing"));
  EXPECT_EQ(md.Type, MetricType::kUnknown);

  struct Case {
    std::string decl_type, name, want;
  };
  for (const Case& c : {Case{"summary", "bar_count", "summary"}, Case{"gauge", "bar_count", "unknown"},
                        Case{"", "bar_count", "unknown"}, Case{"histogram", "bar_gcount", "unknown"},
                        Case{"counter", "bar_total", "counter"}, Case{"counter", "bar_created", "counter"},
                        Case{"info", "bar_info", "info"}}) {
    MetricMetas mm;
    if (!c.decl_type.empty()) mm.AddOrUpdate("bar", model::MetricTypeFromText(c.decl_type), 0);
    EXPECT_EQ(model::MetricTypeText(mm.MetricTypeOf(c.name)), c.want) << c.decl_type << " " << c.name;
  }
  // A help-only name: type unknown with that help.
  MetricMetas h;
  h.SetHelp("x", "only help");
  EXPECT_EQ(h.GetMetadataByID(h.IdOf("x")).Type, MetricType::kUnknown);
  EXPECT_EQ(h.GetMetadataByID(h.IdOf("x")).Help, "only help");
  // A new scrape forgets the declarations.
  m.Reset();
  EXPECT_EQ(m.IdOf("foo"), 0u);
  EXPECT_EQ(m.MetricTypeOf("foo_bucket"), MetricType::kUnknown);
}

// The texts a name had in the last scrape are reused only while they stay the same: a changed help or unit, from a
// buffer the body reused, is what the next scrape gives.
TEST(MetricMetasTest, HelpAndUnitFollowTheirTextFromScrapeToScrape) {
  MetricMetas m;
  std::string help = "Requests served.";
  std::string unit = "seconds";
  for (int scrape = 0; scrape < 4; ++scrape) {
    m.Reset();
    if (scrape == 2) {
      help[0] = 'Q';
      unit = "bytes";
    }
    m.SetHelp("foo", help);
    m.SetUnit("foo", unit);
    const auto md = m.GetMetadataByID(m.IdOf("foo"));
    EXPECT_EQ(md.Help, help) << scrape;
    EXPECT_EQ(md.Unit, unit) << scrape;
    // Interned: the metadata outlives the body it came from.
    EXPECT_NE(md.Help.data(), help.data());
  }
}

TEST(PayloadStateTest, SeriesMemoryAcrossGenerations) {
  for (bool staleness : {false, true}) {
    PayloadState ps(staleness);
    auto ls = labels::Labels::FromStrings("__name__", "a");
    for (int round = 0; round < 300; ++round) {
      auto cleanup = ps.PrepareForNextRun();
      EXPECT_FALSE(ps.AlreadyProcessedSeries(ls.Hash()));
      ps.RecordSeries(ls, ls.Hash(), false, {.Type = MetricType::kGauge});
      EXPECT_TRUE(ps.AlreadyProcessedSeries(ls.Hash()));
      cleanup();
    }
    auto cleanup = ps.PrepareForNextRun();
    int visited = 0;
    ps.ForEachStaleSeries(false, [&](const SeriesEntry& e) {
      ++visited;
      EXPECT_EQ(e.typ, MetricType::kGauge);
    });
    EXPECT_EQ(visited, staleness ? 1 : 0);
    cleanup();
    EXPECT_EQ(ps.SeriesCount(), 0u);
  }
}

labels::Labels ToLabels(const EncodedLabels& enc) {
  labels::Labels ls;
  enc.ToLabels(ls);
  return ls.DeepCopy();
}

// Cached labels read back as stored, through chunk and block boundaries, long texts, and the rebuild that a sweep
// does, which keeps only the series of the last scrape (the lookups after it still know where the runs of the
// larger store were, and must not read through those places).
TEST(PayloadStateTest, CachedLabelsSurviveGrowthAndSweeps) {
  PayloadState ps(false);
  ps.SetCacheValidity(1, nullptr);
  auto series = [](int i) {
    return labels::Labels::FromStrings("__name__", "m" + std::to_string(i % 7), "__tmp", "t", "big",
                                       std::string(i % 50 == 0 ? 70000 : 130, 'x'), "id", std::to_string(i), "job",
                                       "j");
  };
  auto cleanup = ps.PrepareForNextRun();
  for (int i = 0; i < 20000; ++i) {
    const auto ls = series(i);
    CachedSeries& c = ps.StoreCached(static_cast<uint64_t>(i));
    ps.StoreCachedLabels(c, ls);
    EXPECT_FALSE(c.plain);
  }
  cleanup();
  for (int round = 0; round < 2; ++round) {
    auto next = ps.PrepareForNextRun();
    // Only every tenth series is seen again: the sweep drops the others and rebuilds the store.
    for (int i = 0; i < 20000; i += 10) ASSERT_NE(ps.FindCached(static_cast<uint64_t>(i)), nullptr);
    const size_t before = ps.CachePairBytes();
    ps.SweepCache();
    EXPECT_EQ(ps.CacheSize(), 2000u);
    if (round == 0) {
      EXPECT_LT(ps.CachePairBytes(), before / 2);
    }
    next();
  }
  for (int i = 0; i < 20000; i += 10) {
    const CachedSeries* c = ps.FindCached(static_cast<uint64_t>(i));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ToLabels(ps.CachedLabels(*c)), series(i)) << i;
    EXPECT_EQ(ps.CachedLabels(*c).Get("id"), std::to_string(i));
    // The messages as the series writers copy them, lengths of one, two and three bytes among them.
    std::string want, got;
    for (const auto& l : series(i)) model::AppendLabelMessage(want, l.name, l.value);
    ps.CachedLabels(*c).ForEachMessage([&](std::string_view m) { got.append(m); });
    EXPECT_EQ(got, want) << i;
  }
  EXPECT_EQ(ps.FindCached(5), nullptr);

  // Short public labels are plain.
  CachedSeries& c = ps.StoreCached(uint64_t{1} << 40);
  ps.StoreCachedLabels(c, labels::Labels::FromStrings("__name__", "up", "job", "j"));
  EXPECT_TRUE(c.plain);
  EXPECT_EQ(ToLabels(ps.CachedLabels(c)), labels::Labels::FromStrings("__name__", "up", "job", "j"));
}

// A small target's store is copied once to its exact size after its first scrape; what it stores later still grows
// it, and every series reads back as stored.
TEST(PayloadStateTest, SmallStoreIsFittedOnceAndKeepsGrowing) {
  PayloadState ps(false);
  ps.SetCacheValidity(1, nullptr);
  auto series = [](int i) {
    return labels::Labels::FromStrings("__name__", "metric_" + std::to_string(i % 9), "instance", "host-1:9100", "pod",
                                       "pod-" + std::to_string(i % 4), "le", std::to_string(i));
  };
  auto add = [&](int from, int to) {
    auto cleanup = ps.PrepareForNextRun();
    for (int i = 0; i < to; ++i) {
      if (i < from) {
        ASSERT_NE(ps.FindCached(static_cast<uint64_t>(i)), nullptr);
        continue;
      }
      CachedSeries& c = ps.StoreCached(static_cast<uint64_t>(i));
      ps.StoreCachedLabels(c, series(i));
    }
    ps.SweepCache();
    cleanup();
  };
  auto check = [&](int to) {
    for (int i = 0; i < to; ++i) {
      const CachedSeries* c = ps.FindCached(static_cast<uint64_t>(i));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(ToLabels(ps.CachedLabels(*c)), series(i)) << i;
    }
  };
  // What a store that grows without the copy holds for the same series.
  LabelPairStore grown;
  for (int i = 0; i < 50; ++i) grown.AddSeries(series(i));
  ASSERT_GT(8 * grown.SlackBytes(), grown.AllocatedBytes());

  add(0, 50);
  EXPECT_LT(ps.CachePairBytes(), grown.AllocatedBytes());
  EXPECT_LT(4 * ps.CachePairBytes(), 5 * (grown.AllocatedBytes() - grown.SlackBytes()));
  check(50);
  add(50, 400);
  check(400);
  add(400, 400);
  check(400);
}

// A store without its index finds its pairs again when a series is added: shared pairs are not stored twice, and
// every run still reads back its own labels.
TEST(PayloadStateTest, StoreWithoutIndexReusesItsPairs) {
  LabelPairStore store;
  const auto a = labels::Labels::FromStrings("__name__", "a", "job", "j", "pod", "p1");
  const auto b = labels::Labels::FromStrings("__name__", "b", "job", "j", "pod", "p2");
  const uint32_t at_a = store.AddSeries(a);
  store.DropIndex();
  const size_t pairs = store.Used().pairs;
  const uint32_t at_b = store.AddSeries(b);
  EXPECT_EQ(store.Used().pairs, pairs + 2);  // only b's name and pod are new
  const uint32_t at_a2 = store.AddSeries(a);
  EXPECT_EQ(store.Used().pairs, pairs + 2);
  EXPECT_EQ(ToLabels(store.Series(at_a, 3, true)), a);
  EXPECT_EQ(ToLabels(store.Series(at_b, 3, true)), b);
  EXPECT_EQ(ToLabels(store.Series(at_a2, 3, true)), a);
}

// Pair ids take 16 bits until a store has more pairs than they can tell apart: the runs stored until then are
// rewritten in place, and every series reads back as stored, in the store and in a copy made from its runs.
TEST(PayloadStateTest, StorePastSixteenBitPairIdsKeepsItsSeries) {
  auto series = [](int i) {
    return labels::Labels::FromStrings("__name__", "m" + std::to_string(i % 3), "id", std::to_string(i), "job", "j");
  };
  constexpr int kSeries = 70000;  // with the names and the job, more than 65,536 pairs
  LabelPairStore store;
  std::vector<uint32_t> at;
  for (int i = 0; i < kSeries; ++i) at.push_back(store.AddSeries(series(i)));
  ASSERT_GT(store.Used().pairs, size_t{1} << 16);
  LabelPairStore copy;
  std::vector<uint32_t> copy_at;
  for (int i = 0; i < kSeries; ++i) copy_at.push_back(copy.AddSeries(store.Series(at[i], 3, true)));
  EXPECT_EQ(copy.Used().pairs, store.Used().pairs);
  for (int i = 0; i < kSeries; ++i) {
    ASSERT_EQ(ToLabels(store.Series(at[i], 3, true)), series(i)) << i;
    ASSERT_EQ(ToLabels(copy.Series(copy_at[i], 3, true)), series(i)) << i;
  }
}

// Within a scrape only the first series with given final labels is appended, whether the series have cache entries
// of their own, share labels with other entries or have no entry, in any order, across sweeps and entries
// stored again under the same text hash.
TEST(PayloadStateTest, DuplicatesAcrossCachedAndUncachedSeries) {
  for (bool staleness : {false, true}) {
    SCOPED_TRACE(staleness);
    PayloadState ps(staleness);
    ps.SetCacheValidity(1, nullptr);
    struct Offer {
      uint64_t text;  // 0: no cache entry
      uint32_t size;  // text size: another size under one text hash has an entry of its own
      uint64_t hash;  // of the final labels
    };
    const Offer offers[] = {{1, 1, 11}, {2, 1, 11}, {3, 1, 22}, {0, 0, 11}, {0, 0, 22},
                            {4, 1, 11}, {4, 2, 33}, {5, 1, 33}, {6, 1, 44}};
    auto offer = [&](const Offer& o) {
      const auto ls = labels::Labels::FromStrings("__name__", "m", "h", std::to_string(o.hash));
      if (o.text == 0) {
        if (ps.AlreadyProcessedSeries(o.hash)) return false;
        ps.RecordSeries(ls, o.hash, false, {.Type = MetricType::kGauge});
        return true;
      }
      const uint64_t key = PayloadState::CacheKey(o.text, o.size);
      CachedSeries* c = ps.FindCached(key);
      if (c == nullptr) {
        c = &ps.StoreCached(key);
        *c = CachedSeries{.hash = o.hash, .last_seen = ps.CacheStamp()};
        ps.StoreCachedLabels(*c, ls);
        ps.NoteCachedLabels(key, *c);
      }
      if (ps.AlreadyProcessedCached(*c)) return false;
      if (!ps.RecordCached(*c)) ps.RecordSeries(ls, o.hash, false, {.Type = MetricType::kGauge});
      return true;
    };
    std::mt19937 rng(3);
    int swept = 0;
    for (int scrape = 0; scrape < 400; ++scrape) {
      auto cleanup = ps.PrepareForNextRun();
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
          CachedSeries& f = ps.StoreCached(1000 + k + static_cast<uint64_t>(scrape) * 2000);
          f = CachedSeries{.last_seen = ps.CacheStamp(), .dropped = true};
        }
      }
      const size_t before = ps.CacheSize();
      ps.SweepCache();
      swept += ps.CacheSize() < before;
      cleanup();
    }
    EXPECT_GE(swept, 7);
  }
}

// Which cached entry owns a label set: the one that has it alone; once two entries have it, both are marked shared
// and their appends go to the presence set. The answers are the same whether the owners were kept since the entries
// were stored or, after scrapes that stored nothing and met no series without an entry, found again.
TEST(PayloadStateTest, OwnersOfLabelSetsAcrossQuietScrapes) {
  for (int quiet : {0, 1, 3}) {
    SCOPED_TRACE(quiet);
    PayloadState ps(false);
    ps.SetCacheValidity(1, nullptr);
    auto labels_of = [](uint64_t hash) {
      return labels::Labels::FromStrings("__name__", "m", "h", std::to_string(hash));
    };
    auto store = [&](uint64_t key, uint64_t hash) -> CachedSeries& {
      CachedSeries& c = ps.StoreCached(key);
      c = CachedSeries{.hash = hash, .last_seen = ps.CacheStamp(), .has_name = true};
      ps.StoreCachedLabels(c, labels_of(hash));
      ps.NoteCachedLabels(key, c);
      return c;
    };
    // Appends the entry unless the scrape has its labels already; true if appended.
    auto append_cached = [&](uint64_t key) {
      CachedSeries* c = ps.FindCached(key);
      EXPECT_NE(c, nullptr);
      if (c == nullptr || ps.AlreadyProcessedCached(*c)) return false;
      return ps.RecordCached(*c);
    };
    auto append_uncached = [&](uint64_t hash) {
      if (ps.AlreadyProcessedSeries(hash)) return false;
      ps.RecordSeries(labels_of(hash), hash, false, {.Type = MetricType::kGauge});
      return true;
    };
    auto shared = [&](uint64_t key) { return ps.FindCached(key)->shared; };
    auto scrape = [&](const std::function<void()>& body) {
      auto cleanup = ps.PrepareForNextRun();
      body();
      ps.SweepCache();
      cleanup();
    };
    auto quiet_scrapes = [&](std::initializer_list<uint64_t> keys) {
      for (int i = 0; i < quiet; ++i) {
        scrape([&] {
          for (uint64_t k : keys) append_cached(k);
        });
      }
    };

    // 1 has labels 11 alone, 2 and 3 share 22, 4 has 33 alone.
    scrape([&] {
      store(1, 11);
      store(2, 22);
      EXPECT_FALSE(shared(2));
      store(3, 22);
      store(4, 33);
      EXPECT_FALSE(shared(1));
      EXPECT_TRUE(shared(2));
      EXPECT_TRUE(shared(3));
      EXPECT_FALSE(shared(4));
    });
    quiet_scrapes({1, 2, 3, 4});
    scrape([&] {
      // The sole owner's append makes a series without an entry a duplicate.
      EXPECT_TRUE(append_cached(1));
      EXPECT_FALSE(append_uncached(11));
      EXPECT_FALSE(shared(1));
      // A series without an entry appended first marks the owner of its labels shared, which makes it a duplicate.
      EXPECT_TRUE(append_uncached(33));
      EXPECT_TRUE(shared(4));
      EXPECT_FALSE(append_cached(4));
      // Of two entries that share labels, the second is a duplicate, and so is a series without an entry.
      EXPECT_TRUE(append_cached(3));
      EXPECT_FALSE(append_cached(2));
      EXPECT_FALSE(append_uncached(22));
    });
    quiet_scrapes({1, 2, 3, 4});
    scrape([&] {
      // A new entry with the labels of an entry appended earlier in the scrape: both are shared, the new one is a
      // duplicate.
      EXPECT_TRUE(append_cached(1));
      EXPECT_TRUE(store(5, 11).shared);
      EXPECT_TRUE(shared(1));
      EXPECT_FALSE(append_cached(5));
      EXPECT_FALSE(append_uncached(11));
      // A new entry with labels of its own owns them alone; the others keep theirs.
      EXPECT_FALSE(store(6, 44).shared);
      EXPECT_TRUE(append_cached(6));
      EXPECT_FALSE(append_uncached(44));
      EXPECT_TRUE(append_cached(2));
      EXPECT_FALSE(append_uncached(22));
    });
    quiet_scrapes({1, 2, 3, 4, 5, 6});
    scrape([&] {
      // Once its owner is stored again with other labels, a label set goes to the next entry stored with it.
      store(6, 55);
      store(7, 44);
      EXPECT_TRUE(append_cached(7));
      EXPECT_FALSE(append_uncached(44));
      EXPECT_TRUE(append_cached(6));
      EXPECT_FALSE(append_uncached(55));
    });
    quiet_scrapes({1, 2, 3, 4, 5, 6, 7});
    scrape([&] {
      EXPECT_TRUE(append_uncached(44));
      EXPECT_FALSE(append_cached(7));
      EXPECT_TRUE(append_cached(6));
      EXPECT_FALSE(append_uncached(55));
    });
  }
}

// An entry keeps a byte of the scrape it was last looked up in: one that comes back after 256 scrapes away, or any
// other count, is not taken for appended in this scrape, before or after it is looked up.
TEST(PayloadStateTest, EntryAwayForManyScrapesIsNotTakenForAppended) {
  PayloadState ps(false);
  ps.SetCacheValidity(1, nullptr);
  const std::set<int> comes_back = {1, 257, 513, 600, 856, 1112, 1113};
  for (int scrape = 1; scrape <= 1200; ++scrape) {
    SCOPED_TRACE(scrape);
    auto cleanup = ps.PrepareForNextRun();
    // A series without an entry and the labels of the one that is away.
    EXPECT_FALSE(ps.AlreadyProcessedSeries(11));
    if (comes_back.contains(scrape)) {
      CachedSeries* c = ps.FindCached(1);
      if (c == nullptr) {
        c = &ps.StoreCached(1);
        *c = CachedSeries{.hash = 11, .last_seen = ps.CacheStamp(), .has_name = true};
        ps.StoreCachedLabels(*c, labels::Labels::FromStrings("__name__", "a"));
        ps.NoteCachedLabels(1, *c);
      }
      EXPECT_FALSE(ps.AlreadyProcessedCached(*c));
      EXPECT_TRUE(ps.RecordCached(*c));
      EXPECT_TRUE(ps.AlreadyProcessedCached(*c));
      EXPECT_TRUE(ps.AlreadyProcessedSeries(11));
    }
    ps.SweepCache();
    cleanup();
  }
  EXPECT_EQ(ps.CacheSize(), 1u);
}

// The cache holds for one generation of the target's labels and one rules object. The rules are kept alive while
// the cache depends on them: a freed object's address could otherwise come back as the next rules'.
TEST(PayloadStateTest, CacheIsValidForOneLabelsGenerationAndOneRulesObject) {
  auto rules = std::make_shared<int>(1);
  auto other_rules = std::make_shared<int>(2);
  struct Case {
    const char* name;
    uint64_t generation;
    std::shared_ptr<const void> rules;
    bool kept;
  };
  const Case cases[] = {
      {"same generation and rules", 7, rules, true},
      {"another generation", 8, rules, false},
      {"other rules", 7, other_rules, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PayloadState ps(false);
    ps.SetCacheValidity(7, rules);
    ps.StoreCached(42) = CachedSeries{.last_seen = ps.CacheStamp(), .dropped = true};
    ps.SetCacheValidity(c.generation, c.rules);
    EXPECT_EQ(ps.FindCached(42) != nullptr, c.kept);
  }

  PayloadState ps(false);
  auto pinned = std::make_shared<int>(3);
  std::weak_ptr<int> watched = pinned;
  ps.SetCacheValidity(7, std::exchange(pinned, nullptr));
  EXPECT_FALSE(watched.expired());
  ps.SetCacheValidity(7, other_rules);
  EXPECT_TRUE(watched.expired());
}

TEST(PayloadStateTest, NamesAndTypes) {
  EXPECT_EQ(HistogramRootName("a_bucket"), "a");
  EXPECT_EQ(HistogramRootName("_bucket"), "");
  EXPECT_EQ(HistogramRootName("a_count"), "a");
  EXPECT_EQ(HistogramRootName("a_sum"), "a");
  EXPECT_EQ(HistogramRootName("a_total"), "a_total");
  EXPECT_EQ(Intern("x").data(), Intern(std::string("x")).data());
}

}  // namespace
}  // namespace quorv::scrape

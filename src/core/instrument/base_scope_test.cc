/*
 * Checks that metrics recorded through the adapter end up in the instrument scope it wraps, first
 * directly and then through an LRU cache. The reporter's totals are read after closer() has run,
 * and a false result from it means that it returned no error.
 */
#include "core/instrument/base_scope.h"

#include <gtest/gtest.h>

#include "base/cache/lru_cache.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::instrument {
namespace {

using testing::CapturingReporter;

TEST(BaseScopeTest, MetricsAreTheInstrumentScopesOwn) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, scope::Duration::zero());
  std::shared_ptr<metrics::Scope> base = NewBaseScope(root);
  // The chain is built twice on purpose: two separate adapters must reach one counter, so 2 and 1
  // add up to 3.
  base->SubScope("a")->Tagged({{"k", "v"}})->Counter("c")->Inc(2);
  base->SubScope("a")->Tagged({{"k", "v"}})->Counter("c")->Inc(1);
  base->Gauge("g")->Update(1.5);
  EXPECT_EQ(root.SubScope("a").Tagged({{"k", "v"}}).Counter("c").Value(), 3);
  EXPECT_EQ(root.Gauge("g").Value(), 1.5);
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterTotal("a.c", {{"k", "v"}}), 3);
  // Comparing the whole list also checks that the gauge was reported exactly once.
  EXPECT_EQ(reporter->GaugeReports("g"), std::vector<double>{1.5});
}

TEST(BaseScopeTest, CacheReportsUnderItsOwnersScope) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] =
      scope::NewRootScope({.prefix = "svc", .tags = {{"env", "prod"}}, .reporter = reporter}, scope::Duration::zero());
  auto lru = cache::NewLRU<std::string>(cache::LRUOptions{.metrics = NewBaseScope(root.SubScope("lookups"))});
  auto loader = [](std::stop_token, std::string_view key) -> Result<std::string> { return std::string(key); };
  // The first "a" is loaded, the second is found and "b" is loaded: one hit, two misses and two
  // entries.
  ASSERT_TRUE(lru->Get("a", loader).has_value());
  ASSERT_TRUE(lru->Get("a", loader).has_value());
  ASSERT_TRUE(lru->Get("b", loader).has_value());
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterTotal("svc.lookups.lru-cache.accesses", {{"env", "prod"}, {"status", "hit"}}), 1);
  EXPECT_EQ(reporter->CounterTotal("svc.lookups.lru-cache.accesses", {{"env", "prod"}, {"status", "miss"}}), 2);
  EXPECT_EQ(reporter->GaugeReports("svc.lookups.lru-cache.entries", {{"env", "prod"}}), std::vector<double>{2});
}

}  // namespace
}  // namespace quorv::instrument

/*
 * Checks the cache from outside, through the identity of the compiled RE2 object and the hit and
 * miss counters of a fake metrics scope. Equal re2() pointers show that two requests shared one
 * compilation. Expiry is driven by an injected clock, so no test waits for real time to pass.
 */
#include "scrape/relabel/regex_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/metrics/testing/fake_scope.h"

namespace quorv::relabel {
namespace {

constexpr const char* kHits = "relabel_regex_cache.lru-cache.accesses{status=hit}";
constexpr const char* kMisses = "relabel_regex_cache.lru-cache.accesses{status=miss}";

TEST(RegexCacheTest, SharesCompiledExpressionsAndForgetsFailures) {
  auto scope = std::make_shared<metrics::testing::FakeScope>();
  RegexCache cache(RegexCacheOptions{.metrics = scope});
  Result<Regexp> a = cache.ParseRegex("node_(cpu|memory)_.*");
  Result<Regexp> b = cache.ParseRegex("node_(cpu|memory)_.*");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->re2(), b->re2());
  EXPECT_TRUE(b->MatchString("node_cpu_seconds_total"));
  EXPECT_EQ(scope->CounterValue(kHits), 1);
  EXPECT_EQ(scope->CounterValue(kMisses), 1);

  // The valid pattern took one miss, so two failing requests bring the total to 1 + 2 = 3; a
  // remembered failure would leave it at 2.
  for (int i = 0; i < 2; ++i) {
    Result<Regexp> bad = cache.ParseRegex("(unclosed");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing closing ): `^(?s:(unclosed)$`");
  }
  EXPECT_EQ(scope->CounterValue(kMisses), 3);  // compiled again each time
}

TEST(RegexCacheTest, EntriesExpireAfterThirtyMinutes) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  RegexCache cache(RegexCacheOptions{.now = [now] { return cache::TimePoint(std::chrono::seconds(now->load())); }});
  const Result<Regexp> first = cache.ParseRegex("a+");
  now->store(29 * 60);
  EXPECT_EQ(cache.ParseRegex("a+")->re2(), first->re2());
  // 1801 seconds is just past the limit, and the read at 29 minutes has not prolonged the entry's
  // life. Since first still holds the old object, the new one cannot reuse its address.
  now->store(30 * 60 + 1);
  const Result<Regexp> later = cache.ParseRegex("a+");
  ASSERT_TRUE(later);
  EXPECT_NE(later->re2(), first->re2());
  EXPECT_TRUE(first->MatchString("aa"));  // the old expression lives on with its holders
}

TEST(RegexCacheTest, ConcurrentCallersGetOneExpressionPerPattern) {
  auto scope = std::make_shared<metrics::testing::FakeScope>();
  auto cache = NewRegexCache(RegexCacheOptions{.metrics = scope});
  constexpr int kThreads = 8, kRounds = 200, kPatterns = 16;
  std::vector<std::vector<const re2::RE2*>> seen(kThreads, std::vector<const re2::RE2*>(kPatterns));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Threads start at different patterns, and 200 rounds over 16 patterns take each thread
        // through every one at least 12 times, filling its row of seen.
        const int p = (round + t) % kPatterns;
        Result<Regexp> r = cache->ParseRegex("job_" + std::to_string(p) + "_(.+)");
        if (!r || !r->MatchString("job_" + std::to_string(p) + "_x")) {
          failures.fetch_add(1);
          continue;
        }
        if (seen[t][p] == nullptr) seen[t][p] = r->re2();
        if (seen[t][p] != r->re2()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int p = 0; p < kPatterns; ++p) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][p], seen[0][p]) << p;
  }
  EXPECT_EQ(scope->CounterValue(kMisses), kPatterns);
  // 8 * 200 = 1600 requests less 16 first compilations leave 1584 hits.
  EXPECT_EQ(scope->CounterValue(kHits), kThreads * kRounds - kPatterns);
}

}  // namespace
}  // namespace quorv::relabel

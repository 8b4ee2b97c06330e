/*
 * Drives root scopes, their sub-scopes and their metrics against an in-memory reporter, then
 * checks what arrived there. Most tests pass a zero interval, so counters and gauges reach the
 * reporter only when the closer runs; those tests call it before they read. Timers and histograms
 * pass straight through and can be read earlier. The closer returns an Error, so
 * EXPECT_FALSE(closer()) means that it closed without one. The sanitiser is tested both through a
 * scope and on its own.
 */
#include "core/instrument/scope/scope.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testutil/eventually.h"
#include "core/instrument/scope/multi_reporter.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::instrument::scope {
namespace {

using testing::CapturingReporter;

// One character set, letters, digits and underscore, serves names, keys and values alike. The
// replacement is itself in the set, so sanitising a clean result again changes nothing.
SanitizeOptions PrometheusLike() {
  ValidCharacters v{AlphanumericRanges(), {U'_'}};
  return SanitizeOptions{v, v, v, U'_'};
}

TEST(ScopeTest, SameNameAndTagsGiveTheSameMetric) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope({.reporter = reporter}, Duration::zero());
  Scope a = root.SubScope("svc").Tagged({{"k", "v"}});
  Scope b = root.SubScope("svc").Tagged({{"k", "v"}});
  EXPECT_TRUE(a.SameScope(b));
  EXPECT_TRUE(a.Counter("c").SameMetric(b.Counter("c")));
  EXPECT_TRUE(a.Gauge("g").SameMetric(b.Gauge("g")));
  EXPECT_TRUE(a.Timer("t").SameMetric(b.Timer("t")));
  // The second lookup passes no buckets and still gets the first histogram, because buckets count
  // only when the name is first seen.
  EXPECT_TRUE(a.Histogram("h", Buckets::Values({1, 2})).SameMetric(b.Histogram("h", {})));
  EXPECT_FALSE(a.Counter("c").SameMetric(root.Counter("c")));
  // The root's c and this k=w counter are metrics of their own. With c, g, t and h of the shared
  // scope that makes the six allocations expected below.
  EXPECT_FALSE(a.Counter("c").SameMetric(a.Tagged({{"k", "w"}}).Counter("c")));
  // One allocation per metric, however often it is looked up.
  EXPECT_EQ(reporter->Allocated().size(), 6u);
  EXPECT_FALSE(closer());
}

TEST(ScopeTest, NamesJoinPrefixesWithTheSeparatorAndCarryMergedTags) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] =
      NewRootScope({.prefix = "app", .tags = {{"env", "prod"}}, .reporter = reporter}, Duration::zero());
  // Prefixes build up in call order while tags merge: app, http, server and requests are joined by
  // dots, route survives the later Tagged call, and env=dev replaces the root's env=prod.
  root.SubScope("http")
      .Tagged({{"route", "/x"}})
      .SubScope("server")
      .Tagged({{"env", "dev"}})
      .Counter("requests")
      .Inc(3);
  root.Counter("plain").Inc();
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterTotal("app.http.server.requests", {{"env", "dev"}, {"route", "/x"}}), 3);
  EXPECT_EQ(reporter->CounterTotal("app.plain", {{"env", "prod"}}), 1);
}

TEST(ScopeTest, SanitiserAppliesToPrefixSeparatorNamesAndTags) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope(
      {.prefix = "my-app", .tags = {{"a.b", "c.d"}}, .reporter = reporter, .sanitize_options = PrometheusLike()},
      Duration::zero());
  // The full name before sanitising would be my-app.sub.scope.build-information. Dots that join
  // the parts become underscores just like the dots and dashes inside them.
  root.SubScope("sub.scope").Gauge("build-information").Update(1);
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->GaugeReports("my_app_sub_scope_build_information", {{"a_b", "c_d"}}), std::vector<double>{1});
}

TEST(ScopeTest, CountersReportGrowthAndGaugesOnlyWhenUpdated) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope({.reporter = reporter}, std::chrono::milliseconds(5));
  Counter c = root.Counter("c");
  Gauge g = root.Gauge("g");
  c.Inc(2);
  g.Update(7);
  // Waiting here makes sure the 2 is reported by itself. Without the wait, both increments could
  // fall into one report of 7 and the list {2, 5} below would not match.
  EXPECT_TRUE(testutil::Eventually([&] { return reporter->CounterTotal("c") == 2; }));
  ASSERT_EQ(reporter->CounterTotal("c"), 2);
  // Quiet intervals report nothing more.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Either a later interval or the closing report picks this up; in both cases it is a single
  // report of the growth, 5, and not of the running total, 7.
  c.Inc(5);
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterReports("c"), (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(reporter->GaugeReports("g"), std::vector<double>{7});
  EXPECT_GE(reporter->Flushes(), 2);
  // After the close nothing is reported any more, and a second close is harmless.
  c.Inc(1);
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterTotal("c"), 7);
}

TEST(ScopeTest, CountsFromManyThreadsAreAllReported) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope({.reporter = reporter}, std::chrono::milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread holds its own handle on the same root and looks up the tagged scope and counter
    // afresh on every pass, so lookups, increments and the 1 ms reports all overlap.
    threads.emplace_back([s = root] {
      for (int i = 0; i < 10000; ++i) s.Tagged({{"t", "x"}}).Counter("n").Inc();
    });
  }
  // Joining first puts every increment before the closing report, so the total must be exactly 4 *
  // 10000 = 40000.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(closer());
  EXPECT_EQ(reporter->CounterTotal("n", {{"t", "x"}}), 40000);
}

TEST(ScopeTest, TimersAndHistogramsRecordAtOnce) {
  auto reporter = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope({.reporter = reporter}, Duration::zero());
  root.Timer("t").Record(std::chrono::milliseconds(3));
  Stopwatch sw = root.Timer("t").Start();
  sw.Stop();
  root.Histogram("h", Buckets::Values({1})).RecordValue(0.5);
  // The capturing reporter stores durations in seconds, so 250 ms shows up as 0.25 beside the
  // plain value 0.5.
  root.Histogram("h", {}).RecordDuration(std::chrono::milliseconds(250));
  auto timers = reporter->TimerValues("t");
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0], std::chrono::milliseconds(3));
  EXPECT_GE(timers[1], Duration::zero());
  EXPECT_EQ(reporter->HistogramValues("h"), (std::vector<double>{0.5, 0.25}));
  EXPECT_FALSE(closer());
}

TEST(ScopeTest, NoopScopeAndDefaultHandlesRecordNothing) {
  Scope noop;
  EXPECT_TRUE(noop.IsNoop());
  noop.SubScope("a").Tagged({{"k", "v"}}).Counter("c").Inc();
  noop.Gauge("g").Update(1);
  noop.Timer("t").Record(std::chrono::seconds(1));
  EXPECT_TRUE(noop.Timer("t").Start().IsNull());
  noop.Histogram("h", {}).RecordValue(1);
  // A default-constructed handle, made without any scope, also accepts calls and stays at 0.
  Counter c;
  c.Inc();
  EXPECT_EQ(c.Value(), 0);
}

TEST(ScopeTest, MultiReporterReportsIntoEveryReporter) {
  auto a = std::make_shared<CapturingReporter>();
  auto b = std::make_shared<CapturingReporter>();
  auto [root, closer] = NewRootScope({.reporter = NewMultiCachedReporter({a, b})}, Duration::zero());
  root.Counter("c").Inc(4);
  root.Gauge("g").Update(2);
  root.Timer("t").Record(std::chrono::seconds(1));
  root.Histogram("h", {}).RecordValue(3);
  EXPECT_FALSE(closer());
  for (const auto& r : {a, b}) {
    EXPECT_EQ(r->CounterTotal("c"), 4);
    EXPECT_EQ(r->GaugeReports("g"), std::vector<double>{2});
    EXPECT_EQ(r->TimerValues("t").size(), 1u);
    EXPECT_EQ(r->HistogramValues("h"), std::vector<double>{3});
    // With a zero interval the only flush is the one made by the closer, hence exactly one in each
    // reporter.
    EXPECT_EQ(r->Flushes(), 1);
  }
}

TEST(SanitizerTest, ReplacesEachBadCodePointOnce) {
  // Without options the sanitiser returns its input unchanged, multi-byte characters included.
  Sanitizer none;
  EXPECT_EQ(none.Name("a.b-c é"), "a.b-c é");
  Sanitizer s(PrometheusLike());
  EXPECT_EQ(s.Name("a.b-c"), "a_b_c");
  EXPECT_EQ(s.Value("é!"), "__");  // two bytes, one code point, then one more
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one:
  // "\xffb" would be read as a single escape.
  EXPECT_EQ(s.Key(std::string("a\xff"
                              "b")),
            "a_b");  // a bad byte is one character
  EXPECT_EQ(s.Name("ok_Name_09"), "ok_Name_09");
  // Only the third set, the one for values, admits everything; names still lose the dot. No
  // replacement is given here, and the last check shows that it defaults to an underscore.
  Sanitizer all(SanitizeOptions{{AlphanumericRanges(), {}}, {AlphanumericRanges(), {}}, {AllCharacterRanges(), {}}});
  EXPECT_EQ(all.Value("a.b é\n"), "a.b é\n");
  EXPECT_EQ(all.Name("a.b"), "a_b");
}

}  // namespace
}  // namespace quorv::instrument::scope

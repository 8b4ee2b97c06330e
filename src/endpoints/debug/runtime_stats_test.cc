/*
 * Checks the statistics in two ways: the exact text for a fixed list with every kind of value, and
 * the live page, whose figures vary and so are only tested for presence and plausibility.
 */
#include "endpoints/debug/runtime_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

TEST(RuntimeStats, EveryKindOfValue) {
  // "/f:hist" has three boundaries for its two counts and is written as a list of buckets;
  // "/g:hist" has only two, so it must come out as invalid, just like the value of no known kind.
  std::vector<RuntimeStat> stats = {
      {"/a:count", uint64_t(7)},
      {"/b:seconds", 0.1},
      {"/c:seconds", INFINITY},
      {"/d:seconds", -INFINITY},
      {"/e:seconds", NAN},
      {"/f:hist", StatHistogram{{1, 2}, {-INFINITY, 0.5, 1}}},
      {"/g:hist", StatHistogram{{1, 2}, {0, 1}}},
      {"/h:odd", BadStatKind{}},
  };
  EXPECT_EQ(RuntimeStatsJSON(stats),
            R"({"runtime_stats":[{"name":"/a:count","value":7},{"name":"/b:seconds","value":0.1},)"
            R"({"name":"/c:seconds","value":"+Inf"},{"name":"/d:seconds","value":"-Inf"},)"
            R"({"name":"/e:seconds","value":"NaN"},)"
            R"({"name":"/f:hist","value":[{"lower":"-Inf","upper":0.5,"count":1},{"lower":0.5,"upper":1,"count":2}]},)"
            R"({"name":"/g:hist","value":null,"invalid":true},{"name":"/h:odd","value":null,"invalid":true}]})");
  // No statistics still give a list, not null.
  EXPECT_EQ(RuntimeStatsJSON({}), R"({"runtime_stats":[]})");
}

TEST(RuntimeStats, PageServesWhatTheProcessOffers) {
  testing::Harness h;
  h.Start();
  http::Response r = h.Get("/debug/collector_runtime_stats");
  ASSERT_EQ(r.status(), 200);
  auto j = nlohmann::json::parse(r.body());
  // Stays false when the entry is missing as well as when it is 0, so both fail the test; a
  // running process has at least one thread.
  bool threads = false;
  for (const auto& s : j["runtime_stats"]) {
    if (s["name"] == "/process/threads:threads") threads = s["value"].get<uint64_t>() >= 1;
  }
  EXPECT_TRUE(threads) << r.body();
}

}  // namespace
}  // namespace quorv::endpoints::debug

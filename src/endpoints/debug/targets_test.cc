/*
 * Checks the JSON that the debug pages give for scrape targets, once through a started server and
 * otherwise by calling the conversions directly. The expected values pin down the order of groups
 * and targets, the absence of zero-valued settings and the masking of secrets. The tests that
 * compare timestamps set the local time zone first, because the formatted text depends on it.
 */
#include "endpoints/debug/targets.h"

#include <gtest/gtest.h>

#include "core/log/testing/log_test_util.h"
#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

using nlohmann::ordered_json;
using testing::FakeViewer;
using testing::Harness;

TEST(Targets, GroupsFollowViewersThenJobNamesAndTargetsInstanceNames) {
  Harness h;
  // Both levels are filled against the alphabet: "b" sits in the first viewer and "x" precedes
  // "w". A sort across viewers would put "a" first, so the expected b, a shows that viewer order
  // wins over job name.
  h.AddViewer().AddJob("b", {"x", "w"});
  h.AddViewer().AddJob("a", {"x", "w"});
  h.Start();
  auto answer = h.GetJSON("/debug/targets");
  auto groups = answer["target_groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["scrape_config"]["JobName"], "b");
  EXPECT_EQ(groups[1]["scrape_config"]["JobName"], "a");
  for (auto& g : groups) {
    ASSERT_EQ(g["targets"].size(), 2u);
    EXPECT_EQ(g["targets"][0]["instance_name"], "w");
    EXPECT_EQ(g["targets"][1]["instance_name"], "x");
  }

  Harness empty;
  empty.Start();
  // Without viewers the key must hold an empty array; a missing key would read as null here and
  // fail.
  EXPECT_EQ(empty.GetJSON("/debug/targets")["target_groups"], ordered_json::array());
}

TEST(Targets, ConversionOfOneTarget) {
  scrape::ScrapeConfig cfg;
  cfg.job_name = "node";
  cfg.scrape_interval = std::chrono::seconds(30);
  cfg.scrape_timeout = std::chrono::seconds(0);
  cfg.honor_labels = true;
  cfg.honor_timestamps = false;
  cfg.params = {{"module", {"http_2xx"}}};
  cfg.http_client_config.basic_auth = scrape::BasicAuth{"u", "", config::Secret("hunter2"), ""};
  auto target = FakeViewer::NewTarget("node", "host-a", "host-a:9100");
  scrape::ScrapeOutcome o;
  o.Protocol = "text";
  o.Health = "up";
  o.Timestamp = log::testing::At(1741356309'500000000);
  // The ten samples split into 3 + 2 + 5. Expecting 3 under "dropped", not 5, shows that
  // duplicates are left out of that count.
  o.Scraped = 10;
  o.RelabelDropped = 3;
  o.DuplicateDropped = 2;
  o.AppendSuccess = 5;
  o.HTTPStatusCode = 200;
  o.Error = errors::New("boom");
  target->ReportOutcomes({o});

  log::testing::ScopedTimeZone utc("UTC");
  auto with = PromTargetToDebug(*target, &cfg).ToJSON();
  EXPECT_EQ(with["address"], "host-a:9100");
  EXPECT_EQ(with["port"], 9100);
  EXPECT_EQ(with["path"], "/metrics");
  EXPECT_EQ(with["scheme"], "http");
  EXPECT_EQ(with["job_name"], "node");
  EXPECT_EQ(with["scrape_interval"], 30'000'000'000LL);
  EXPECT_FALSE(with.contains("scrape_timeout"));
  EXPECT_EQ(with["honor_labels"], true);
  EXPECT_FALSE(with.contains("honor_timestamps"));
  EXPECT_EQ(with["params"]["module"][0], "http_2xx");
  const auto& out = with["scrape_outcomes"][0];
  EXPECT_EQ(out["dropped"], 3);
  EXPECT_EQ(out["ingested"], 5);
  EXPECT_EQ(out["timestamp"], "2025-03-07T14:05:09.5Z");
  EXPECT_EQ(out["error"], "boom");
  EXPECT_FALSE(out.contains("duration"));
  EXPECT_FALSE(out.contains("content_encoding"));

  auto without = PromTargetToDebug(*target, nullptr).ToJSON();
  for (const char* key : {"scrape_interval", "scrape_timeout", "honor_labels", "honor_timestamps", "params"}) {
    EXPECT_FALSE(without.contains(key)) << key;
  }
  // The configuration's secrets never show.
  auto cfg_json = ScrapeConfigJSON(cfg);
  EXPECT_EQ(cfg_json["HTTPClientConfig"]["BasicAuth"]["Password"], "<secret>");
  EXPECT_EQ(cfg_json["HTTPClientConfig"]["BearerToken"], "");
}

// Colons inside the brackets belong to the IPv6 address, so "[::1]" has no port. 99999999999 does
// not fit in 32 bits and must give 0, not a truncated number.
TEST(Targets, PortOfTheURLHost) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"host-a", 0}, {"host-a:9100", 9100}, {"[::1]:8080", 8080}, {"[::1]", 0}, {"h:99999999999", 0}};
  for (const auto& [address, want] : cases) {
    auto t = FakeViewer::NewTarget("j", "i", address);
    EXPECT_EQ(PromTargetToDebug(*t, nullptr).port, want) << address;
  }
}

TEST(Targets, TimestampInTheLocalZone) {
  // In POSIX notation "EST5" lies five hours west of UTC and has no daylight saving rule, so
  // 14:05:09 UTC becomes 09:05:09.
  log::testing::ScopedTimeZone tz("EST5");
  EXPECT_EQ(RFC3339Nano(log::testing::At(1741356309'000000000)), "2025-03-07T09:05:09-05:00");
  EXPECT_EQ(RFC3339Nano(log::testing::At(1741356309'000000123)), "2025-03-07T09:05:09.000000123-05:00");
}

}  // namespace
}  // namespace quorv::endpoints::debug

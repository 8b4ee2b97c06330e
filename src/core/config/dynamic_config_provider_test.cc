/*
 * Checks what the provider reports from its static and dynamic settings, and that replacing the
 * dynamic record is atomic for readers. The first two tests build providers from a Configuration
 * changed between constructions; the last runs a reader thread against a thousand updates.
 */
#include "core/config/dynamic_config_provider.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorv::config {
namespace {

using std::chrono::seconds;

TEST(DynamicConfigProviderTest, FirstRecordAndStaticSwitches) {
  Configuration cfg;
  DynamicConfigProvider p(cfg.scrape, cfg.dynamic, labels::Labels::FromStrings("quorvcollector_id", "x"), "ua");
  EXPECT_EQ(p.MetricsPushTimeout(), seconds(15));
  EXPECT_FALSE(p.DisableSpansCollection());
  EXPECT_TRUE(p.DropDuplicateSeries());
  EXPECT_TRUE(p.DualScrapeProtobufAndText());
  EXPECT_FALSE(p.EnableNativeHistograms());
  EXPECT_FALSE(p.EnableStalenessMarkers());
  EXPECT_EQ(p.UserAgent(), "ua");
  EXPECT_EQ(p.ExtraLabelsForScrapeMetrics().Get("quorvcollector_id"), "x");

  cfg.scrape.native_histograms.enabled = true;
  cfg.scrape.enable_protobuf_exposition = false;
  cfg.scrape.sanitization.drop_duplicate_series = false;
  // A second provider is needed, since p holds its own copy of the scrape section and would not
  // see the changes to cfg.
  DynamicConfigProvider q(cfg.scrape, cfg.dynamic, {}, "ua");
  EXPECT_FALSE(q.EnableNativeHistograms()) << "enableProtobufExposition decides alone when present";
  EXPECT_FALSE(q.DropDuplicateSeries());
}

TEST(DynamicConfigProviderTest, FileSectionAndNonPositiveTimeout) {
  Configuration cfg;
  cfg.dynamic.emplace();
  // Negative, so the constructor swaps in 15 s while keeping the section's other settings, as the
  // span switch shows.
  cfg.dynamic->metrics_push_timeout = seconds(-3);
  cfg.dynamic->disable_span_collection = true;
  DynamicConfigProvider p(cfg.scrape, cfg.dynamic, {}, "ua");
  EXPECT_EQ(p.MetricsPushTimeout(), seconds(15));
  EXPECT_TRUE(p.DisableSpansCollection());

  cfg.dynamic->metrics_push_timeout = seconds(40);
  DynamicConfigProvider q(cfg.scrape, cfg.dynamic, {}, "ua");
  EXPECT_EQ(q.MetricsPushTimeout(), seconds(40));
}

TEST(DynamicConfigProviderTest, UpdatesAreSeenWholeByConcurrentReaders) {
  DynamicConfigProvider p(ScrapeConfiguration{}, std::nullopt, {}, "ua");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // Both fields are read through one pointer; separate getter calls could mix two records.
      auto c = p.Current();
      // Each record is published whole: the timeout and the list always belong together.
      if (c->metrics_push_timeout == seconds(20)) {
        // A failed assertion only returns from this lambda; the loop below still finishes and the
        // join still succeeds.
        ASSERT_EQ(c->datadog_proxy_configuration.include.size(), 1u);
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    DynamicConfiguration c = DefaultDynamicConfiguration();
    // Odd rounds publish 20 s with one entry, even rounds 15 s with none, so 20 s beside an empty
    // list would reveal a torn record.
    if (i % 2) {
      c.metrics_push_timeout = seconds(20);
      c.datadog_proxy_configuration.include = {"a"};
    }
    p.UpdateDynamicConfig(c);
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
}

}  // namespace
}  // namespace quorv::config

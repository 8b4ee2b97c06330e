#pragma once

#include <string>

#include "base/labels/labels.h"
#include "core/config/dynamic_config_provider.h"

// The collector-wide switches that the scrape engine reads at every use: the collector's configuration provider.
namespace quorv::scrape {

using ConfigurationProvider = config::ConfigurationProvider;

// A provider over fixed values, for tests and tools that run the engine without a collector.
struct StaticConfigurationProvider final : ConfigurationProvider {
  bool drop_duplicate_series = true;
  bool dual_scrape_protobuf_and_text = true;
  bool enable_native_histograms = false;
  bool enable_staleness_markers = false;
  labels::Labels extra_labels;
  std::string user_agent = "quorvcollector/UnknownVersion-UnknownRevision";
  config::ScrapeOptionsConfiguration default_scrape_options;
  std::chrono::nanoseconds metrics_push_timeout{std::chrono::seconds(15)};

  config::DatadogProxyConfiguration DatadogProxyConfig() const override { return {}; }
  const config::ScrapeOptionsConfiguration& DefaultScrapeOptions() const override { return default_scrape_options; }
  bool DisableSpansCollection() const override { return false; }
  bool DropDuplicateSeries() const override { return drop_duplicate_series; }
  bool DualScrapeProtobufAndText() const override { return dual_scrape_protobuf_and_text; }
  bool EnableNativeHistograms() const override { return enable_native_histograms; }
  bool EnableStalenessMarkers() const override { return enable_staleness_markers; }
  const labels::Labels& ExtraLabelsForScrapeMetrics() const override { return extra_labels; }
  std::chrono::nanoseconds MetricsPushTimeout() const override { return metrics_push_timeout; }
  const std::string& UserAgent() const override { return user_agent; }
};

}  // namespace quorv::scrape

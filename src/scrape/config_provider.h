#pragma once

#include <string>

#include "base/labels/labels.h"

// The collector-wide switches that the scrape engine reads at every use. Values never change while the process
// runs.
namespace quorv::scrape {

class ConfigurationProvider {
 public:
  virtual ~ConfigurationProvider() = default;
  virtual bool DropDuplicateSeries() const = 0;
  virtual bool DualScrapeProtobufAndText() const = 0;
  virtual bool EnableNativeHistograms() const = 0;
  virtual bool EnableStalenessMarkers() const = 0;
  // Put on every report series: the collector's instance identity as `quorvcollector_id`.
  virtual const labels::Labels& ExtraLabelsForScrapeMetrics() const = 0;
  virtual std::string UserAgent() const = 0;
};

// A provider over fixed values.
struct StaticConfigurationProvider final : ConfigurationProvider {
  bool drop_duplicate_series = true;
  bool dual_scrape_protobuf_and_text = true;
  bool enable_native_histograms = false;
  bool enable_staleness_markers = false;
  labels::Labels extra_labels;
  std::string user_agent = "quorvcollector/UnknownVersion-UnknownRevision";

  bool DropDuplicateSeries() const override { return drop_duplicate_series; }
  bool DualScrapeProtobufAndText() const override { return dual_scrape_protobuf_and_text; }
  bool EnableNativeHistograms() const override { return enable_native_histograms; }
  bool EnableStalenessMarkers() const override { return enable_staleness_markers; }
  const labels::Labels& ExtraLabelsForScrapeMetrics() const override { return extra_labels; }
  std::string UserAgent() const override { return user_agent; }
};

}  // namespace quorv::scrape

#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/labels/labels.h"
#include "core/config/configuration.h"
#include "core/config/dynamic_config.h"

namespace quorv::config {

// Run-time read access to the static scrape switches and to the current dynamic configuration.
class ConfigurationProvider {
 public:
  virtual ~ConfigurationProvider() = default;
  virtual DatadogProxyConfiguration DatadogProxyConfig() const = 0;
  virtual const ScrapeOptionsConfiguration& DefaultScrapeOptions() const = 0;
  virtual bool DisableSpansCollection() const = 0;
  virtual bool DropDuplicateSeries() const = 0;
  virtual bool DualScrapeProtobufAndText() const = 0;
  virtual bool EnableNativeHistograms() const = 0;
  virtual bool EnableStalenessMarkers() const = 0;
  virtual const labels::Labels& ExtraLabelsForScrapeMetrics() const = 0;
  virtual std::chrono::nanoseconds MetricsPushTimeout() const = 0;
  virtual const std::string& UserAgent() const = 0;
};

// The provider of the collector: its own copy of the `scrape` section, the extra labels of the scrape report
// series, the user agent, and the current dynamic configuration behind an atomic pointer. Readers see either the
// old or the new record whole; only the gateway poller publishes.
class DynamicConfigProvider final : public ConfigurationProvider {
 public:
  // Publishes the `dynamic` section when the file has one (a push timeout of zero or less there means the
  // default 15 s), else the default record.
  DynamicConfigProvider(ScrapeConfiguration scrape, const std::optional<DynamicConfiguration>& dynamic,
                        labels::Labels extra_labels, std::string user_agent);
  // Those sections of cfg, with the user agent of this build.
  DynamicConfigProvider(const Configuration& cfg, labels::Labels extra_labels);

  void UpdateDynamicConfig(const DynamicConfiguration& cfg);
  std::shared_ptr<const DynamicConfiguration> Current() const { return dynamic_cfg_.load(); }

  DatadogProxyConfiguration DatadogProxyConfig() const override;
  const ScrapeOptionsConfiguration& DefaultScrapeOptions() const override { return scrape_.defaults; }
  bool DisableSpansCollection() const override;
  bool DropDuplicateSeries() const override;
  bool DualScrapeProtobufAndText() const override;
  bool EnableNativeHistograms() const override;
  bool EnableStalenessMarkers() const override;
  const labels::Labels& ExtraLabelsForScrapeMetrics() const override { return extra_labels_; }
  std::chrono::nanoseconds MetricsPushTimeout() const override;
  const std::string& UserAgent() const override { return user_agent_; }

 private:
  const ScrapeConfiguration scrape_;
  const labels::Labels extra_labels_;
  const std::string user_agent_;
  std::atomic<std::shared_ptr<const DynamicConfiguration>> dynamic_cfg_;
};

}  // namespace quorv::config

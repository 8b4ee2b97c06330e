#include "core/config/dynamic_config_provider.h"

#include "core/env/user_agent.h"

namespace quorv::config {

DynamicConfigProvider::DynamicConfigProvider(Configuration cfg, labels::Labels extra_labels)
    : DynamicConfigProvider(std::move(cfg), std::move(extra_labels), env::UserAgent()) {}

DynamicConfigProvider::DynamicConfigProvider(Configuration cfg, labels::Labels extra_labels, std::string user_agent)
    : cfg_(std::move(cfg)), extra_labels_(std::move(extra_labels)), user_agent_(std::move(user_agent)) {
  DynamicConfiguration first = cfg_.dynamic ? *cfg_.dynamic : DefaultDynamicConfiguration();
  // A file that leaves the timeout out (or sets nonsense) must not make every push time out at once.
  if (first.metrics_push_timeout.count() <= 0) {
    first.metrics_push_timeout = DefaultDynamicConfiguration().metrics_push_timeout;
  }
  dynamic_cfg_.store(std::make_shared<const DynamicConfiguration>(std::move(first)));
}

void DynamicConfigProvider::UpdateDynamicConfig(const DynamicConfiguration& cfg) {
  dynamic_cfg_.store(std::make_shared<const DynamicConfiguration>(cfg));
}

DatadogProxyConfiguration DynamicConfigProvider::DatadogProxyConfig() const {
  return dynamic_cfg_.load()->datadog_proxy_configuration;
}

bool DynamicConfigProvider::DisableSpansCollection() const { return dynamic_cfg_.load()->disable_span_collection; }

bool DynamicConfigProvider::DropDuplicateSeries() const {
  return cfg_.scrape.sanitization.DropDuplicateSeriesOrDefault();
}

bool DynamicConfigProvider::DualScrapeProtobufAndText() const {
  return cfg_.scrape.native_histograms.DualScrapeProtobufAndTextOrDefault();
}

bool DynamicConfigProvider::EnableNativeHistograms() const { return cfg_.scrape.NativeHistogramsEnabled(); }

bool DynamicConfigProvider::EnableStalenessMarkers() const { return cfg_.scrape.enable_staleness_marker; }

std::chrono::nanoseconds DynamicConfigProvider::MetricsPushTimeout() const {
  return dynamic_cfg_.load()->metrics_push_timeout;
}

}  // namespace quorv::config

/*
 * Answers configuration questions from two sources: scrape switches copied at construction and
 * fixed from then on, and a dynamic record that can be replaced at run time. The constructor
 * publishes the first record, so the getters that load the pointer find one from the start. Each
 * of those getters loads it anew, so two calls may straddle an update; Current() hands out one
 * record for reading several fields together.
 */
#include "core/config/dynamic_config_provider.h"

#include "core/env/user_agent.h"

namespace quorv::config {

DynamicConfigProvider::DynamicConfigProvider(const Configuration& cfg, labels::Labels extra_labels)
    : DynamicConfigProvider(cfg.scrape, cfg.dynamic, std::move(extra_labels), env::UserAgent()) {}

DynamicConfigProvider::DynamicConfigProvider(ScrapeConfiguration scrape,
                                             const std::optional<DynamicConfiguration>& dynamic,
                                             labels::Labels extra_labels, std::string user_agent)
    : scrape_(std::move(scrape)), extra_labels_(std::move(extra_labels)), user_agent_(std::move(user_agent)) {
  // Works on a copy, leaving the caller's section as it was when the timeout is replaced.
  DynamicConfiguration first = dynamic ? *dynamic : DefaultDynamicConfiguration();
  // A file that leaves the timeout out (or sets nonsense) must not make every push time out at once.
  if (first.metrics_push_timeout.count() <= 0) {
    first.metrics_push_timeout = DefaultDynamicConfiguration().metrics_push_timeout;
  }
  dynamic_cfg_.store(std::make_shared<const DynamicConfiguration>(std::move(first)));
}

void DynamicConfigProvider::UpdateDynamicConfig(const DynamicConfiguration& cfg) {
  // Builds a complete new record before swapping the pointer. Readers that still hold the old one
  // keep it alive through their shared_ptr.
  dynamic_cfg_.store(std::make_shared<const DynamicConfiguration>(cfg));
}

DatadogProxyConfiguration DynamicConfigProvider::DatadogProxyConfig() const {
  // Returned by value on purpose: the loaded pointer is released when this statement ends, and a
  // reference into the record could dangle after the next update.
  return dynamic_cfg_.load()->datadog_proxy_configuration;
}

bool DynamicConfigProvider::DisableSpansCollection() const { return dynamic_cfg_.load()->disable_span_collection; }

bool DynamicConfigProvider::DropDuplicateSeries() const { return scrape_.sanitization.DropDuplicateSeriesOrDefault(); }

bool DynamicConfigProvider::DualScrapeProtobufAndText() const {
  return scrape_.native_histograms.DualScrapeProtobufAndTextOrDefault();
}

bool DynamicConfigProvider::EnableNativeHistograms() const { return scrape_.NativeHistogramsEnabled(); }

bool DynamicConfigProvider::EnableStalenessMarkers() const { return scrape_.enable_staleness_marker; }

std::chrono::nanoseconds DynamicConfigProvider::MetricsPushTimeout() const {
  return dynamic_cfg_.load()->metrics_push_timeout;
}

}  // namespace quorv::config

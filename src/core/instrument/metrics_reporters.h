#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/metrics_config.h"
#include "core/instrument/prom/handler.h"
#include "core/instrument/prom/multi_gatherer.h"
#include "core/instrument/prom/registry.h"
#include "core/instrument/scope/reporter.h"
#include "core/instrument/scope/sanitize.h"
#include "core/instrument/scope/scope.h"

// Root scopes and their reporters built from the `metrics` section, and the Prometheus registries they export
// through. Serving is the HTTP server's: each registry's renderer is handed to a registrar at its path.
namespace quorv::instrument {

using prom::RenderFunc;

// Puts a renderer at path. The server chooses the listener: the main one, or the one at the Prometheus listen
// address when that is set (both registries' paths then share that one listener).
using HandlerRegistrar = std::function<void(std::string path, RenderFunc render)>;

using ErrorHandler = std::function<void(const Error&)>;

// The 57 default bucket bounds of histogram timers, in seconds.
std::vector<double> DefaultHistogramTimerHistogramBuckets();
// Quantiles 0.5, 0.75, 0.95, 0.99 and 0.999 with their allowed errors.
std::vector<SummaryObjective> DefaultSummaryQuantileObjectives();

// The sanitiser options of a sanitisation type; none for "none" and unknown types.
std::optional<scope::SanitizeOptions> NewOptions(MetricSanitizationType type);

struct PrometheusExternalRegistry {
  std::shared_ptr<const prom::Gatherer> registry;
  std::string sub_scope;
};

struct NewRootScopeAndReportersOptions {
  HandlerRegistrar registrar;  // required when prometheus is set without a listen address
  std::vector<PrometheusExternalRegistry> prometheus_external_registries;
  ErrorHandler prometheus_on_error;  // none: log Error "register metrics error" on the default logger
  std::map<std::string, std::string> common_labels;
};

struct PrometheusConfigurationOptions {
  std::shared_ptr<prom::Registry> registry;  // none: a new one
  std::vector<PrometheusExternalRegistry> external_registries;
  HandlerRegistrar registrar;
  ErrorHandler on_error;
  std::map<std::string, std::string> common_labels;
};

struct PrometheusReporter {
  std::shared_ptr<scope::CachedStatsReporter> reporter;
  std::shared_ptr<prom::Registry> registry;
  std::string handler_path;    // "/metrics" unless configured
  std::string listen_address;  // empty: the main listener
  RenderFunc render;           // the exposition body of registry (and the external registries)
};

// The trimmed handlerPath, "/metrics" when empty; the trimmed listenAddress.
std::string PrometheusHandlerPath(const PrometheusConfiguration& config);
std::string PrometheusListenAddress(const PrometheusConfiguration& config);

// The reporter over the section's registry with its handler registered (when a registrar is given). Without a
// registrar and without a listen address fails with "must specify a DefaultServeMux option when not specifying
// a listener".
Result<PrometheusReporter> NewReporter(const PrometheusConfiguration& config, PrometheusConfigurationOptions options);

struct MetricsConfigurationReporters {
  std::vector<std::shared_ptr<scope::CachedStatsReporter>> all_reporters;
  std::optional<PrometheusReporter> prometheus_reporter;
};

struct RootScopeAndReporters {
  scope::Scope scope;
  scope::Closer closer;
  MetricsConfigurationReporters reporters;
};

// Builds the reporters of the section (a Prometheus registry with the process collector and the reporter over
// it), fills the section's empty histogram and summary defaults in place, and a root scope over them. Fails with
// "no reporter configured" when the section asks for none.
Result<RootScopeAndReporters> NewRootScopeAndReporters(MetricsConfiguration& config,
                                                       NewRootScopeAndReportersOptions options);

// NewRootScopeAndReporters with empty options.
Result<std::pair<scope::Scope, scope::Closer>> NewRootScope(MetricsConfiguration& config);

// A root scope over reporter with the section's prefix, tags, sanitisation and reporting interval. When the
// section sets an extended level, the runtime reporter runs on it at the same interval until the closer runs.
std::pair<scope::Scope, scope::Closer> NewRootScopeReporter(const MetricsConfiguration& config,
                                                            std::shared_ptr<scope::CachedStatsReporter> reporter);

}  // namespace quorv::instrument

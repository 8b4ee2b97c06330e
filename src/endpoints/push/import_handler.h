#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/config/dynamic_config_provider.h"
#include "core/http/handler.h"
#include "core/http/router.h"
#include "core/instrument/pair/options.h"
#include "delivery/components/metrics_backend.h"
#include "endpoints/push/options.h"
#include "wire/well_known.h"

// The text import endpoints ("/import/openmetrics", "/import/prometheus"): exposition text sent on gzip-compressed,
// unparsed, with common labels from the query and the path and an optional default timestamp.
namespace quorv::endpoints::push {

// The common labels of an import: each query value "extra_label=name=value" in order, then the path's catch-all
// "labels" (slashes trimmed) read as name/value pairs, a last piece alone ignored; later names replace earlier
// ones. Fails with "extra_label query param must be of format name=value: input='%s'".
Result<std::map<std::string, std::string>> ParseExtraLabels(const http::Request& request);

// The query value "timestamp" (milliseconds since the Unix epoch) as a timestamp; none when absent or empty.
// Fails with "timestamp param parse error: input='%s': " and the parser's message.
Result<std::optional<wire::Timestamp>> ParseTimestamp(const http::Request& request);

// The handlers: payload encoding 6 (OpenMetrics text, gzip) or 5 (Prometheus text, gzip), the gauge "push_timeout"
// in "openmetrics_import_handler" or "prometheus_import_handler" under the options' scope.
Result<http::Handler> NewImportOpenMetricsHandler(const Options& options);
Result<http::Handler> NewImportPrometheusHandler(const Options& options);

// POST and PUT of pattern + "/metrics/*labels" and of pattern, then the same under "/api/v1".
Result<void> RegisterImportRoutes(std::string_view pattern, const http::Handler& handler, http::Router& router);

// The start-up of each endpoint: its metric client ("import_openmetrics" with push.importOpenMetrics.retry,
// "import_prometheus" with push.importPrometheus.retry; a failure: "unable to create metrics client"), its handler
// over the Extended options, its routes.
Result<void> RegisterImportOpenMetricsHandler(delivery::components::MetricsBackend& backend,
                                              const config::Configuration& cfg, const instrument::pair::Options& iopts,
                                              std::shared_ptr<const config::ConfigurationProvider> provider,
                                              http::Router& router);
Result<void> RegisterImportPrometheusHandler(delivery::components::MetricsBackend& backend,
                                             const config::Configuration& cfg, const instrument::pair::Options& iopts,
                                             std::shared_ptr<const config::ConfigurationProvider> provider,
                                             http::Router& router);

}  // namespace quorv::endpoints::push

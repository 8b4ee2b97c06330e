#pragma once

#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/config/dynamic_config_provider.h"
#include "core/http/handler.h"
#include "core/http/router.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"
#include "delivery/components/metrics_backend.h"
#include "endpoints/push/options.h"

// The remote-write ("/remote/write") and OpenMetrics write ("/openmetrics/write") endpoints: bodies already in a
// wire encoding of the backend, each passed on whole and unchanged as one payload.
namespace quorv::endpoints::push {

inline constexpr std::string_view kMetricsEncodingHeader = "X-Quorvant-Metrics-Encoding";

// The encoding a remote-write request names in its header: 1 when the header is absent or empty; else the decimal
// number, which must be one of the MetricsEncoding enumeration. A bad value is logged at Warn ("invalid metric
// encoding") and fails with "invalid metrics encoding: " and the value as sent.
Result<delivery::clients::MetricsEncoding> MetricEncoding(std::string_view header, const log::Logger& logger);

// The handlers. Each validates its options and registers the gauge "push_timeout" in its sub-scope of the options'
// scope ("remote_write_handler", "openmetrics_handler"); answers are 200 with an empty body, or a JSON error.
Result<http::Handler> NewRemoteWriteHandler(const Options& options);
Result<http::Handler> NewOpenmetricsHandler(const Options& options);

// The start-up of each endpoint: its own metric client from the backend ("remote_write" with
// push.prometheusRemoteWrite.retry, "openmetrics_write" with push.openmetrics.retry; a failure: "unable to create
// metrics client"), its handler over the Extended options, and its POST route on router.
Result<void> RegisterRemoteWriteHandler(delivery::components::MetricsBackend& backend, const config::Configuration& cfg,
                                        const instrument::pair::Options& iopts,
                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                        http::Router& router);
Result<void> RegisterOpenMetricsHandler(delivery::components::MetricsBackend& backend, const config::Configuration& cfg,
                                        const instrument::pair::Options& iopts,
                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                        http::Router& router);

}  // namespace quorv::endpoints::push

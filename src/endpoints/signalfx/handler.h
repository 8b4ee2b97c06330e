#pragma once

#include <memory>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/config/configuration.h"
#include "core/config/dynamic_config_provider.h"
#include "core/http/handler.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "delivery/appender/buffered_appender.h"
#include "delivery/components/metrics_backend.h"
#include "delivery/metricencoding/encoder.h"

// POST /signalfx/v2/datapoint: SignalFx protobuf datapoint uploads become labelled float series, gathered by a
// long-lived buffered appender into remote-write batches.
namespace quorv::endpoints::signalfx {

// More datapoints than this in one request is logged at Debug.
inline constexpr size_t kLargeRequestDatapoints = 5000;
// The most a request body may decode to; a larger one is answered 413.
inline constexpr size_t kMaxDecodedBodyBytes = 64 << 20;

struct Options {
  std::shared_ptr<delivery::appender::BufferedAppender> appender;
  std::shared_ptr<const config::ConfigurationProvider> configuration_provider;
  std::optional<instrument::Options> instrument_options;
};

// "metrics appender not set", "config provider not set" or "instrument options not set".
Result<http::Handler> NewSignalFXHandler(Options opts);

// Builds and starts the appender for backend.type, and routes the handler on router. The component stops the
// appender, sending what it holds, at shutdown.
Result<component::ComponentPtr> RegisterSignalFXHandler(delivery::components::MetricsBackend& backend,
                                                        const config::Configuration& cfg,
                                                        const instrument::Options& default_opts,
                                                        std::shared_ptr<const config::ConfigurationProvider> provider,
                                                        http::Router& router,
                                                        std::shared_ptr<delivery::metricencoding::Encoder> encoder,
                                                        std::shared_ptr<proto::Pool> pool = nullptr);

}  // namespace quorv::endpoints::signalfx

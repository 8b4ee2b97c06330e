#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/metrics_config.h"
#include "core/instrument/metrics_reporters.h"
#include "core/instrument/options.h"
#include "core/log/logger.h"

// The instrument options every component of the collector receives: the Default options, whose scope is
// exported on /metrics and /metrics-extended, and the Extended options, whose scope is exported only on
// /metrics-extended.
namespace quorv::instrument::pair {

inline constexpr std::string_view kExtendedHandlerPath = "/metrics-extended";
inline constexpr std::string_view kExtendedScopeName = "extended";

struct Options {
  instrument::Options default_options;
  instrument::Options extended_options;
  // Shared by every copy of the pair.
  std::shared_ptr<std::vector<scope::Closer>> closers = std::make_shared<std::vector<scope::Closer>>();

  // Both scopes with the sub-scope name (closers shared).
  Options SubScope(std::string_view name) const;
  // Both scopes with these tags added (closers shared).
  Options Tagged(const scope::Tags& tags) const;
  // Runs every closer in order, each even when an earlier one failed: no error when all succeed, the error
  // itself when one fails, else one error listing every failure.
  Error Close() const;
};

struct InstrumentOptionsPair {
  Options options;
  // Registry A (/metrics) and registry B (/metrics-extended). The gRPC client-metrics collector of the
  // connection pool registers on the extended registry, so its series show only on /metrics-extended.
  std::shared_ptr<prom::Registry> default_registry;
  std::shared_ptr<prom::Registry> extended_registry;
  // Where the server serves both registries' paths: empty for the main listener, else one listener of its own.
  std::string prometheus_listen_address;
};

// Builds the pair from the `metrics` section (its empty Prometheus defaults are filled in place): registry A's
// renderer at handlerPath ("/metrics"), registry B's at "/metrics-extended", the Extended scope under
// "extended", the Default scope reporting into both registries, the runtime reporter on the Default scope every
// 5 s when an extended level is set, and the gauge "client_send_server_receive_delta_seconds" at 0. Fails with
// "could not connect to metrics: ..." when the reporters cannot be built.
Result<InstrumentOptionsPair> NewInstrumentOptionsPair(MetricsConfiguration& metrics, HandlerRegistrar registrar,
                                                       log::Logger logger, log::Logger sampled_logger);

}  // namespace quorv::instrument::pair

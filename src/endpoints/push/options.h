#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/errors/error.h"
#include "core/config/dynamic_config_provider.h"
#include "core/config/retry_config.h"
#include "core/context.h"
#include "core/handlers/request_body.h"
#include "core/http/handler.h"
#include "core/instrument/options.h"
#include "core/instrument/pair/options.h"
#include "core/instrument/scope/metrics.h"
#include "core/instrument/scope/scope.h"
#include "delivery/clients/metrics.h"
#include "delivery/components/metrics_backend.h"

// The HTTP push endpoints: bodies pushed by clients in a wire or text format, passed to the backend as payloads.
namespace quorv::endpoints::push {

// What the remote-write, OpenMetrics write and text import handlers are built from.
struct Options {
  std::shared_ptr<delivery::clients::Metrics> metrics_client;
  std::shared_ptr<const config::ConfigurationProvider> configuration_provider;
  std::optional<instrument::Options> instrument_options;
  // The largest body a compressed request may expand to; 0: handlers::kDefaultMaxDecodedBodyBytes.
  size_t max_decoded_body_bytes = 0;

  // "metrics client not set", "config provider not set", "instrument options not set", first failure wins.
  Result<void> Validate() const;
  size_t MaxDecodedBodyBytesOrDefault() const {
    return max_decoded_body_bytes ? max_decoded_body_bytes : handlers::kDefaultMaxDecodedBodyBytes;
  }
};

// The gauge "push_timeout" of an endpoint's scope: the push timeout last used, in seconds.
class PushTimeoutGauge {
 public:
  explicit PushTimeoutGauge(const instrument::scope::Scope& scope) : gauge_(scope.Gauge("push_timeout")) {}
  // Reads the current push timeout, records it, and gives the deadline of one send from a fresh context: a client
  // that goes away does not cancel a send already under way. A timeout of zero or less gives a deadline that has
  // passed.
  core::Context SendContext(const config::ConfigurationProvider& provider) const;

 private:
  instrument::scope::Gauge gauge_;
};

using NewHandlerFunc = Result<http::Handler> (*)(const Options&);

// An endpoint's handler over a metric client of its own: the backend's client for component with the section's
// retry settings (a failure: "unable to create metrics client: ..."), the provider and the Extended options.
Result<http::Handler> NewHandlerWithOwnClient(delivery::components::MetricsBackend& backend, std::string_view component,
                                              const config::RetryConfiguration& retry, NewHandlerFunc new_handler,
                                              const instrument::pair::Options& iopts,
                                              std::shared_ptr<const config::ConfigurationProvider> provider);

// Why a decimal integer did not parse, in the words of the parser that senders of these requests know:
// "strconv.ParseInt: parsing \"1.5\": invalid syntax".
std::string ParseIntFailure(std::string_view text);

}  // namespace quorv::endpoints::push

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/dynamic_config_provider.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "delivery/clients/metrics.h"

// Pushes in the style of the Prometheus Pushgateway under "/pushgateway/metrics/job": each push is forwarded at once
// as one gzip payload whose common labels are the job and the grouping labels of the URL and whose default
// timestamp is the push time. Nothing is stored, so nothing can be deleted.
namespace quorv::endpoints::push {

struct PushgatewayOptions {
  http::Router* router = nullptr;
  std::optional<instrument::Options> instrument_opts;  // the Default options
  std::shared_ptr<delivery::clients::Metrics> metrics_client;
  std::shared_ptr<const config::ConfigurationProvider> config;
  // The largest body a compressed push may expand to; 0: handlers::kDefaultMaxDecodedBodyBytes.
  size_t max_decoded_body_bytes = 0;

  // "must provide metrics client", "must provide instrument opts", "must provide dynamic config provider",
  // "must provide http router", first failure wins.
  Result<void> Validate() const;
};

// The twelve routes: PUT, POST and DELETE of "/pushgateway/metrics/job/:job/*labels" and
// "/pushgateway/metrics/job/:job", and the same with "@base64" after "job". Counters per family in
// "pushgateway_handler" tagged "job_base64_encoded": "push_total", "invalid_push_total" {reason}, and
// "invalid_delete_total".
Result<void> RegisterRoutesForPushgateway(const PushgatewayOptions& options);

// The grouping labels of the catch-all "labels" (with its leading '/'): name/value pairs, a name ending in "@base64"
// for a value in URL-safe base64. Fails with "odd number of components in label string %q", "improper label name
// %q" or "invalid base64 encoding for label %s=%q: %v".
Result<std::map<std::string, std::string>> SplitLabels(std::string_view labels);

// URL-safe base64 (RFC 4648 section 5) with any trailing '=' dropped first, so padded and unpadded forms both
// decode.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quorv::endpoints::push

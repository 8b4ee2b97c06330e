/*
 * Checks the Datadog forwarding settings and resolves their zstd level. The two are separate:
 * Validate does not look at the level word, so a bad one shows up only when the level is asked
 * for.
 */
#include "core/config/datadog_config.h"

namespace quorv::config {

Result<void> DatadogForwardingConfiguration::Validate() const {
  // While forwarding is off nothing below is checked, so incomplete settings may stay in place.
  if (!enabled) return {};
  if (endpoint.empty()) return Fail(errors::New("datadog forwarding enabled, but destination endpoint not set"));
  if (listen_address.empty()) {
    return Fail(errors::New("datadog forwarding enabled, but http server listen address not set"));
  }
  // Forwarding needs a worker of each kind, a slot per worker and a queue; a negative value is a typo, not a wish.
  if (workers_per_endpoint < 0) return Fail(errors::New("datadogForwarding.workersPerEndpoint must not be negative"));
  if (worker_max_queue_size_bytes < 0) {
    return Fail(errors::New("datadogForwarding.workerMaxQueueSizeBytes must not be negative"));
  }
  if (worker_max_inflight_requests < 0) {
    return Fail(errors::New("datadogForwarding.workerMaxInflightRequests must not be negative"));
  }
  if (timeout.count() < 0) return Fail(errors::New("datadogForwarding.timeout must not be negative"));
  return {};
}

Result<ZSTDEncoderLevel> DatadogForwardingConfiguration::ZstdCompressionLevelOrDefault() const {
  std::string_view word = zstd_compression_level.empty() ? kDefaultZstdCompressionLevel : zstd_compression_level;
  // Case is ignored, so "BEST" gives kBest. Unlike ZSTDConfig::EncoderLevel, an unknown word fails
  // instead of falling back to the default.
  if (auto level = ParseZSTDEncoderLevel(word)) return *level;
  return Fail(errors::Errorf("invalid zstd compression level: {}", word));
}

}  // namespace quorv::config

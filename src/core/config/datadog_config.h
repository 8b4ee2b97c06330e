#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/backend_config.h"

namespace quorv::config {

// `datadogForwarding`: the proxy that forwards Datadog agent series and sketches.
struct DatadogForwardingConfiguration {
  static constexpr Duration kDefaultTimeout = std::chrono::seconds(2);
  static constexpr int64_t kDefaultWorkersPerEndpoint = 2;
  static constexpr int64_t kDefaultWorkerMaxQueueSizeBytes = 8 * 1024 * 1024;
  static constexpr int64_t kDefaultWorkerMaxInflightRequests = 10;
  static constexpr std::string_view kDefaultZstdCompressionLevel = "fastest";

  bool enabled = false;
  std::string listen_address;
  bool disable_dynamic_filter = false;
  std::string endpoint;
  Duration timeout{0};
  int64_t workers_per_endpoint = 0;
  int64_t worker_max_queue_size_bytes = 0;
  int64_t worker_max_inflight_requests = 0;
  std::string zstd_compression_level;

  // Nothing when disabled; else "datadog forwarding enabled, but destination endpoint not set", then
  // "datadog forwarding enabled, but http server listen address not set", then a negative workersPerEndpoint,
  // workerMaxQueueSizeBytes, workerMaxInflightRequests or timeout, named by its key.
  Result<void> Validate() const;

  Duration TimeoutOrDefault() const { return timeout.count() != 0 ? timeout : kDefaultTimeout; }
  int64_t WorkersPerEndpointOrDefault() const {
    return workers_per_endpoint != 0 ? workers_per_endpoint : kDefaultWorkersPerEndpoint;
  }
  int64_t WorkerMaxQueueSizeBytesOrDefault() const {
    return worker_max_queue_size_bytes != 0 ? worker_max_queue_size_bytes : kDefaultWorkerMaxQueueSizeBytes;
  }
  int64_t WorkerMaxInflightRequestsOrDefault() const {
    return worker_max_inflight_requests != 0 ? worker_max_inflight_requests : kDefaultWorkerMaxInflightRequests;
  }
  // The upstream bodies' zstd level ("fastest" when empty); another word fails with
  // "invalid zstd compression level: %v".
  Result<ZSTDEncoderLevel> ZstdCompressionLevelOrDefault() const;
};

template <class V>
void Describe(V& v, DatadogForwardingConfiguration& c) {
  v("enabled", c.enabled);
  v("listenAddress", c.listen_address);
  v("disableDynamicFilter", c.disable_dynamic_filter);
  v("endpoint", c.endpoint);
  v("timeout", c.timeout);
  v("workersPerEndpoint", c.workers_per_endpoint);
  v("workerMaxQueueSizeBytes", c.worker_max_queue_size_bytes);
  v("workerMaxInflightRequests", c.worker_max_inflight_requests);
  v("zstdCompressionLevel", c.zstd_compression_level);
}

}  // namespace quorv::config

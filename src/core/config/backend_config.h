#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::log {
class Logger;
}

namespace quorv::config {

using Duration = std::chrono::nanoseconds;

// Values of `backend.type`. Other values are kept as written and build no connection pool.
inline constexpr std::string_view kBackendTypeGateway = "gateway";
inline constexpr std::string_view kBackendTypeLocal = "local";
inline constexpr std::string_view kBackendTypeNoop = "noop";
inline constexpr std::string_view kBackendTypePrometheusRemoteWrite = "prometheusRemoteWrite";

// Compression of metric payloads.
struct CompressionFormat {
  enum Value : int { kZSTD = 0, kSnappy = 1 };
  Value value = kZSTD;

  // "" gives zstd; else "invalid compression format: %s, must be one of: [zstd snappy]".
  static Result<CompressionFormat> Parse(std::string_view word);
  std::string_view String() const;  // "unknown" outside the list
  bool operator==(const CompressionFormat&) const = default;
};

// The metric compression formats, zstd then snappy, and their words.
std::span<const CompressionFormat> MetricCompressionFormats();
std::span<const std::string_view> MetricCompressionFormatWords();

// How calls are spread over the pooled connections.
struct ConnectionPoolLoadBalancing {
  enum Value : int { kRoundRobin = 0, kLeastInFlight = 1 };
  Value value = kRoundRobin;

  // "" gives round_robin; else "invalid connection pool load balancing: %q, must be one of: [round_robin
  // least_in_flight]".
  static Result<ConnectionPoolLoadBalancing> Parse(std::string_view word);
  std::string_view String() const;
  bool operator==(const ConnectionPoolLoadBalancing&) const = default;
};

std::span<const std::string_view> ConnectionPoolLoadBalancingWords();

// `backend.gateway`: the hosted backend's public gateway.
struct GatewayConfiguration {
  static constexpr std::string_view kDefaultVendorDomain = "quorvant.com";

  std::string address;
  std::string server_name;
  bool insecure = false;
  std::string cert;
  bool cert_skip_verify = false;
  std::string api_token_file;  // read instead of API_TOKEN when set
  // The registrable domain the gateway's address and certificate must belong to.
  std::string vendor_domain;

  std::string_view VendorDomainOrDefault() const {
    return vendor_domain.empty() ? kDefaultVendorDomain : std::string_view(vendor_domain);
  }
};

template <class V>
void Describe(V& v, GatewayConfiguration& c) {
  v("address", c.address);
  v("serverName", c.server_name);
  v("insecure", c.insecure);
  v("cert", c.cert);
  v("certSkipVerify", c.cert_skip_verify);
  v("apiTokenFile", c.api_token_file);
  v("vendorDomain", c.vendor_domain);
}

// `backend.prometheusRemoteWrite`.
struct PrometheusRemoteWriteBackendConfiguration {
  std::string write_url;
  Duration http_client_timeout{0};
  std::string user_agent;
  std::optional<bool> use_legacy_proto;
  std::map<std::string, std::string> headers;
};

template <class V>
void Describe(V& v, PrometheusRemoteWriteBackendConfiguration& c) {
  v("writeURL", c.write_url);
  v("httpClientTimeout", c.http_client_timeout);
  v("userAgent", c.user_agent);
  v("useLegacyProto", c.use_legacy_proto);
  v("headers", c.headers);
}

// `backend.localMetricsBackend`.
struct LocalMetricsBackendConfiguration {
  std::string ingester_address;
  std::string gateway_address;
};

template <class V>
void Describe(V& v, LocalMetricsBackendConfiguration& c) {
  v("ingesterAddress", c.ingester_address);
  v("gatewayAddress", c.gateway_address);
}

// `backend.requestBatching`: the batching metric clients. Each default is the first non-zero of the value and it.
struct MetricsClientBatchingConfig {
  static constexpr int64_t kDefaultMaxConcurrentRequests = 50;
  static constexpr int64_t kDefaultMaxBufferSize = int64_t(1) << 30;
  static constexpr Duration kDefaultBatchTimeout = std::chrono::seconds(5);
  static constexpr Duration kDefaultIngestTimeout = std::chrono::seconds(20);
  static constexpr Duration kMinIngestTimeout = std::chrono::seconds(15);
  static constexpr int64_t kDefaultMaxRequestSize = 128 * 1024;

  bool disabled = false;
  int64_t max_concurrent_requests = 0;
  int64_t max_buffer_size = 0;
  Duration batch_timeout{0};
  Duration ingest_timeout{0};
  int64_t max_request_size = 0;

  // Nothing when disabled; else, in order: "ingestTimeout cannot be lower than 15s" (set and below 15 s),
  // "batchTimeout cannot be lower than 0", "maxBufferSize cannot be lower than 0",
  // "maxConcurrentRequests cannot be lower than 0", "maxRequestSize cannot be lower than 0".
  Result<void> Validate() const;

  int64_t MaxConcurrentRequestsOrDefault() const;
  int64_t MaxBufferSizeOrDefault() const;
  Duration BatchTimeoutOrDefault() const;
  Duration IngestTimeoutOrDefault() const;
  int64_t MaxRequestSizeOrDefault() const;
};

template <class V>
void Describe(V& v, MetricsClientBatchingConfig& c) {
  v("disabled", c.disabled);
  v("maxConcurrentRequests", c.max_concurrent_requests);
  v("maxBufferSize", c.max_buffer_size);
  v("batchTimeout", c.batch_timeout);
  v("ingestTimeout", c.ingest_timeout);
  v("maxRequestSize", c.max_request_size);
}

// Speed levels of the zstd encoder, fastest to best compression.
enum class ZSTDEncoderLevel : int { kFastest = 1, kDefault = 2, kBetter = 3, kBest = 4 };

// "fastest", "default", "better", "best", in any case.
std::optional<ZSTDEncoderLevel> ParseZSTDEncoderLevel(std::string_view word);
std::string_view ZSTDEncoderLevelName(ZSTDEncoderLevel level);
// The libzstd compression level that stands for an encoder level (1, 3, 7, 11).
int ZSTDLibraryLevel(ZSTDEncoderLevel level);

// `backend.zstd`.
struct ZSTDConfig {
  static constexpr int64_t kDefaultConcurrency = 2;

  std::string level;
  int64_t concurrency = 0;

  // The level named by `level`; the default level when it is empty or unknown (an unknown word logs the warning
  // "invalid zstd level, using default" with the field "level").
  ZSTDEncoderLevel EncoderLevel(const log::Logger& logger) const;
  // concurrency when above 0, else 2.
  int64_t EncoderConcurrency() const;
  // "zstd concurrency must be positive" for a negative concurrency.
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, ZSTDConfig& c) {
  v("level", c.level);
  v("concurrency", c.concurrency);
}

// `backend.connectionPooling`.
struct ConnectionPoolingConfiguration {
  static constexpr int64_t kMinPoolSize = 1;
  static constexpr int64_t kMaxPoolSize = 8;

  std::optional<bool> enabled;
  int64_t pool_size = 0;
  ConnectionPoolLoadBalancing load_balancing;

  bool EnabledOrDefault() const { return enabled.value_or(true); }
  // The number of connections: poolSize (1 when 0) when pooling is on, 1 when it is off; outside 1 to 8 it fails
  // with "invalid pool size %d, must be between %d and %d".
  Result<int64_t> PoolSize() const;
};

template <class V>
void Describe(V& v, ConnectionPoolingConfiguration& c) {
  v("enabled", c.enabled);
  v("poolSize", c.pool_size);
  v("loadBalancing", c.load_balancing);
}

// `backend`: where metric payloads go and how they travel.
struct BackendConfiguration {
  std::string type;
  Duration batch_timeout{0};
  GatewayConfiguration gateway;
  PrometheusRemoteWriteBackendConfiguration prometheus_remote_write;
  LocalMetricsBackendConfiguration local_metrics_backend;
  MetricsClientBatchingConfig request_batching;
  CompressionFormat compression_format;
  ZSTDConfig zstd;
  ConnectionPoolingConfiguration connection_pooling;
  std::optional<bool> send_metrics_type;  // retired
  std::optional<bool> annotated_metrics;  // retired

  // Set only by code that builds the configuration itself (tests, embedders); no YAML key.
  // A metric client that the metrics backend uses instead of building its own (held opaquely here: the client
  // interface lives in the delivery layer).
  std::shared_ptr<void> metric_client;
  // Replaces the payload encoder handed to the tenant's sources by one that does not compress.
  bool tenant_metrics_noop_encoder = false;
};

template <class V>
void Describe(V& v, BackendConfiguration& c) {
  v("type", c.type);
  v("batchTimeout", c.batch_timeout);
  v("gateway", c.gateway);
  v("prometheusRemoteWrite", c.prometheus_remote_write);
  v("localMetricsBackend", c.local_metrics_backend);
  v("requestBatching", c.request_batching);
  v("compressionFormat", c.compression_format);
  v("zstd", c.zstd);
  v("connectionPooling", c.connection_pooling);
  v("sendMetricsType", c.send_metrics_type);
  v("annotatedMetrics", c.annotated_metrics);
}

}  // namespace quorv::config

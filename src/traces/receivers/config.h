#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "traces/receivers/receiver.h"

// The receivers' configurations, with the defaults their factories give.
namespace quorv::traces::receivers {

struct KeepaliveServerParameters {
  std::chrono::nanoseconds max_connection_idle{0};
  std::chrono::nanoseconds max_connection_age{0};
  std::chrono::nanoseconds max_connection_age_grace{0};
  std::chrono::nanoseconds time{0};
  std::chrono::nanoseconds timeout{0};
};

struct KeepaliveEnforcementPolicy {
  std::chrono::nanoseconds min_time{0};
  bool permit_without_stream = false;
};

// Zero values leave gRPC's own keep-alive defaults.
struct KeepaliveServerConfig {
  std::optional<KeepaliveServerParameters> server_parameters;
  std::optional<KeepaliveEnforcementPolicy> enforcement_policy;
};

struct NetAddr {
  std::string endpoint;
  std::string transport = "tcp";
};

// A gRPC server without TLS or authentication. Zero values leave gRPC's defaults.
struct GRPCServerSettings {
  NetAddr net_addr;
  uint64_t max_recv_msg_size_mib = 0;   // 0: 4 MiB
  uint32_t max_concurrent_streams = 0;  // per connection; 0: no limit
  int64_t read_buffer_size = 0;
  int64_t write_buffer_size = 0;
  std::optional<KeepaliveServerConfig> keepalive;
};

// An HTTP/1.1 server without TLS. A zero time-out leaves the server's own (two minutes): a connection never waits
// without bound. idle_timeout absent: the same for kept-alive connections.
struct HTTPServerSettings {
  std::string endpoint;
  std::string transport = "tcp";
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::optional<std::chrono::nanoseconds> idle_timeout;
  // The body as sent and once decompressed; larger is answered 413. 0: 64 MiB.
  uint64_t max_request_body_size = 0;
};

inline constexpr uint64_t kDefaultMaxRequestBodySize = 64 << 20;

struct OTLPHTTPConfig {
  HTTPServerSettings server;
  std::string traces_url_path = "/v1/traces";
  std::string metrics_url_path = "/v1/metrics";
  std::string logs_url_path = "/v1/logs";
};

// Each protocol listens only when its block is present.
struct OTLPReceiverConfig : ReceiverConfig {
  std::optional<GRPCServerSettings> grpc;
  std::optional<OTLPHTTPConfig> http;

  std::string String() const override;
};

// The Jaeger agent's thrift-compact protocol over UDP.
struct ThriftCompactUDPSettings {
  std::string endpoint;
  int64_t queue_size = 1000;  // datagrams waiting for a worker; more are dropped
  int64_t max_packet_size = 65000;
  int64_t workers = 10;
  int64_t socket_buffer_size = 0;  // 0: the system's

  static ThriftCompactUDPSettings Default() { return {}; }
};

// Only the thrift-compact UDP protocol exists here; it listens when present.
struct JaegerReceiverConfig : ReceiverConfig {
  std::optional<ThriftCompactUDPSettings> thrift_compact;

  std::string String() const override;
};

struct ZipkinReceiverConfig : ReceiverConfig {
  HTTPServerSettings server;
  bool parse_string_tags = false;

  std::string String() const override;
};

// The default settings of an HTTP server block: read-header time-out 60 s, write time-out 30 s, a keep-alive block
// with an idle time-out of 60 s.
HTTPServerSettings DefaultHTTPServerSettings();

}  // namespace quorv::traces::receivers

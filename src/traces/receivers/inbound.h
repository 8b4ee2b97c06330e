#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/spans_config.h"
#include "traces/receivers/config.h"
#include "traces/receivers/receiver.h"

// The configurations of the trace receivers, built from the `spans` section.
namespace quorv::traces::receivers::inbound {

inline constexpr std::string_view DefaultJaegerTraceListenAddress = "0.0.0.0:6831";
inline constexpr std::string_view DefaultZipkinTraceListenAddress = "0.0.0.0:9411";

// A pipeline's signal ("traces") and name ("otlp", "jaeger", "zipkin").
struct PipelineID {
  std::string signal;
  std::string name;

  std::string String() const { return signal + "/" + name; }
};

struct ReceiverSetup {
  std::shared_ptr<const ReceiverFactory> factory;
  std::unique_ptr<ReceiverConfig> config;
  PipelineID pipeline_id;
};

// gRPC when `enabled` (its listen address or "0.0.0.0:4317", a 512 KiB read buffer, maxStreams when not 0) and
// HTTP when `httpEnabled` (its listen address or "0.0.0.0:4318", path "/v1/traces").
Result<ReceiverSetup> NewOtelReceiverConfig(const config::OTelReceiverConfiguration& otel);

// The thrift-compact UDP protocol on listen_address; queue size and workers replace the defaults (1000, 10) when
// above 0.
Result<ReceiverSetup> NewJaegerReceiverConfig(std::string_view listen_address, int64_t queue_size, int64_t workers);

// Zipkin over HTTP on listen_address, with the default HTTP server settings and string tags kept as strings.
Result<ReceiverSetup> NewZipkinReceiverConfig(std::string_view listen_address);

}  // namespace quorv::traces::receivers::inbound

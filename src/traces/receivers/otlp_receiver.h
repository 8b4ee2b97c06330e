#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/http/request.h"
#include "core/http/response.h"
#include "traces/receivers/config.h"
#include "traces/receivers/receiver.h"

// The OTLP trace receiver: the Export method of the trace service over gRPC, and POST of protobuf or JSON bodies
// over HTTP, each request decoded whole and handed to the consumer in one call.
namespace quorv::traces::receivers {

inline constexpr std::string_view kOTLPExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Type "otlp". Its default configuration has both protocols: gRPC on "0.0.0.0:4317", HTTP on "0.0.0.0:4318".
std::shared_ptr<const ReceiverFactory> NewOTLPFactory();

// The bound addresses of a started OTLP receiver (empty for a protocol that is off), for callers that asked
// for port 0.
class OTLPReceiver : public TracesReceiver {
 public:
  virtual std::string GRPCAddress() const = 0;
  virtual std::string HTTPAddress() const = 0;
};

// The HTTP handling of one request to the traces path, without a server: for the receiver and its tests.
void ServeOTLPTraces(TracesConsumer& consumer, uint64_t max_body, const http::Request& request,
                     http::Response& response);

}  // namespace quorv::traces::receivers

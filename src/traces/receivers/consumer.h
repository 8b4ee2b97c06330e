#pragma once

#include <memory>

#include "base/errors/error.h"
#include "wire/otlp/trace.h"

// What a trace receiver hands its requests to, and how the consumer's answer becomes the answer to the sender.
namespace quorv::traces::receivers {

// Fed by one receiver, one call per received request, from several of the receiver's threads at once. The
// request is the consumer's to change (the receiver does not read it afterwards). No error means accepted; an
// error is answered to the sender as a retryable failure unless it carries a gRPC status code or is marked
// Permanent.
class TracesConsumer {
 public:
  virtual ~TracesConsumer() = default;
  virtual Error ConsumeTraces(wire::otlp::ExportTraceServiceRequest& td) = 0;
};

// Marks a refusal the sender must not retry.
Error Permanent(Error err);
bool IsPermanent(const Error& err);

// gRPC status codes the receivers answer with.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeInvalidArgument = 3;
inline constexpr int kCodeResourceExhausted = 8;
inline constexpr int kCodeUnimplemented = 12;
inline constexpr int kCodeInternal = 13;
inline constexpr int kCodeUnavailable = 14;

// The code of a consumer's error: the status it carries, else INVALID_ARGUMENT when permanent, else UNAVAILABLE.
int GRPCCodeOf(const Error& err);
// The HTTP status of a gRPC code, as OTLP over HTTP answers: the retryable codes 503, RESOURCE_EXHAUSTED 429,
// INVALID_ARGUMENT 400, UNAUTHENTICATED 401, PERMISSION_DENIED 403, UNIMPLEMENTED 404, anything else 500.
int HTTPStatusOfCode(int grpc_code);

}  // namespace quorv::traces::receivers

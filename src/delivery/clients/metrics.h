#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "base/errors/error.h"
#include "delivery/context.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "wire/metricsingesterpb/metrics_payload.h"

// The metric client interface: where every producer of metric payloads hands them over.
namespace quorv::delivery::clients {

using MetricsEncoding = ::metricsingester::MetricsEncoding;

// One payload as it is handed over: its encoding, its data and, for pushed bodies, the labels and default time
// that apply to all of it. Everything is borrowed for the call: a client that keeps a payload beyond Ingest or
// IngestWithDeadline copies it, so callers may reuse the bytes as soon as the call returns.
struct MetricsPayload {
  const wire::metricsingesterpb::MetricsPayload_Metadata* metadata = nullptr;
  MetricsEncoding encoding = ::metricsingester::UNKNOWN_METRICS_ENCODING;
  std::span<const uint8_t> data;
};

// Safe for concurrent use.
class Metrics {
 public:
  virtual ~Metrics() = default;
  // One payload, first sent now, with the client's own time-to-live.
  virtual Error Ingest(const Context& ctx, const MetricsPayload& payload) = 0;
  // Payloads with the time of their first send and how long they may be retried from then; neither bounds the
  // call itself (ctx does).
  virtual Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point first_send_time,
                                   std::chrono::nanoseconds ttl, std::span<const MetricsPayload> payloads) = 0;
};

// Takes every payload and keeps none.
std::shared_ptr<Metrics> NewNoopClient();

}  // namespace quorv::delivery::clients

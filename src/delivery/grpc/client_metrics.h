#pragma once

#include <memory>
#include <vector>

#include "base/errors/error.h"
#include "core/instrument/prom/metric_vec.h"
#include "core/instrument/prom/registry.h"
#include "delivery/grpc/client_options.h"

// The client-side call metrics of every backend connection, in the names dashboards know from gRPC's Prometheus
// interceptors: calls started and handled (by status code), messages sent and received, and the time to the end of
// the call and of each streamed message, labelled "grpc_type", "grpc_service" and "grpc_method".
namespace quorv::delivery::grpc {

// The histogram buckets, in seconds.
std::vector<double> ClientLatencyBuckets();

class ClientMetrics : public std::enable_shared_from_this<ClientMetrics> {
 public:
  static Result<std::shared_ptr<ClientMetrics>> New(std::vector<double> buckets = ClientLatencyBuckets());

  // Registers every family on the registry; the first failure ends.
  Error Register(instrument::prom::Registry& registry) const;

  // A unary maker whose interceptors count unary calls, and a stream maker whose interceptors count the other
  // kinds, so that a connection holding both counts each call once.
  ClientMetricsInterceptors Interceptors();

  struct Families {
    std::shared_ptr<instrument::prom::CounterVec> started;
    std::shared_ptr<instrument::prom::CounterVec> handled;
    std::shared_ptr<instrument::prom::CounterVec> msg_received;
    std::shared_ptr<instrument::prom::CounterVec> msg_sent;
    std::shared_ptr<instrument::prom::HistogramVec> handling_seconds;
    std::shared_ptr<instrument::prom::HistogramVec> msg_recv_handling_seconds;
    std::shared_ptr<instrument::prom::HistogramVec> msg_send_handling_seconds;
  };
  const Families& families() const { return families_; }

 private:
  explicit ClientMetrics(Families families) : families_(std::move(families)) {}
  Families families_;
};

}  // namespace quorv::delivery::grpc

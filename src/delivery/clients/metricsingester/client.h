#pragma once

#include <memory>
#include <span>
#include <string>

#include "delivery/clients/metrics.h"
#include "delivery/context.h"
#include "delivery/grpc/client_conn.h"

// The thin client of the backend's metrics ingester: one Ingest call per list of payloads.
namespace quorv::delivery::clients::metricsingester {

inline constexpr std::string_view kIngestMethod = "/metricsingester.MetricsIngester/Ingest";

class Client {
 public:
  virtual ~Client() = default;
  // Starts one Ingest call whose request holds these payloads in order; done runs once with the call's error (no
  // error on success: the response is not read). The payloads are encoded into the request before Ingest returns.
  virtual void Ingest(const Context& ctx, std::span<const MetricsPayload> payloads, grpc::InvokeCallback done) = 0;
};

// The client over a connection (a pool of them, in the collector), which must outlive it.
std::shared_ptr<Client> NewClient(grpc::ClientConnInterface& conn);

// The request bytes of an Ingest call of these payloads.
::grpc::ByteBuffer EncodeIngestRequest(std::span<const MetricsPayload> payloads);

}  // namespace quorv::delivery::clients::metricsingester

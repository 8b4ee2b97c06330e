/*
 * Provides a metrics client that drops its input: both calls return an empty Error, which means
 * success, without looking at the payloads, and hold no state.
 */
#include "delivery/clients/metrics.h"

namespace quorv::delivery::clients {
namespace {

class NoopClient final : public Metrics {
 public:
  Error Ingest(const Context&, const MetricsPayload&) override { return {}; }
  Error IngestWithDeadline(const Context&, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const MetricsPayload>) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<Metrics> NewNoopClient() { return std::make_shared<NoopClient>(); }

}  // namespace quorv::delivery::clients

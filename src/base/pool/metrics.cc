/*
 * Supplies metric objects that discard what they are given, so a pool can report without first
 * testing whether anyone listens.
 */
#include "base/pool/metrics.h"

namespace quorv::pool {
namespace {

class NoopCounter final : public Counter {
 public:
  void Inc(int64_t) override {}
};

class NoopGauge final : public Gauge {
 public:
  void Update(double) override {}
};

class NoopScope final : public MetricsScope {
 public:
  // The name is ignored and one counter serves all callers, which works because it keeps no state.
  std::shared_ptr<Counter> NewCounter(std::string_view) override { return counter_; }
  std::shared_ptr<Gauge> NewGauge(std::string_view) override { return gauge_; }

 private:
  std::shared_ptr<Counter> counter_ = std::make_shared<NoopCounter>();
  std::shared_ptr<Gauge> gauge_ = std::make_shared<NoopGauge>();
};

}  // namespace

std::shared_ptr<MetricsScope> NoopMetricsScope() { return std::make_shared<NoopScope>(); }

}  // namespace quorv::pool

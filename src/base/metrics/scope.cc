/*
 * Implements a scope that discards what it is given. Deriving a scope returns the same object, and
 * each scope hands out one shared counter and one shared gauge that do nothing, so callers report
 * without testing whether metrics are on.
 */
#include "base/metrics/scope.h"

namespace quorv::metrics {
namespace {

class NoopCounter final : public Counter {
 public:
  void Inc(int64_t) override {}
};

class NoopGauge final : public Gauge {
 public:
  void Update(double) override {}
};

class Noop final : public Scope, public std::enable_shared_from_this<Noop> {
 public:
  std::shared_ptr<Scope> SubScope(std::string_view) override { return shared_from_this(); }
  std::shared_ptr<Scope> Tagged(const std::map<std::string, std::string>&) override { return shared_from_this(); }
  std::shared_ptr<metrics::Counter> Counter(std::string_view) override { return counter_; }
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view) override { return gauge_; }

 private:
  std::shared_ptr<metrics::Counter> counter_ = std::make_shared<NoopCounter>();
  std::shared_ptr<metrics::Gauge> gauge_ = std::make_shared<NoopGauge>();
};

}  // namespace

// Must be owned by a shared_ptr, since shared_from_this throws otherwise.
std::shared_ptr<Scope> NoopScope() { return std::make_shared<Noop>(); }

}  // namespace quorv::metrics

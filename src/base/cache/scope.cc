/*
 * Provides a metric scope that discards everything, so that code holding counters and gauges can
 * update them without first asking whether metrics are on. Sub-scopes and tagged scopes are the
 * same object again, since there are no names or tags to keep apart.
 */
#include "base/cache/scope.h"

namespace quorv::cache {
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
  std::shared_ptr<cache::Counter> Counter(std::string_view) override { return std::make_shared<NoopCounter>(); }
  std::shared_ptr<cache::Gauge> Gauge(std::string_view) override { return std::make_shared<NoopGauge>(); }
};

}  // namespace

// Has to be made as a shared_ptr: SubScope and Tagged call shared_from_this, which throws on an
// object no shared_ptr owns.
std::shared_ptr<Scope> NoopScope() { return std::make_shared<Noop>(); }

}  // namespace quorv::cache

/*
 * Lets code written against the metrics interfaces record into an instrument scope. Each adapter
 * holds a scope, counter or gauge by value and forwards to it; sub-scopes and tagged scopes are
 * wrapped again, so a whole chain of calls stays on the interface. The adapters keep no values of
 * their own.
 */
#include "core/instrument/base_scope.h"

namespace quorv::instrument {
namespace {

class CounterAdapter final : public metrics::Counter {
 public:
  explicit CounterAdapter(scope::Counter c) : c_(std::move(c)) {}
  void Inc(int64_t delta) override { c_.Inc(delta); }

 private:
  scope::Counter c_;
};

class GaugeAdapter final : public metrics::Gauge {
 public:
  explicit GaugeAdapter(scope::Gauge g) : g_(std::move(g)) {}
  void Update(double value) override { g_.Update(value); }

 private:
  scope::Gauge g_;
};

class ScopeAdapter final : public metrics::Scope {
 public:
  explicit ScopeAdapter(scope::Scope s) : s_(std::move(s)) {}

  // Every call makes a new adapter, so the pointer identifies nothing; metrics are shared only as
  // far as the wrapped scope shares them.
  std::shared_ptr<metrics::Scope> SubScope(std::string_view name) override {
    return std::make_shared<ScopeAdapter>(s_.SubScope(name));
  }
  std::shared_ptr<metrics::Scope> Tagged(const std::map<std::string, std::string>& tags) override {
    return std::make_shared<ScopeAdapter>(s_.Tagged(tags));
  }
  std::shared_ptr<metrics::Counter> Counter(std::string_view name) override {
    return std::make_shared<CounterAdapter>(s_.Counter(name));
  }
  std::shared_ptr<metrics::Gauge> Gauge(std::string_view name) override {
    return std::make_shared<GaugeAdapter>(s_.Gauge(name));
  }

 private:
  scope::Scope s_;
};

}  // namespace

std::shared_ptr<metrics::Scope> NewBaseScope(scope::Scope scope) {
  return std::make_shared<ScopeAdapter>(std::move(scope));
}

}  // namespace quorv::instrument

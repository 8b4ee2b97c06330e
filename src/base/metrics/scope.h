#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// What the building blocks (caches, pools) report their metrics through. They sit below the instrumentation, so
// the owner hands in an adapter over its own scopes (instrument::NewBaseScope); NoopScope records nothing.
namespace quorv::metrics {

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Inc(int64_t delta) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Update(double value) = 0;
};

class Scope {
 public:
  virtual ~Scope() = default;
  // A scope whose metric names are prefixed with name.
  virtual std::shared_ptr<Scope> SubScope(std::string_view name) = 0;
  // A scope with these tags added (replacing tags of the same key).
  virtual std::shared_ptr<Scope> Tagged(const std::map<std::string, std::string>& tags) = 0;
  virtual std::shared_ptr<metrics::Counter> Counter(std::string_view name) = 0;
  virtual std::shared_ptr<metrics::Gauge> Gauge(std::string_view name) = 0;
};

// A scope that records nothing; its sub-scopes and tagged scopes are itself.
std::shared_ptr<Scope> NoopScope();

}  // namespace quorv::metrics

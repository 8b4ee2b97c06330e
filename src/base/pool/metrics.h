#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace quorv::pool {

// The few metric kinds a pool reports. The building blocks sit below the instrumentation layer, which adapts its
// scopes to this interface; the default records nothing.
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

class MetricsScope {
 public:
  virtual ~MetricsScope() = default;
  virtual std::shared_ptr<Counter> NewCounter(std::string_view name) = 0;
  virtual std::shared_ptr<Gauge> NewGauge(std::string_view name) = 0;
};

// A scope that records nothing.
std::shared_ptr<MetricsScope> NoopMetricsScope();

}  // namespace quorv::pool

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quorv::cache {

// What the caches need of a metric scope. The building blocks sit below the instrumentation, so the owner
// hands in an adapter over its own scope; NoopScope records nothing.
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
  virtual std::shared_ptr<Scope> SubScope(std::string_view name) = 0;
  virtual std::shared_ptr<Scope> Tagged(const std::map<std::string, std::string>& tags) = 0;
  virtual std::shared_ptr<cache::Counter> Counter(std::string_view name) = 0;
  virtual std::shared_ptr<cache::Gauge> Gauge(std::string_view name) = 0;
};

std::shared_ptr<Scope> NoopScope();

}  // namespace quorv::cache

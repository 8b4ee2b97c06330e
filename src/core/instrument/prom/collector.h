#pragma once

#include <vector>

#include "base/errors/error.h"
#include "core/instrument/prom/desc.h"
#include "core/instrument/prom/model.h"

namespace quorv::instrument::prom {

// Something that exports metrics. Describe lists every description Collect may use; Collect appends family
// fragments (fragments of one name from several collectors are merged by the registry) and returns what went
// wrong, if anything, while keeping what it could collect.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(std::vector<Desc>* out) const = 0;
  virtual Error Collect(std::vector<MetricFamily>* out) const = 0;
};

struct GatherResult {
  std::vector<MetricFamily> families;
  Error error;  // what could not be gathered; the families hold everything else
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual GatherResult Gather() const = 0;
};

}  // namespace quorv::instrument::prom

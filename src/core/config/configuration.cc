/*
 * Computes settings whose unset value stands for a default, leaving the stored record unchanged.
 */
#include "core/config/configuration.h"

namespace quorv::config {

Result<int64_t> PerformanceConfiguration::ReservedMemoryPercentOrDefault() const {
  // Zero becomes 15 before the range check, so 99 passes while 100 and -1 fail.
  int64_t percent = reserved_memory_percent == 0 ? kDefaultReservedMemoryPercent : reserved_memory_percent;
  if (percent < 0 || percent > 99) {
    return Fail(errors::Errorf("reservedMemoryPercent limit should be a value in range [0; 100), got: {}", percent));
  }
  return percent;
}

std::string Configuration::AnnotationsPrefix() const {
  const std::string& prefix = kubernetes.processor.annotations_prefix;
  return prefix.empty() ? std::string(kDefaultAnnotationsPrefix) : prefix;
}

}  // namespace quorv::config

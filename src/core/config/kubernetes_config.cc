/*
 * Works out the effective push interval: a configured 2 s becomes 5 s, 30 s stays.
 */
#include "core/config/kubernetes_config.h"

namespace quorv::config {

Duration ServiceMonitorConfiguration::ConfigPushIntervalOrDefault() const {
  // Absence is tested first because an empty optional must not be dereferenced.
  if (!config_push_interval || *config_push_interval < kMinConfigPushInterval) return kMinConfigPushInterval;
  return *config_push_interval;
}

}  // namespace quorv::config

#include "wire/dynamic_config.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace quorv::wire {
namespace {

// The Duration message as nanoseconds, when it is a valid duration that fits a signed 64-bit count.
std::optional<std::chrono::nanoseconds> ToNanoseconds(const google::protobuf::Duration& d) {
  constexpr int64_t kMaxSeconds = 315'576'000'000;  // about 10,000 years, the range of the Duration type
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  const int64_t seconds = d.seconds();
  const int64_t nanos = d.nanos();
  if (seconds < -kMaxSeconds || seconds > kMaxSeconds) return std::nullopt;
  if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) return std::nullopt;
  if ((seconds < 0 && nanos > 0) || (seconds > 0 && nanos < 0)) return std::nullopt;
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(total);
}

std::vector<std::string> Sorted(const google::protobuf::RepeatedPtrField<std::string>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

config::DynamicConfiguration FromProto(const std::optional<config::DynamicConfiguration>& static_dynamic,
                                       const ::gateway::GetConfigurationResponse& response) {
  std::chrono::nanoseconds timeout{0};
  std::optional<std::chrono::nanoseconds> from_duration;
  if (response.has_metric_push_timeout()) from_duration = ToNanoseconds(response.metric_push_timeout());
  if (from_duration) {
    timeout = *from_duration;
  } else {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    timeout = std::chrono::seconds(response.legacy_metric_push_timeout());
#pragma GCC diagnostic pop
  }

  config::DynamicConfiguration cfg = static_dynamic ? *static_dynamic : config::DefaultDynamicConfiguration();
  // A section that leaves the timeout out (or sets it below zero) would make every push time out at once until
  // the gateway sends one; the default applies instead.
  if (cfg.metrics_push_timeout <= std::chrono::nanoseconds::zero()) {
    cfg.metrics_push_timeout = config::DefaultDynamicConfiguration().metrics_push_timeout;
  }
  if (timeout > std::chrono::nanoseconds::zero()) cfg.metrics_push_timeout = timeout;
  cfg.disable_span_collection = response.disable_span_collection();
  cfg.datadog_proxy_configuration.include = Sorted(response.datadog_forwarder_metric_name_include_list());
  cfg.datadog_proxy_configuration.exclude = Sorted(response.datadog_forwarder_metric_name_exclude_list());
  return cfg;
}

}  // namespace quorv::wire

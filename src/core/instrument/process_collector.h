#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/instrument/prom/collector.h"

namespace quorv::instrument {

struct ProcessCollectorOptions {
  // The process to report on; none: the current process, taken once at construction.
  std::function<Result<int>()> pid_fn;
  // Put with "_" in front of every name when not empty.
  std::string name_space;
  bool report_open_fds = false;
  // Failures to read the process become gather errors; otherwise the affected metrics are just left out.
  bool report_errors = false;
};

// The standard process metrics from /proc: process_cpu_seconds_total, process_open_fds (when turned on),
// process_max_fds, process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds.
std::shared_ptr<prom::Collector> NewPrometheusProcessCollector(ProcessCollectorOptions options);

}  // namespace quorv::instrument

#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::endpoints::debug {

// The runtime's profilers as the debug bundle takes them. The CPU profiler and the tracer admit one user at a
// time; a start while another holds them fails at once.
class RuntimeProfiler {
 public:
  virtual ~RuntimeProfiler() = default;
  // Starts the CPU profiler writing into the open file fd.
  virtual Error StartCPUProfile(int fd) = 0;
  virtual void StopCPUProfile() = 0;
  // Starts the execution tracer writing into the open file fd.
  virtual Error StartTrace(int fd) = 0;
  virtual void StopTrace() = 0;
  // The name of the profile of all running tasks.
  virtual std::string TaskProfileName() const = 0;
  // Writes the named profile into fd, after a full collection when force_gc is set; false when no profile has
  // that name.
  virtual Result<bool> WriteProfile(std::string_view name, bool force_gc, int fd) = 0;
};

// What this build can take: no CPU profile, no trace and no named profile, so each of them fails.
std::shared_ptr<RuntimeProfiler> PlatformProfiler();

}  // namespace quorv::endpoints::debug

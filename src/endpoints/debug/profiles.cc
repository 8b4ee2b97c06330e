#include "endpoints/debug/profiles.h"

namespace quorv::endpoints::debug {
namespace {

// A native process has no runtime that samples its own stacks and allocations; collecting them would take a
// profiler linked into the build.
class UnavailableProfiler final : public RuntimeProfiler {
 public:
  Error StartCPUProfile(int) override { return errors::New("cpu profiling is not available in this build"); }
  void StopCPUProfile() override {}
  Error StartTrace(int) override { return errors::New("execution tracing is not available in this build"); }
  void StopTrace() override {}
  std::string TaskProfileName() const override { return "threads"; }
  Result<bool> WriteProfile(std::string_view, bool, int) override { return false; }
};

}  // namespace

std::shared_ptr<RuntimeProfiler> PlatformProfiler() { return std::make_shared<UnavailableProfiler>(); }

}  // namespace quorv::endpoints::debug

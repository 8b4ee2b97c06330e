// Configuration files: YAML text in, through the strict decode, the expansion of environment references and the
// validation of the sections that have their own, then written back out as the debug pages show it.
#include <optional>
#include <string>
#include <string_view>

#include "core/config/load.h"
#include "core/config/writer.h"

namespace {

// A fixed environment, so that a run does not depend on the machine's.
std::optional<std::string> Lookup(std::string_view name) {
  if (name == "HOST") return "collector-0";
  if (name == "EMPTY") return "";
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorv::config::Configuration cfg;
  if (!quorv::config::ReadConfiguration(cfg, std::string_view(reinterpret_cast<const char*>(data), size), Lookup)) {
    return 0;
  }
  // Validation failures are answers, not faults: only a crash or a sanitizer report is one.
  (void)cfg.backend.request_batching.Validate();
  (void)cfg.backend.zstd.Validate();
  (void)cfg.datadog_forwarding.Validate();
  (void)cfg.discovery.kubernetes.pod_matching_strategy.Validate();
  (void)cfg.discovery.kubernetes.ValidateAdditionalPodMatching();
  (void)quorv::config::ToYAML(cfg);
  (void)quorv::config::ToJSON(cfg);
  return 0;
}

#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace quorv::kube {

struct ExportedKubeConfig {
  std::string path;
  std::function<void()> cleanup;  // removes the file; its failure is ignored
};

// Runs "kubectl config view --raw --flatten" (found on the search path) and writes what it printed to a new file of the
// temporary directory named "kube_config.yaml" and a random suffix. A failed run gives its standard error text, ": "
// and the run error. command replaces "kubectl" for tests.
Result<ExportedKubeConfig> ExportKubeConfigFile(const std::string& command = "kubectl");

}  // namespace quorv::kube

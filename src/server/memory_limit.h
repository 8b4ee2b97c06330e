#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/error.h"

namespace quorv::server {

// The memory available to the process: the cgroup limit when one is set (v2, then v1), else the host's total
// memory. Root is the file-system root to read from (tests point it at a fixture tree).
Result<uint64_t> AvailableMemory(const std::string& root = "/");

// The process-wide soft memory limit in bytes, 0 when none was set. Memory-hungry components read it to size
// their buffers; nothing enforces it.
uint64_t SoftMemoryLimit();
void SetSoftMemoryLimit(uint64_t bytes);

}  // namespace quorv::server

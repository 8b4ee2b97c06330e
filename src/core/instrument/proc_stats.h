#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/errors/error.h"

// Figures about a process read from /proc, and from the kernel for the current process.
namespace quorv::instrument {

// Open file descriptors of pid (the descriptor used to list them is not counted).
Result<int64_t> CountOpenFDs(int pid);

// Threads of the current process.
Result<int64_t> ThreadCount();

// Processors the current process may run on (its CPU affinity), at least 1.
int UsableCPUs();

struct ProcStat {
  double cpu_seconds = 0;         // user + system
  double start_time_seconds = 0;  // Unix time
  uint64_t virtual_memory_bytes = 0;
  uint64_t resident_memory_bytes = 0;
};

Result<ProcStat> ReadProcStat(int pid);

struct ProcLimits {
  double max_open_files = 0;  // soft limit; unlimited as 2^64 - 1
  double max_address_space = 0;
};

Result<ProcLimits> ReadProcLimits(int pid);

// A field of /proc/self/status given in kB ("VmStk"), in bytes; nothing when the kernel does not have it.
std::optional<uint64_t> StatusBytes(std::string_view field);

}  // namespace quorv::instrument

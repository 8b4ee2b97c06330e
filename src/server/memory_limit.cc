/*
 * Works out how much memory the process may use from files under a given root, and separately
 * keeps a process-wide number for other components to read. AvailableMemory does not touch that
 * number; it changes only through SetSoftMemoryLimit.
 */
#include "server/memory_limit.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>

namespace quorv::server {
namespace {

std::atomic<uint64_t> soft_limit{0};

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<uint64_t> ParseBytes(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be a number, so "max" and an empty first line give nullopt rather than
  // 0.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<uint64_t> AvailableMemory(const std::string& root) {
  std::string base = root.ends_with('/') ? root : root + "/";
  uint64_t host = 0;
  {
    std::ifstream in(base + "proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib >> unit) {
      if (key == "MemTotal:") {
        host = kib * 1024;
        break;
      }
    }
  }
  uint64_t limit = 0;
  // The v1 file is looked at only when the v2 file cannot be opened; a v2 file that says "max"
  // leaves limit at 0 and ends the search.
  if (auto v2 = ReadFirstLine(base + "sys/fs/cgroup/memory.max")) {
    if (auto b = ParseBytes(*v2)) limit = *b;  // "max" means unlimited
  } else if (auto v1 = ReadFirstLine(base + "sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    if (auto b = ParseBytes(*v1)) limit = *b;
  }
  // cgroup v1 reports "unlimited" as a huge number; a limit above the host's memory is no limit.
  if (limit != 0 && (host == 0 || limit < host)) return limit;
  if (host != 0) return host;
  return Fail(errors::New("cannot determine the memory available to the process"));
}

uint64_t SoftMemoryLimit() { return soft_limit.load(std::memory_order_relaxed); }
void SetSoftMemoryLimit(uint64_t bytes) { soft_limit.store(bytes, std::memory_order_relaxed); }

}  // namespace quorv::server

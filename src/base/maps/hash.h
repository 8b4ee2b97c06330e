#pragma once

#include <cstdint>
#include <string_view>

namespace quorv::maps {

// What an immutable map needs of its key type: a 32-bit hash and equality.
class Hasher {
 public:
  virtual ~Hasher() = default;
  virtual uint32_t Hash(std::string_view key) const = 0;
  virtual bool Equal(std::string_view a, std::string_view b) const = 0;
};

// The hasher of every immutable string map: xxHash64 of the bytes keyed by the process's seed, cut to its low
// 32 bits. Stable within one process; a new process draws a new seed, so hash flooding cannot be planned.
class SeededStringHasher final : public Hasher {
 public:
  uint32_t Hash(std::string_view key) const override;
  bool Equal(std::string_view a, std::string_view b) const override { return a == b; }
};

// The one shared instance.
const SeededStringHasher& StringHasher();

// The process's hash seed: random, non-zero, drawn once on first use and fixed afterwards.
uint64_t Seed();

}  // namespace quorv::maps

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Random identifiers (RFC 4122) for things that must be told apart across restarts and requests: the collector
// instance, each build-information report, each accepted log-level change.
namespace quorv::uuid {

class UUID {
 public:
  enum class Variant { kReserved, kRFC4122, kMicrosoft, kFuture };

  // The zero value: all 16 bytes 0, meaning "no identifier".
  constexpr UUID() = default;
  explicit constexpr UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // The binary form: exactly 16 bytes.
  static Result<UUID> FromBytes(std::span<const uint8_t> bytes);
  // The text forms: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (either case), the same in braces or after
  // "urn:uuid:", and the 32 hexadecimal digits without dashes.
  static Result<UUID> Parse(std::string_view text);

  bool IsZeroValue() const;
  // The 36-character text form in lower case.
  std::string String() const;
  // The database column form: the 32 lower-case hexadecimal digits without dashes; nothing for the zero value.
  std::optional<std::string> Value() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  Variant GetVariant() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

  template <class H>
  friend H AbslHashValue(H h, const UUID& u) {
    return H::combine(std::move(h), u.bytes_);
  }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A random version-4 value from the operating system's cryptographic source, or the source's error.
Result<UUID> NewRandom();

// As NewRandom; a failing random source is unrecoverable for the process, so New reports it on standard error
// and aborts.
UUID New();

}  // namespace quorv::uuid

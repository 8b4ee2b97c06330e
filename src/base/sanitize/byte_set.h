#pragma once

#include <array>
#include <string_view>

namespace quorv::sanitize {

// A set of byte values, built at compile time, for the per-byte tests of the name rules.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
  }
  constexpr ByteSet With(std::string_view bytes) const {
    ByteSet s = *this;
    for (char c : bytes) s.in_[static_cast<unsigned char>(c)] = true;
    return s;
  }
  constexpr ByteSet WithRange(char lo, char hi) const {
    ByteSet s = *this;
    for (int c = static_cast<unsigned char>(lo); c <= static_cast<unsigned char>(hi); ++c) s.in_[c] = true;
    return s;
  }
  constexpr bool Has(char c) const { return in_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> in_{};
};

inline constexpr ByteSet kLetters = ByteSet().WithRange('a', 'z').WithRange('A', 'Z');
inline constexpr ByteSet kAlphanumerics = kLetters.WithRange('0', '9');

}  // namespace quorv::sanitize

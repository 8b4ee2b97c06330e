#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/errors/error.h"
#include "endpoints/dfa/automaton.h"

// Full-match regular expressions over bytes: a pattern in RE2 syntax becomes a deterministic automaton, so that
// matching is one table lookup per byte, never backtracks and allocates nothing. Every pattern is anchored at both
// ends; constructs that need more than the next byte to decide (anchors, word boundaries, lazy quantifiers) are
// refused.
namespace quorv::endpoints::dfa {

// The size limit of New: 1250 instructions of kInstSize units.
inline constexpr uint64_t kDefaultSizeLimit = 50000;

class Regexp {
 public:
  // Whether the whole input matches.
  bool Match(std::span<const uint8_t> input) const {
    return automaton_.Match(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  }
  bool MatchString(std::string_view input) const { return automaton_.Match(input); }

  const Automaton& automaton() const { return automaton_; }

 private:
  friend Result<Regexp> NewWithLimit(std::string_view pattern, uint64_t limit);
  explicit Regexp(Automaton a) : automaton_(std::move(a)) {}
  Automaton automaton_;
};

Result<Regexp> NewWithLimit(std::string_view pattern, uint64_t limit);
inline Result<Regexp> New(std::string_view pattern) { return NewWithLimit(pattern, kDefaultSizeLimit); }

}  // namespace quorv::endpoints::dfa

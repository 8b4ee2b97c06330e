#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "endpoints/dfa/syntax.h"

// The byte-level program of a pattern and the deterministic automaton built from it before any input is seen.
namespace quorv::endpoints::dfa {

enum class InstOp : uint8_t { kMatch = 0, kJmp = 1, kSplit = 2, kRange = 3 };

// An instruction; all zero is a match. kRange consumes one byte in [range_start, range_end] and goes on with the
// next instruction; kSplit follows split_a first, then split_b.
struct Inst {
  uint32_t to = 0;
  uint32_t split_a = 0;
  uint32_t split_b = 0;
  uint8_t range_start = 0;
  uint8_t range_end = 0;
  InstOp op = InstOp::kMatch;
};
using Prog = std::vector<Inst>;

// Units that one instruction counts against a compilation's size limit.
inline constexpr uint64_t kInstSize = 40;
// The most states an automaton may have, the dead state included.
inline constexpr size_t kStateLimit = 10000;

// The errors of refused constructs and of the two resource limits; the operations return these values.
const Error& ErrNoEmpty();         // "zero width assertions not allowed"
const Error& ErrNoWordBoundary();  // "word boundaries are not allowed"
const Error& ErrNoLazy();          // "lazy quantifiers are not allowed"
const Error& ErrCompiledTooBig();  // "too many instructions"
Error ErrTooManyStates();          // "dfa contains more than 10000 states"

// Compiles a syntax tree into a program ending in one kMatch; size_limit bounds the instructions times kInstSize.
Result<Prog> Compile(const Node& root, uint64_t size_limit);

// A finished automaton: 256 transitions per state. State 0 is dead, state 1 the start. Read-only, so any number
// of threads may match against it at once.
class Automaton {
 public:
  static constexpr uint32_t kDead = 0;
  static constexpr uint32_t kStart = 1;

  // Expands every state reachable from the program's start; fails past kStateLimit states.
  static Result<Automaton> Build(const Prog& prog, std::string orig);

  uint32_t Start() const { return kStart; }
  bool IsMatch(uint32_t s) const { return s < num_states_ && match_[s] != 0; }
  bool CanMatch(uint32_t s) const { return s > 0 && s < num_states_; }
  static bool WillAlwaysMatch(uint32_t) { return false; }
  uint32_t Accept(uint32_t s, uint8_t b) const { return s < num_states_ ? next_[size_t{s} * 256 + b] : kDead; }
  size_t NumStates() const { return num_states_; }
  const std::string& Orig() const { return orig_; }

  // Whether the whole input matches: one lookup per byte, stopping at the dead state.
  bool Match(std::string_view input) const {
    const uint32_t* next = next_.data();
    uint32_t s = kStart;
    for (unsigned char b : input) {
      s = next[size_t{s} * 256 + b];
      if (s == kDead) return false;
    }
    return match_[s] != 0;
  }

 private:
  std::vector<uint32_t> next_;  // num_states_ rows of 256
  std::vector<uint8_t> match_;
  uint32_t num_states_ = 0;
  std::string orig_;
};

// Compiles the tree and builds its automaton; the first error is returned unchanged.
Result<Automaton> NewParsedWithLimit(std::string_view pattern, const Node& root, uint64_t size_limit);

}  // namespace quorv::endpoints::dfa

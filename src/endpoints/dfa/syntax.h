#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

// A parser of RE2 pattern syntax into a syntax tree, with the flags of a standard RE2 compile: Perl classes and
// groups, Unicode classes, one-line mode, and classes that may match a newline. Patterns are first checked by RE2
// itself, so a syntax error carries RE2's own message; this parser then builds the tree the automaton compiler
// reads.
namespace quorv::endpoints::dfa {

enum class NodeKind : uint8_t {
  kNoMatch,
  kEmptyMatch,
  kLiteral,
  kClass,
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
};

struct Node {
  NodeKind kind = NodeKind::kEmptyMatch;
  bool fold_case = false;
  bool non_greedy = false;
  // A literal's code points, in order.
  std::vector<char32_t> runes;
  // A class's inclusive ranges, in increasing order, already case-folded and negated as the pattern asks.
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<std::unique_ptr<Node>> subs;
  int min = 0;
  int max = -1;  // -1: no maximum
};

// Parses pattern; fails with RE2's message for a pattern RE2 refuses, and with a message of its own for the few
// constructs RE2 accepts that cannot be expressed over characters (\C).
Result<std::unique_ptr<Node>> Parse(std::string_view pattern);

// The members of r's simple case-folding orbit other than r, in increasing order.
std::vector<char32_t> CaseOrbit(char32_t r);

}  // namespace quorv::endpoints::dfa

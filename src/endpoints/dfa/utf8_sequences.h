#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors/error.h"

// Byte-level forms of code-point ranges: the automaton compiler turns every character class into alternatives of
// byte ranges, one per position of a UTF-8 encoding.
namespace quorv::endpoints::dfa {

// An inclusive range of byte values.
struct ByteRange {
  uint8_t start = 0;
  uint8_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// One range per byte position: a byte string matches when it has exactly that many bytes, each in its range.
using Sequence = std::vector<ByteRange>;
using Sequences = std::vector<Sequence>;

// An inclusive range of code points, as a work item of the conversion.
struct ScalarRange {
  int32_t start = 0;
  int32_t end = 0;
  bool Valid() const { return start <= end; }
};
using RangeStack = std::vector<ScalarRange>;

// The sequences whose strings are exactly the UTF-8 encodings of the code points from start to end, in increasing
// code-point order; surrogates have no encoding and contribute nothing. The two lists are emptied and reused, so a
// caller converting many ranges passes the same ones in again.
void SequencesOfRange(int32_t start, int32_t end, Sequences& out, RangeStack& stack);

// The sequence whose position i ranges from start[i] to end[i]; both encodings must be 2 to 4 bytes long and of
// one length ("byte slices must be the same length", "invalid encoded byte length").
Result<Sequence> SequenceFromEncodedRange(std::span<const uint8_t> start, std::span<const uint8_t> end);

}  // namespace quorv::endpoints::dfa

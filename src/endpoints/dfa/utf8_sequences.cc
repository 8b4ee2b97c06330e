/*
 * Cuts a range of code points into pieces whose UTF-8 forms can be written as one byte range per
 * position. SequencesOfRange keeps cutting the piece in hand until its two ends have encodings of
 * one length and its byte positions vary independently, then pairs the encoded ends byte by byte.
 * At a cut the lower part stays in hand and the upper part waits on the stack, which keeps the
 * output in increasing order.
 */
#include "endpoints/dfa/utf8_sequences.h"

namespace quorv::endpoints::dfa {
namespace {

// Returned by Pop for an empty stack. Its start lies above its end, so it cannot equal a valid
// piece.
constexpr ScalarRange kNilScalarRange{0xFFFF, 0};

int32_t MaxScalarValue(int n) {
  switch (n) {
    case 1: return 0x7F;
    case 2: return 0x7FF;
    case 3: return 0xFFFF;
    default: return 0x10FFFF;
  }
}

// UTF-8 form of a code point that is known to be encodable; returns the byte count.
int Encode(int32_t r, uint8_t* out) {
  if (r <= 0x7F) {
    out[0] = static_cast<uint8_t>(r);
    return 1;
  }
  if (r <= 0x7FF) {
    out[0] = static_cast<uint8_t>(0xC0 | (r >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r <= 0xFFFF) {
    out[0] = static_cast<uint8_t>(0xE0 | (r >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (r >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (r & 0x3F));
  return 4;
}

ScalarRange Pop(RangeStack& stack) {
  if (stack.empty()) return kNilScalarRange;
  ScalarRange r = stack.back();
  stack.pop_back();
  return r;
}

bool IsNil(const ScalarRange& r) { return r.start == kNilScalarRange.start && r.end == kNilScalarRange.end; }

}  // namespace

Result<Sequence> SequenceFromEncodedRange(std::span<const uint8_t> start, std::span<const uint8_t> end) {
  if (start.size() != end.size()) return Fail(errors::New("byte slices must be the same length"));
  if (start.size() < 2 || start.size() > 4) return Fail(errors::New("invalid encoded byte length"));
  Sequence s(start.size());
  for (size_t i = 0; i < start.size(); ++i) s[i] = ByteRange{start[i], end[i]};
  return s;
}

void SequencesOfRange(int32_t start, int32_t end, Sequences& out, RangeStack& stack) {
  out.clear();
  stack.clear();
  stack.push_back(ScalarRange{start, end});
  ScalarRange r = Pop(stack);
  uint8_t sb[4];
  uint8_t eb[4];
  while (!IsNil(r)) {
    // Surrogates have no encoding: cut them out, leaving the halves around them.
    if (r.start < 0xE000 && r.end > 0xD7FF) {
      stack.push_back(ScalarRange{0xE000, r.end});
      r.end = 0xD7FF;
      continue;
    }
    // A range wholly inside the surrogates, such as 0xD800 to 0xDFFF, leaves two inverted halves,
    // which are dropped here.
    if (!r.Valid()) {
      r = Pop(stack);
      continue;
    }
    bool cut = false;
    for (int n = 1; n < 4; ++n) {
      int32_t max = MaxScalarValue(n);
      // Ends of different encoded lengths cannot be paired: 0x41 to 0x100 becomes 0x41 to 0x7F and
      // 0x80 to 0x100.
      if (r.start <= max && max < r.end) {
        stack.push_back(ScalarRange{max + 1, r.end});
        r.end = max;
        cut = true;
        break;
      }
    }
    if (cut) continue;
    // One-byte pieces are emitted directly because SequenceFromEncodedRange refuses lengths below
    // 2.
    if (r.end <= 0x7F) {
      out.push_back(Sequence{ByteRange{static_cast<uint8_t>(r.start), static_cast<uint8_t>(r.end)}});
      r = Pop(stack);
      continue;
    }
    // When the ends differ above the low 6*i bits, those bits must run from all zeros to all ones.
    // For 0x90 to 0x17F, the start is unaligned, so 0x90 to 0xBF is split off as [C2][90-BF]; the
    // rest, 0xC0 to 0x17F, is aligned and gives [C3-C5][80-BF].
    for (int i = 1; i < 4; ++i) {
      int32_t m = (int32_t{1} << (6 * i)) - 1;
      if ((r.start & ~m) != (r.end & ~m)) {
        if ((r.start & m) != 0) {
          stack.push_back(ScalarRange{(r.start | m) + 1, r.end});
          r.end = r.start | m;
          cut = true;
          break;
        }
        if ((r.end & m) != m) {
          stack.push_back(ScalarRange{r.end & ~m, r.end});
          r.end = (r.end & ~m) - 1;
          cut = true;
          break;
        }
      }
    }
    if (cut) continue;
    int n = Encode(r.start, sb);
    int m = Encode(r.end, eb);
    if (auto seq = SequenceFromEncodedRange(std::span<const uint8_t>(sb, n), std::span<const uint8_t>(eb, m))) {
      out.push_back(std::move(*seq));
    }
    r = Pop(stack);
  }
}

}  // namespace quorv::endpoints::dfa

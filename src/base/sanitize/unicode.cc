/*
 * Decodes and encodes single UTF-8 characters and answers simple class and case questions about
 * code points. ASCII is settled by direct comparison; other code points are looked up by binary
 * search in tables defined elsewhere. Decoding never fails outright: malformed input yields
 * kRuneError with size 1, so a caller can step over one byte and go on.
 */
#include "base/sanitize/unicode.h"

#include <algorithm>

namespace quorv::sanitize {
namespace unicode_tables {
// The searches below rely on order: ranges must ascend by lo without overlapping, and case
// mappings must ascend by from.
extern const Range kUpper[];
extern const size_t kUpperLen;
extern const Range kLetter[];
extern const size_t kLetterLen;
extern const Range kDigit[];
extern const size_t kDigitLen;
extern const CaseMapping kToLower[];
extern const size_t kToLowerLen;
}  // namespace unicode_tables

namespace {

using unicode_tables::Range;

// Finds the first range that starts after r and steps back to the one that could hold it. The
// stride admits only every stride-th value: a range 0x100 to 0x104 with stride 2 holds 0x102 but
// not 0x101.
bool InRanges(const Range* ranges, size_t n, char32_t r) {
  const Range* end = ranges + n;
  const Range* it = std::upper_bound(ranges, end, r, [](char32_t v, const Range& rg) { return v < rg.lo; });
  if (it == ranges) return false;
  --it;
  return r <= it->hi && (r - it->lo) % it->stride == 0;
}

bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Each length is checked before the bytes it covers are read. For E2 82 AC the payload bits 0x2,
// 0x02 and 0x2C combine to 0x2000 + 0x80 + 0x2C = 0x20AC.
DecodedRune DecodeRune(std::span<const char> b) {
  if (b.empty()) return {kRuneError, 0};
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  const unsigned char c0 = u(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  if (c0 < 0xC2 || c0 > 0xF4) return bad;  // continuation byte, overlong lead or beyond U+10FFFF
  if (c0 < 0xE0) {
    if (b.size() < 2 || !Cont(u(1))) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (u(1) & 0x3F)), 2};
  }
  // The second byte's range rules out overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // E0 80 AF fails here because 0x80 is below 0xA0, and the surrogate ED A0 80 because 0xA0 is
  // above 0x9F.
  if (c0 == 0xE0) lo = 0xA0;
  if (c0 == 0xED) hi = 0x9F;
  if (c0 == 0xF0) lo = 0x90;
  if (c0 == 0xF4) hi = 0x8F;
  if (b.size() < 2 || u(1) < lo || u(1) > hi) return bad;
  if (c0 < 0xF0) {
    if (b.size() < 3 || !Cont(u(2))) return bad;
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (u(1) & 0x3F) << 6 | (u(2) & 0x3F)), 3};
  }
  if (b.size() < 4 || !Cont(u(2)) || !Cont(u(3))) return bad;
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (u(1) & 0x3F) << 12 | (u(2) & 0x3F) << 6 | (u(3) & 0x3F)), 4};
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Must precede the three-byte case, whose range includes the surrogates.
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= 0x10FFFF) return 4;
  return -1;
}

int EncodeRune(char32_t r, char* out) {
  switch (RuneLen(r)) {
    case 1: out[0] = static_cast<char>(r); return 1;
    case 2:
      out[0] = static_cast<char>(0xC0 | (r >> 6));
      out[1] = static_cast<char>(0x80 | (r & 0x3F));
      return 2;
    case 3:
      out[0] = static_cast<char>(0xE0 | (r >> 12));
      out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (r & 0x3F));
      return 3;
    case 4:
      out[0] = static_cast<char>(0xF0 | (r >> 18));
      out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out[3] = static_cast<char>(0x80 | (r & 0x3F));
      return 4;
    // Recurses only once, as kRuneError has a three-byte form; out therefore needs 3 bytes even
    // though RuneLen(r) is -1.
    default: return EncodeRune(kRuneError, out);
  }
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return InRanges(unicode_tables::kUpper, unicode_tables::kUpperLen, r);
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds upper case onto lower; the neighbours '@' and '[' become '`' and '{',
  // just outside a to z.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return InRanges(unicode_tables::kLetter, unicode_tables::kLetterLen, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return InRanges(unicode_tables::kDigit, unicode_tables::kDigitLen, r);
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* begin = unicode_tables::kToLower;
  const auto* end = begin + unicode_tables::kToLowerLen;
  const auto* it =
      std::lower_bound(begin, end, r, [](const unicode_tables::CaseMapping& m, char32_t v) { return m.from < v; });
  // lower_bound may stop at a larger key, so only an exact match is mapped; otherwise r is
  // returned unchanged.
  return (it != end && it->from == r) ? it->to : r;
}

}  // namespace quorv::sanitize

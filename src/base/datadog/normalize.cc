/*
 * Normalises a tag inside its own storage, in up to two passes after a quick check for tags that
 * need no change. The first pass lower-cases, finds where the result begins and ends, and records
 * runs of illegal characters as byte ranges in the lent buffer. The second shrinks those ranges to
 * one underscore by shifting the rest left.
 */
#include "base/datadog/normalize.h"

#include <cstring>

#include "base/sanitize/unicode.h"

namespace quorv::datadog {
namespace {

// Tags longer than this many bytes are cut even when they hold fewer than maxTagLength characters.
constexpr size_t kMaxTagBytes = 2 * maxTagLength;

bool IsLowerOrColon(char c) { return (c >= 'a' && c <= 'z') || c == ':'; }

bool IsNormalizedChar(char c) {
  return IsLowerOrColon(c) || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
}

// One scan: a tag already in normalised ASCII form comes back untouched.
bool IsNormalizedASCIITag(std::span<const char> tag) {
  if (tag.size() > static_cast<size_t>(maxTagLength)) return false;
  // Reads the first byte, so the tag must not be empty; NormalizeTag tests that beforehand.
  if (!IsLowerOrColon(tag[0])) return false;
  for (size_t i = 1; i < tag.size(); ++i) {
    char c = tag[i];
    if (IsNormalizedChar(c)) continue;
    if (c == '_' && i + 1 < tag.size() && IsNormalizedChar(tag[i + 1])) continue;
    return false;
  }
  return true;
}

}  // namespace

Normalizer NewNormalizerWithBuffer(std::vector<std::pair<int, int>>* cuts_buffer) { return Normalizer(cuts_buffer); }

std::span<char> Normalizer::NormalizeTag(std::span<char> tag) {
  if (tag.empty() || IsNormalizedASCIITag(tag)) return tag;

  std::vector<std::pair<int, int>>& cuts = *cuts_buffer_;
  cuts.clear();
  size_t trim = 0;
  int chars = 0;
  size_t end = 0;
  for (size_t i = 0; i < tag.size();) {
    const char c = tag[i];
    size_t jump = 1;
    if (IsLowerOrColon(c)) {
      ++chars;
    } else if (c >= 'A' && c <= 'Z') {
      tag[i] = static_cast<char>(c + 32);
      ++chars;
    } else {
      auto [r, size] = sanitize::DecodeRune(tag.subspan(i));
      jump = static_cast<size_t>(size);
      if (sanitize::IsUpper(r)) {
        char32_t lower = sanitize::ToLower(r);
        // A lower-case form of another encoded length would not fit in place, so the upper-case
        // letter stays.
        if (sanitize::RuneLen(lower) == size) {
          sanitize::EncodeRune(lower, tag.data() + i);
          r = lower;
        }
      }
      if (sanitize::IsLetter(r)) {
        ++chars;
      } else if (chars == 0) {
        trim = i + jump;
      } else if (sanitize::IsDigit(r) || r == '.' || r == '/' || r == '-') {
        ++chars;
      } else {
        ++chars;
        // In "foo!!bar" the first '!' records (3, 4) and the second, at 4, extends it to (3, 5).
        if (!cuts.empty() && static_cast<size_t>(cuts.back().second) >= i) {
          cuts.back().second += static_cast<int>(jump);
        } else {
          cuts.emplace_back(static_cast<int>(i), static_cast<int>(i + jump));
        }
      }
    }
    end = i + jump;
    // Tested after a whole character is taken, so none is split.
    if (end >= kMaxTagBytes || chars >= maxTagLength) break;
    i = end;
  }

  std::span<char> out = tag.subspan(trim, end - trim);
  if (cuts.empty()) return out;
  size_t len = out.size();
  // Turns offsets in tag into offsets in out. For "1a!!b!!c", trim is 1 and the cut (2, 4) becomes
  // (1, 3); delta then grows to 2, so (5, 7) becomes (3, 5).
  size_t delta = trim;
  for (const auto& [cut_start, cut_end] : cuts) {
    size_t s = static_cast<size_t>(cut_start) - delta;
    size_t e = static_cast<size_t>(cut_end) - delta;
    if (e >= len) {
      len = s;  // a trailing run of illegal characters is dropped, not replaced
      break;
    }
    out[s] = '_';
    std::memmove(out.data() + s + 1, out.data() + e, len - e);
    len -= e - s - 1;
    delta += e - s - 1;
  }
  return out.first(len);
}

}  // namespace quorv::datadog

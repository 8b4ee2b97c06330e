/*
 * Maps text to lower or upper case and copies only when something changes. ToLower and ToUpper
 * hand MapCase one function for ASCII bytes and one for decoded characters; the first byte of 0x80
 * or more decides for the second.
 */
#include "scrape/relabel/case.h"

#include <algorithm>
#include <span>

#include "base/sanitize/unicode.h"
#include "scrape/relabel/case_tables.h"

namespace quorv::relabel {

namespace {

// The result views either s or scratch, so it holds only until scratch is next written. s must not
// point into scratch, which is cleared before s is read.
template <class AsciiMap, class RuneMap>
std::string_view MapCase(std::string_view s, std::string& scratch, AsciiMap ascii, RuneMap rune) {
  bool is_ascii = true;
  bool changes = false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      is_ascii = false;
      break;
    }
    changes = changes || ascii(c) != c;
  }
  if (is_ascii) {
    if (!changes) return s;
    scratch.assign(s);
    for (char& c : scratch) c = ascii(c);
    return scratch;
  }
  scratch.clear();
  scratch.reserve(s.size() + 4);
  size_t i = 0;
  changes = false;
  while (i < s.size()) {
    const sanitize::DecodedRune d = sanitize::DecodeRune(std::span<const char>(s.data() + i, s.size() - i));
    // A genuine U+FFFD in the input decodes to the same rune but with size 3, and is copied
    // unchanged.
    const bool invalid = d.rune == sanitize::kRuneError && d.size == 1;
    const char32_t mapped = invalid ? sanitize::kRuneError : rune(d.rune);
    if (!invalid && mapped == d.rune) {
      scratch.append(s.substr(i, static_cast<size_t>(d.size)));
    } else {
      char enc[4];
      scratch.append(enc, static_cast<size_t>(sanitize::EncodeRune(mapped, enc)));
      changes = true;
    }
    i += static_cast<size_t>(d.size);
  }
  return changes ? std::string_view(scratch) : s;
}

}  // namespace

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  using case_tables::UpperRun;
  const UpperRun* end = case_tables::kUpper + case_tables::kUpperLen;
  const UpperRun* it =
      std::upper_bound(case_tables::kUpper, end, r, [](char32_t v, const UpperRun& run) { return v < run.lo; });
  if (it == case_tables::kUpper) return r;
  --it;
  // The run found is the last with lo <= r, so the table must be sorted by lo. With lo 0x101, hi
  // 0x12F, stride 2 and delta -1, 0x103 becomes 0x102, while 0x102 is off the stride and stays.
  if (r > it->hi || (r - it->lo) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + it->delta);
}

std::string_view ToLower(std::string_view s, std::string& scratch) {
  return MapCase(
      s, scratch, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; },
      [](char32_t r) { return sanitize::ToLower(r); });
}

std::string_view ToUpper(std::string_view s, std::string& scratch) {
  return MapCase(
      s, scratch, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; },
      [](char32_t r) { return ToUpperRune(r); });
}

}  // namespace quorv::relabel

#include "base/strconv/quote.h"

#include <cstdint>
#include <span>

#include "base/sanitize/unicode.h"

namespace quorv::strconv {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printability outside ASCII, after Go's unicode.IsPrint for the ranges that matter in practice: C1 controls,
// the no-break and other non-ASCII spaces, format characters, line and paragraph separators, private use and
// non-characters are escaped. Unassigned code points are treated as printable.
bool IsPrintNonASCII(uint32_t r) {
  if (r < 0xA1) return false;  // C1 controls and U+00A0
  if (r == 0xAD) return false;
  if (r == 0x61C || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;  // supplementary private use planes
  return true;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void AppendRuneEscape(std::string& out, uint32_t r) {
  const int digits = r < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const sanitize::DecodedRune rune = sanitize::DecodeRune(std::span<const char>(s).subspan(i));
    if (rune.Invalid()) {
      AppendHexByte(out, c);
      ++i;
      continue;
    }
    if (IsPrintNonASCII(rune.rune)) {
      out.append(s.substr(i, rune.size));
    } else {
      AppendRuneEscape(out, rune.rune);
    }
    i += rune.size;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

}  // namespace quorv::strconv

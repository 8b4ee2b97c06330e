/*
 * Appends JSON text for strings, numbers and configured values to a caller's string. There are two
 * styles: the field style, with floats in fixed notation and few short escapes, and the general
 * style for anything inside an object or array. Strings of both styles go through one escaper that
 * takes a flag, while floats have a function for each style. AppendJSONValue picks the style at
 * the top level, and AppendNested keeps to the general one as it recurses.
 */
#include "core/log/json_append.h"

#include <array>
#include <charconv>
#include <cmath>
#include <span>

#include "base/sanitize/unicode.h"

namespace quorv::log {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that are copied unchanged inside a JSON string.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so they leave the fast path and are checked as UTF-8. 0x7f
  // counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

inline bool Plain(unsigned char c) { return kPlain[c]; }

void AppendControl(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// general: the rules of a general-purpose JSON writer (\b, \f, U+2028, U+2029) used inside nested values.
void Escape(std::string& out, std::string_view s, bool general) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Unescaped stretches are copied in one append; the code below then handles the single byte or
    // sequence that stopped the run.
    size_t run = i;
    while (run < n && Plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
          if (general) {
            out += "\\b";
          } else {
            AppendControl(out, c);
          }
          break;
        case '\f':
          if (general) {
            out += "\\f";
          } else {
            AppendControl(out, c);
          }
          break;
        default: AppendControl(out, c);
      }
      ++i;
      continue;
    }
    const sanitize::DecodedRune rune = sanitize::DecodeRune(std::span<const char>(s).subspan(i));
    if (rune.Invalid()) {
      out += "\\ufffd";
      // Only one byte is skipped, so decoding restarts at the next one and each bad byte gets its
      // own replacement: c0 af yields two.
      ++i;
      continue;
    }
    if (general && (rune.rune == 0x2028 || rune.rune == 0x2029)) {
      out += rune.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, static_cast<size_t>(rune.size));
    }
    i += static_cast<size_t>(rune.size);
  }
}

template <class T>
void AppendChars(std::string& out, T v) {
  // The longest 64-bit integer, the lowest int64_t, takes 20 characters with its sign.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, res.ptr);
}

// Returns true when it has written v; false means v is finite and still has to be written.
bool AppendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    return false;
  }
  return true;
}

// Exponent form below 1e-6 and from 1e21 on, with at least two exponent digits trimmed to one ("1e-7").
void AppendGeneralFloat(std::string& out, double v) {
  if (AppendNonFinite(out, v)) return;
  double a = std::fabs(v);
  // Zero is excluded, or it would fall under the 1e-6 bound and be written with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    size_t len = res.ptr - buf;
    // to_chars writes 1e-7 as "1e-07"; the last digit moves over the zero to give "1e-7". Positive
    // exponents start at 21 here and need no trimming.
    if (len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
      buf[len - 2] = buf[len - 1];
      --len;
    }
    out.append(buf, len);
    return;
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Keys and
// strings inside use the general escapes.
void AppendNested(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        Escape(out, k, true);
        out += "\":";
        AppendNested(out, item);
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendNested(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      out += '"';
      Escape(out, v.get_ref<const std::string&>(), true);
      out += '"';
      return;
    case nlohmann::json::value_t::number_float: AppendGeneralFloat(out, v.get<double>()); return;
    case nlohmann::json::value_t::number_integer: AppendInt(out, v.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: AppendUint(out, v.get<uint64_t>()); return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::binary:  // not produced by the configuration reader
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::null: out += "null"; return;
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) { Escape(out, s, false); }

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  Escape(out, s, false);
  out += '"';
}

void AppendInt(std::string& out, int64_t v) { AppendChars(out, v); }
void AppendUint(std::string& out, uint64_t v) { AppendChars(out, v); }

void AppendFloat(std::string& out, double v) {
  if (AppendNonFinite(out, v)) return;
  // Fixed notation of a double needs at most 309 integer digits or 1074 fraction digits (subnormals).
  char buf[1100];
  // The longest case is a sign, "0." and 1074 digits, 1077 characters, so the conversion cannot
  // run out of room and its error code is not checked.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Only strings and floats differ by position: 1e21 is written out in full here but as 1e+21 inside
// an array. Other scalars look the same in both places.
void AppendJSONValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: AppendQuoted(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::number_float: AppendFloat(out, v.get<double>()); return;
    default: AppendNested(out, v);
  }
}

}  // namespace quorv::log

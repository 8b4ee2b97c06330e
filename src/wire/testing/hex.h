/*
 * Converts between byte strings and spaced hex text, so that tests can state their input legibly
 * and print differences the same way.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorv::wire::testing {

// "0A 06 0a 01" -> bytes; blanks anywhere are ignored.
inline std::string Hex(std::string_view text) {
  std::string out;
  int nibbles = 0;
  unsigned cur = 0;
  for (char c : text) {
    unsigned v;
    if (c >= '0' && c <= '9') {
      v = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = static_cast<unsigned>(c - 'A' + 10);
    } else {
      continue;
    }
    cur = cur << 4 | v;
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(cur));
      nibbles = 0;
      cur = 0;
    }
  }
  // A digit left without a partner is dropped: "0A 1" gives the single byte 0A.
  return out;
}

// Bytes -> "0A 06 0A 01", for readable failures.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would make c >> 4 index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace quorv::wire::testing

#include "base/encoding/base64.h"

#include <array>
#include <cstdint>
#include <utility>

namespace quorv::encoding {
namespace {

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Symbol values of the 62 letters and digits; the two last symbols of each alphabet are checked apart, so one
// table serves every combination a reader accepts.
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < 62; ++i) t[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

void AppendBase64(std::string& out, std::string_view data, Base64Format format) {
  const std::string_view alphabet = format.alphabet == Base64Alphabet::kURL ? kURLAlphabet : kStandardAlphabet;
  out.reserve(out.size() + (data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (format.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
}

std::string Base64Encode(std::string_view data, Base64Format format) {
  std::string out;
  AppendBase64(out, data, format);
  return out;
}

std::expected<std::string, Base64Error> Base64DecodeOrError(std::string_view text, Base64Reading reading) {
  const auto fail = [](size_t offset) { return std::unexpected(Base64Error{offset}); };
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;  // data symbols
  size_t padding = 0;
  size_t group_start = 0;    // offset of the first symbol of the last group
  size_t padding_start = 0;  // and of its first '='
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (reading.skip_space && IsSpace(ch)) continue;
    if (ch == '=') {
      if (padding == 0) padding_start = i;
      // Padding stands for the third and fourth symbols of a group only.
      if ((symbols + padding) % 4 < 2) return fail(padding_start);
      ++padding;
      continue;
    }
    if (padding > 0) return fail(padding_start);  // data after padding
    int v = kValues[static_cast<unsigned char>(ch)];
    if (v < 0) {
      if ((ch == '+' && reading.standard) || (ch == '-' && reading.url)) {
        v = 62;
      } else if ((ch == '/' && reading.standard) || (ch == '_' && reading.url)) {
        v = 63;
      } else {
        return fail(i);
      }
    }
    if (symbols % 4 == 0) group_start = i;
    ++symbols;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (padding > 0) {
    if ((symbols + padding) % 4 != 0) return fail(padding_start);
  } else if (symbols % 4 == 1 || (symbols % 4 != 0 && !reading.padding_optional)) {
    // A lone symbol holds less than a byte; a short group needs its padding where padding is required.
    return fail(group_start);
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Reading reading) {
  auto decoded = Base64DecodeOrError(text, reading);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace quorv::encoding

#include "core/instrument/scope/sanitize.h"

namespace quorv::instrument::scope {
namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at in[pos]; malformed input yields the replacement rune with width 1, so every bad
// byte becomes one replaced character.
char32_t DecodeRune(std::string_view in, size_t pos, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  unsigned char c0 = b(pos);
  *width = 1;
  if (c0 < 0x80) return c0;
  size_t left = in.size() - pos;
  auto cont = [&](size_t i) { return i < left && (b(pos + i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *width = 2;
    return char32_t(c0 & 0x1F) << 6 | (b(pos + 1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(pos + 1) & 0x3F) << 6 | (b(pos + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    *width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(pos + 1) & 0x3F) << 12 | char32_t(b(pos + 2) & 0x3F) << 6 |
                 (b(pos + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    *width = 4;
    return r;
  }
  return kRuneError;
}

void AppendRune(char32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

bool ValidCharacters::Contains(char32_t c) const {
  for (const auto& r : ranges) {
    if (c >= r.low && c <= r.high) return true;
  }
  for (char32_t x : characters) {
    if (x == c) return true;
  }
  return false;
}

std::vector<CharRange> AlphanumericRanges() { return {{U'a', U'z'}, {U'A', U'Z'}, {U'0', U'9'}}; }

std::vector<CharRange> AllCharacterRanges() { return {{0, 0x10FFFF}}; }

CharacterSet::CharacterSet(const ValidCharacters& valid) : everything_(false), valid_(valid) {
  for (char32_t c = 0; c < 128; ++c) ascii_[c] = valid.Contains(c);
  // A set holding every code point (including the replacement rune that stands for bad bytes) changes nothing.
  for (const auto& r : valid.ranges) {
    if (r.low == 0 && r.high >= 0x10FFFF) everything_ = true;
  }
}

bool CharacterSet::Accepts(std::string_view in) const {
  if (everything_) return true;
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (!ascii_[c]) return false;
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(in, i, &w);
    if (!valid_.Contains(r)) return false;
    i += w;
  }
  return true;
}

void CharacterSet::SanitizeTo(std::string_view in, char32_t replacement, std::string* out) const {
  if (everything_) {
    out->append(in);
    return;
  }
  out->reserve(out->size() + in.size());
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      if (ascii_[c]) {
        out->push_back(static_cast<char>(c));
      } else {
        AppendRune(replacement, out);
      }
      ++i;
      continue;
    }
    size_t w;
    char32_t r = DecodeRune(in, i, &w);
    if (valid_.Contains(r)) {
      out->append(in.substr(i, w));
    } else {
      AppendRune(replacement, out);
    }
    i += w;
  }
}

Sanitizer::Sanitizer(const std::optional<SanitizeOptions>& options) {
  if (!options) return;
  name_ = CharacterSet(options->name_characters);
  key_ = CharacterSet(options->key_characters);
  value_ = CharacterSet(options->value_characters);
  replacement_ = options->replacement_character;
}

std::string Sanitizer::Apply(const CharacterSet& set, std::string_view in) const {
  if (set.Accepts(in)) return std::string(in);
  std::string out;
  set.SanitizeTo(in, replacement_, &out);
  return out;
}

}  // namespace quorv::instrument::scope

/*
 * Replaces characters that a metric name, tag key or tag value may not hold. A CharacterSet turns
 * the allowed ranges and characters into a table for ASCII and decodes UTF-8 only for bytes from
 * 0x80 up. Sanitizer keeps one set for each kind of text and first tests whether the text can stay
 * as it is.
 */
#include "core/instrument/scope/sanitize.h"

#include <span>

#include "base/sanitize/unicode.h"

namespace quorv::instrument::scope {
namespace {

// Decodes the code point at in[pos]; malformed input yields the replacement rune with width 1, so every bad
// byte becomes one replaced character.
sanitize::DecodedRune DecodeAt(std::string_view in, size_t pos) {
  return sanitize::DecodeRune(std::span<const char>(in).subspan(pos));
}

void AppendRune(char32_t r, std::string* out) {
  char buf[4];
  out->append(buf, static_cast<size_t>(sanitize::EncodeRune(r, buf)));
}

}  // namespace

bool ValidCharacters::Contains(char32_t c) const {
  // Both ends of a range belong to it.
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
    // Only a single range covering everything sets the shortcut; ranges that cover it jointly take
    // the slower path to the same result.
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
    const sanitize::DecodedRune r = DecodeAt(in, i);
    if (!valid_.Contains(r.rune)) return false;
    // Moves past the whole code point; a malformed byte has width 1, so the loop still advances.
    i += static_cast<size_t>(r.size);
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
    const sanitize::DecodedRune r = DecodeAt(in, i);
    if (valid_.Contains(r.rune)) {
      out->append(in.substr(i, static_cast<size_t>(r.size)));
    } else {
      // One replacement stands for the whole code point: if only ASCII letters are allowed, "a-é"
      // becomes "a__" with '_', although é takes two bytes.
      AppendRune(replacement, out);
    }
    i += static_cast<size_t>(r.size);
  }
}

Sanitizer::Sanitizer(const std::optional<SanitizeOptions>& options) {
  // The default sets accept everything, so text passes unchanged.
  if (!options) return;
  name_ = CharacterSet(options->name_characters);
  key_ = CharacterSet(options->key_characters);
  value_ = CharacterSet(options->value_characters);
  replacement_ = options->replacement_character;
}

std::string Sanitizer::Apply(const CharacterSet& set, std::string_view in) const {
  // Text that needs no change is copied in one go; otherwise SanitizeTo starts again from the
  // first byte.
  if (set.Accepts(in)) return std::string(in);
  std::string out;
  set.SanitizeTo(in, replacement_, &out);
  return out;
}

}  // namespace quorv::instrument::scope

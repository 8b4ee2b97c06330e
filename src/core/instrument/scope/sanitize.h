#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which characters metric names, tag keys and tag values may hold. Characters outside the allowed set are
// replaced (one replacement per code point; an invalid UTF-8 byte counts as one code point).
namespace quorv::instrument::scope {

struct CharRange {
  char32_t low = 0;
  char32_t high = 0;
};

struct ValidCharacters {
  std::vector<CharRange> ranges;
  std::vector<char32_t> characters;

  bool Contains(char32_t c) const;
};

// ASCII letters and digits, the ranges every sanitiser shares.
std::vector<CharRange> AlphanumericRanges();
// Every code point: a set that leaves text unchanged.
std::vector<CharRange> AllCharacterRanges();

struct SanitizeOptions {
  ValidCharacters name_characters;
  ValidCharacters key_characters;
  ValidCharacters value_characters;
  char32_t replacement_character = U'_';
};

// One compiled character set with a fast path for ASCII.
class CharacterSet {
 public:
  CharacterSet() = default;
  explicit CharacterSet(const ValidCharacters& valid);

  // Appends the sanitised form of in to out.
  void SanitizeTo(std::string_view in, char32_t replacement, std::string* out) const;
  // True when in needs no change.
  bool Accepts(std::string_view in) const;

 private:
  bool everything_ = true;
  std::array<bool, 128> ascii_{};
  ValidCharacters valid_;
};

// Applies SanitizeOptions; built without options it changes nothing.
class Sanitizer {
 public:
  Sanitizer() = default;
  explicit Sanitizer(const std::optional<SanitizeOptions>& options);

  std::string Name(std::string_view name) const { return Apply(name_, name); }
  std::string Key(std::string_view key) const { return Apply(key_, key); }
  std::string Value(std::string_view value) const { return Apply(value_, value); }

 private:
  std::string Apply(const CharacterSet& set, std::string_view in) const;

  CharacterSet name_;
  CharacterSet key_;
  CharacterSet value_;
  char32_t replacement_ = U'_';
};

}  // namespace quorv::instrument::scope

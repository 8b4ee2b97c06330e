/*
 * Carries the two bounds that the tag encoder and decoder check counts and literal lengths
 * against.
 */
#pragma once

#include <cstdint>

namespace quorv::serialize {

// The largest value a 16-bit count field can hold, so by default no count read from a record is
// refused.
inline constexpr uint16_t defaultMaxNumberTags = 65535;
// Being 16 bits wide, no limit can admit a length its field cannot store.
inline constexpr uint16_t DefaultMaxTagLiteralLength = 65535;

// Limits of a tag record: an immutable value; setters return a changed copy.
class TagSerializationLimits {
 public:
  uint16_t MaxNumberTags() const { return max_number_tags_; }
  uint16_t MaxTagLiteralLength() const { return max_tag_literal_length_; }
  TagSerializationLimits SetMaxNumberTags(uint16_t v) const {
    TagSerializationLimits l = *this;
    l.max_number_tags_ = v;
    return l;
  }
  TagSerializationLimits SetMaxTagLiteralLength(uint16_t v) const {
    TagSerializationLimits l = *this;
    l.max_tag_literal_length_ = v;
    return l;
  }

 private:
  uint16_t max_number_tags_ = defaultMaxNumberTags;
  uint16_t max_tag_literal_length_ = DefaultMaxTagLiteralLength;
};

inline TagSerializationLimits NewTagSerializationLimits() { return TagSerializationLimits(); }

}  // namespace quorv::serialize

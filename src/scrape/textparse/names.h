#pragma once

#include <string_view>

// Character classes of metric and label names under the classic rules, shared by the lexers and the protobuf
// parser's checks.
namespace quorv::textparse {

namespace internal {
struct CharClasses {
  bool metric_start[256];
  bool metric_char[256];
  bool label_start[256];
  bool label_char[256];
};
extern const CharClasses kCharClasses;
}  // namespace internal

inline bool IsMetricNameStart(unsigned char c) { return internal::kCharClasses.metric_start[c]; }
inline bool IsMetricNameChar(unsigned char c) { return internal::kCharClasses.metric_char[c]; }
inline bool IsLabelNameStart(unsigned char c) { return internal::kCharClasses.label_start[c]; }
inline bool IsLabelNameChar(unsigned char c) { return internal::kCharClasses.label_char[c]; }

// Non-empty; a letter, underscore or colon, then letters, digits, underscores and colons.
bool IsValidMetricName(std::string_view s);
// Non-empty; a letter or underscore, then letters, digits and underscores.
bool IsValidLabelName(std::string_view s);
// Valid UTF-8 (ASCII checked inline, the rest by simdjson).
bool IsValidUTF8(std::string_view s);

}  // namespace quorv::textparse

#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "wire/slimspan/slim_span.h"

// Small helpers over slim-span tags, for the converter and the decorator.
namespace quorv::traces::convert {

inline std::string_view TagKey(const wire::slimspan::Tag& t) { return t.key; }

// The string value when that is the member set, else null.
inline const std::string* StringValueOf(const wire::slimspan::Tag& t) { return std::get_if<std::string>(&t.value); }

inline wire::slimspan::Tag StringTag(std::string_view key, std::string_view value) {
  return wire::slimspan::StringTag(std::string(key), std::string(value));
}
inline wire::slimspan::Tag BoolTag(std::string_view key, bool value) {
  return wire::slimspan::BoolTag(std::string(key), value);
}
inline wire::slimspan::Tag NumericTag(std::string_view key, double value) {
  return wire::slimspan::NumericTag(std::string(key), value);
}

}  // namespace quorv::traces::convert

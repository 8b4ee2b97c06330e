#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/timeunit/duration_text.h"
#include "core/config/codec_traits.h"
#include "core/config/duration.h"
#include "core/config/yaml_tree.h"

namespace quorv::config {

// Writes configuration records out: as YAML (durations in Go's form, "1m30s") or as JSON (durations as integer
// nanoseconds, as Go's JSON writer does). Keys are the YAML keys in declaration order; absent optional members are
// left out; enumerations are written as their words; secrets as "<secret>" when set and "" when empty.
enum class DumpStyle { kYAML, kJSON };

namespace codec {

template <class T>
nlohmann::ordered_json Encode(const T& v, DumpStyle style);

struct EncodeMembers {
  nlohmann::ordered_json* obj;
  DumpStyle style;

  template <class M>
  void operator()(std::string_view key, M& member) {
    if constexpr (IsOptional<M>::value) {
      if (!member) return;
    }
    (*obj)[std::string(key)] = Encode(member, style);
  }
};

nlohmann::ordered_json Ordered(const nlohmann::json& j);
nlohmann::ordered_json EncodeRawYAML(const RawYAML& raw);

template <class T>
nlohmann::ordered_json Encode(const T& v, DumpStyle style) {
  if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v, style) : nlohmann::ordered_json(nullptr);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T> || std::floating_point<T>) {
    return v;
  } else if constexpr (std::same_as<T, Secret>) {
    return std::string(v.Redacted());
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    if (style == DumpStyle::kJSON) return v.count();
    return timeunit::DurationText(v);
  } else if constexpr (Enumeration<T>) {
    return std::string(v.String());
  } else if constexpr (IsVector<T>::value) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& item : v) arr.push_back(Encode(item, style));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v) obj[k] = Encode(item, style);
    return obj;
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return Ordered(v);
  } else if constexpr (std::same_as<T, RawYAML>) {
    return EncodeRawYAML(v);
  } else if constexpr (Record<T>) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    EncodeMembers members{&obj, style};
    // Describe takes the record by reference to serve the decoder too; the writer only reads it.
    Describe(members, const_cast<T&>(v));
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "configuration member type not supported by the writer");
  }
}

// YAML text of a JSON value, in the layout of WriteYAML.
Result<std::string> JSONToYAML(const nlohmann::ordered_json& value);

}  // namespace codec

template <class T>
nlohmann::ordered_json ToJSON(const T& record) {
  return codec::Encode(record, DumpStyle::kJSON);
}

template <class T>
Result<std::string> ToYAML(const T& record) {
  return codec::JSONToYAML(codec::Encode(record, DumpStyle::kYAML));
}

}  // namespace quorv::config

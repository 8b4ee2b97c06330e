#pragma once

#include <fmt/format.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

// Text forms of the schema enumerations. They are open: a field may hold any 32-bit number, named or not, and a
// number without a name prints as its decimal digits.
namespace quorv::wire {

template <class E>
concept ProtoEnum = google::protobuf::is_proto_enum<E>::value;

// The value's name, or its decimal digits (with a minus sign when negative).
template <ProtoEnum E>
std::string EnumString(E value) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = d->FindValueByNumber(static_cast<int>(value))) return v->name();
  return std::to_string(static_cast<int>(value));
}

// The number of a name; names are case-sensitive.
template <ProtoEnum E>
std::optional<E> EnumFromName(std::string_view name) {
  const auto* d = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* v = d->FindValueByName(std::string(name))) return static_cast<E>(v->number());
  return std::nullopt;
}

}  // namespace quorv::wire

// Schema enumerations format as their text form wherever a value reaches a log entry or an error message.
template <class E>
struct fmt::formatter<E, char, std::enable_if_t<google::protobuf::is_proto_enum<E>::value>>
    : fmt::formatter<std::string_view> {
  auto format(E value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorv::wire::EnumString(value), ctx);
  }
};

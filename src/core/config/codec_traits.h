#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/errors/error.h"
#include "core/config/raw_yaml.h"
#include "core/config/secret.h"

namespace quorv::config {

// Go's int and uint, for the members that a Go peer declares so (most ports): 64-bit integers whose types differ
// from int64_t and uint64_t (long long against long), so that decoder messages name them "int" and "uint" as Go's
// do, while int64_t members keep "int64".
using GoInt = long long;
using GoUint = unsigned long long;
static_assert(sizeof(GoInt) == 8 && !std::same_as<GoInt, int64_t> && !std::same_as<GoUint, uint64_t>,
              "Go's int needs a 64-bit integer type apart from int64_t");

}  // namespace quorv::config

// What the strict decoder and the writer know about the member types of configuration records.
namespace quorv::config::codec {

// A visitor that accepts any key and member; used to detect records.
struct AnyMember {
  template <class M>
  void operator()(std::string_view, M&) {}
};

// A record describes its keys with Describe(visitor, record), found by argument-dependent lookup.
template <class T>
concept Record = requires(T& t, AnyMember& v) {
  Describe(v, t);
};

// An enumeration reads its word with a static Parse and gives it back with String.
template <class T>
concept Enumeration = requires(std::string_view w, const T& t) {
  { T::Parse(w) } -> std::same_as<Result<T>>;
  { t.String() } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// "config.ScrapeConfiguration": the innermost namespace and the type's name, the way Go names a type in messages.
std::string QualifiedName(const std::type_info& type);

// The Go spelling of a member type in decoder messages: string, bool, int (GoInt), uint (GoUint), int64, uint32,
// float64, time.Duration, *T, []T, map[string]T, interface {}, and package.Type for records and enumerations.
template <class T>
std::string GoTypeName() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, GoInt>) {
    return "int";
  } else if constexpr (std::same_as<T, GoUint>) {
    return "uint";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::floating_point<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return "time.Duration";
  } else if constexpr (std::same_as<T, nlohmann::json>) {
    return "interface {}";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoTypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  } else if constexpr (requires { T::kGoTypeName; }) {
    return std::string(T::kGoTypeName);  // a record that names itself the way its Go peer's decoder does
  } else {
    return QualifiedName(typeid(T));
  }
}

}  // namespace quorv::config::codec

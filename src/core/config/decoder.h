#pragma once

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/codec_traits.h"
#include "core/config/duration.h"
#include "core/config/yaml_scalar.h"
#include "core/config/yaml_tree.h"

namespace quorv::config {

// Decodes a YAML node tree into a configuration record strictly, with the messages of Go's yaml.v2 strict decoder:
// a key that a record does not declare and a value of the wrong shape are collected, in document order, into
// "yaml: unmarshal errors:\n  line N: field k not found in type config.X\n  line M: cannot unmarshal !!str `abc`
// into int64"; an enumeration's own failure (a bad word) ends decoding with its message alone.
// Null values reset the member to its zero value (an optional to absent); absent keys leave members untouched.
class StrictDecoder {
 public:
  // line_offset is added to the line numbers of messages: for a subtree parsed apart from its document.
  explicit StrictDecoder(int line_offset = 0) : line_offset_(line_offset) {}

  template <class T>
  Result<void> Decode(const YAML::Node& node, T& out) {
    try {
      Value(node, out);
    } catch (const YAML::Exception& e) {
      return Fail(errors::Errorf("yaml: {}", e.what()));
    }
    if (fatal_) return Fail(fatal_);
    if (!errors_.empty()) {
      std::string msg = "yaml: unmarshal errors:";
      for (const auto& e : errors_) {
        msg += "\n  ";
        msg += e;
      }
      return Fail(errors::New(std::move(msg)));
    }
    return {};
  }

 private:
  int Line(const YAML::Node& n) const { return n.Mark().line + 1 + line_offset_; }

  // Go's wording: "line N: cannot unmarshal !!str `value` into type" (long values cut after 7 bytes).
  void TypeError(const YAML::Node& n, const std::string& go_type) {
    ResolvedScalar r = Resolve(n);
    std::string value;
    if (n.IsScalar()) {
      std::string_view text = n.Scalar();
      if (text.size() > 10) {
        size_t cut = 7;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        value = fmt::format(" `{}...`", text.substr(0, cut));
      } else {
        value = fmt::format(" `{}`", text);
      }
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", Line(n), r.tag, value, go_type));
  }

  // An explicit tag that cannot hold its text is a decode failure of its own.
  bool TagFailed(const ResolvedScalar& r) {
    if (r.tag_error.empty()) return false;
    if (!fatal_) fatal_ = errors::New("yaml: " + r.tag_error);
    return true;
  }

  template <class T>
  static bool IntegralFloat(double f, T& out) {
    if (!std::isfinite(f) || std::trunc(f) != f) return false;
    // The bounds as doubles: 2^63 and 2^64 are exact, so the comparisons are too.
    constexpr double lo = double(std::numeric_limits<T>::min());
    constexpr double hi = std::is_signed_v<T> ? -double(std::numeric_limits<T>::min())
                                              : 2.0 * (double(std::numeric_limits<T>::max() / 2 + 1));
    if (f < lo || f >= hi) return false;
    out = T(f);
    return true;
  }

  template <class T>
  static bool FromResolved(const ResolvedScalar& r, T& out) {
    using K = ResolvedScalar::Kind;
    if (r.kind == K::kInt) {
      if constexpr (std::is_signed_v<T>) {
        if (r.i < int64_t(std::numeric_limits<T>::min()) || r.i > int64_t(std::numeric_limits<T>::max())) return false;
      } else {
        if (r.i < 0 || uint64_t(r.i) > uint64_t(std::numeric_limits<T>::max())) return false;
      }
      out = T(r.i);
      return true;
    }
    if (r.kind == K::kUint) {
      if (r.u > uint64_t(std::numeric_limits<T>::max())) return false;
      out = T(r.u);
      return true;
    }
    // A float with no fractional part is taken as the integer it names (1e3); yaml.v2 would truncate 1.5 to 1,
    // which silently changes the setting, so a fraction is refused.
    if (r.kind == K::kFloat) return IntegralFloat(r.f, out);
    return false;
  }

  template <class T>
  void Value(const YAML::Node& n, T& out) {
    if (fatal_) return;
    const bool is_null = !n.IsDefined() || n.IsNull();
    if constexpr (codec::IsOptional<T>::value) {
      if (is_null) {
        out.reset();
        return;
      }
      if (!out) out.emplace();
      Value(n, *out);
    } else if constexpr (std::same_as<T, std::string> || std::same_as<T, Secret>) {
      if (is_null) {
        out = T();
        return;
      }
      if (!n.IsScalar()) return TypeError(n, codec::GoTypeName<T>());
      if (TagFailed(Resolve(n))) return;
      out = T(n.Scalar());
    } else if constexpr (std::same_as<T, bool>) {
      if (is_null) {
        out = false;
        return;
      }
      ResolvedScalar r = Resolve(n);
      if (TagFailed(r)) return;
      if (r.kind != ResolvedScalar::Kind::kBool) return TypeError(n, "bool");
      out = r.b;
    } else if constexpr (codec::Integer<T>) {
      if (is_null) {
        out = 0;
        return;
      }
      ResolvedScalar r = Resolve(n);
      if (TagFailed(r)) return;
      if (!FromResolved(r, out)) TypeError(n, codec::GoTypeName<T>());
    } else if constexpr (std::floating_point<T>) {
      if (is_null) {
        out = 0;
        return;
      }
      ResolvedScalar r = Resolve(n);
      if (TagFailed(r)) return;
      using K = ResolvedScalar::Kind;
      if (r.kind == K::kFloat) {
        out = T(r.f);
      } else if (r.kind == K::kInt) {
        out = T(r.i);
      } else if (r.kind == K::kUint) {
        out = T(r.u);
      } else {
        TypeError(n, codec::GoTypeName<T>());
      }
    } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
      if (is_null) {
        out = T(0);
        return;
      }
      ResolvedScalar r = Resolve(n);
      if (TagFailed(r)) return;
      if (r.kind == ResolvedScalar::Kind::kString) {
        auto d = ParseDuration(n.Scalar());
        if (!d) return TypeError(n, "time.Duration");
        out = *d;
        return;
      }
      int64_t ns = 0;
      if (!FromResolved(r, ns)) return TypeError(n, "time.Duration");
      out = T(ns);
    } else if constexpr (codec::Enumeration<T>) {
      if (is_null) {
        out = T{};
        return;
      }
      if (!n.IsScalar()) return TypeError(n, "string");
      auto parsed = T::Parse(n.Scalar());
      if (!parsed) {
        fatal_ = parsed.error();
        return;
      }
      out = *parsed;
    } else if constexpr (codec::IsVector<T>::value) {
      if (is_null) {
        out.clear();
        return;
      }
      if (!n.IsSequence()) return TypeError(n, codec::GoTypeName<T>());
      T items(n.size());
      size_t i = 0;
      for (const auto& item : n) Value(item, items[i++]);
      out = std::move(items);
    } else if constexpr (codec::IsStringMap<T>::value) {
      if (is_null) {
        out.clear();
        return;
      }
      if (!n.IsMap()) return TypeError(n, codec::GoTypeName<T>());
      // Range loops: yaml-cpp iterators hand out pairs by value, which must outlive the uses below.
      for (const auto& kv : n) {
        if (fatal_) return;
        std::string key;
        Value(kv.first, key);
        typename T::mapped_type v{};
        Value(kv.second, v);
        out.insert_or_assign(std::move(key), std::move(v));
      }
    } else if constexpr (std::same_as<T, nlohmann::json>) {
      out = YAMLToJSON(n);
    } else if constexpr (std::same_as<T, RawYAML>) {
      out = is_null ? RawYAML() : RawYAML(n);
    } else if constexpr (codec::Record<T>) {
      if (is_null) {
        out = T{};
        return;
      }
      if (!n.IsMap()) return TypeError(n, codec::GoTypeName<T>());
      for (const auto& kv : n) {
        if (fatal_) return;
        if (!kv.first.IsScalar()) {
          TypeError(kv.first, "string");
          continue;
        }
        Field field{this, kv.first.Scalar(), &kv.second};
        Describe(field, out);
        if (!field.found) {
          errors_.push_back(fmt::format("line {}: field {} not found in type {}", Line(kv.first), kv.first.Scalar(),
                                        codec::GoTypeName<T>()));
        }
      }
    } else {
      static_assert(sizeof(T) == 0, "configuration member type not supported by the decoder");
    }
  }

  // Decodes one mapping entry into the member declared under its key.
  struct Field {
    StrictDecoder* decoder;
    std::string_view key;
    const YAML::Node* value;
    bool found = false;

    template <class M>
    void operator()(std::string_view name, M& member) {
      if (found || name != key) return;
      found = true;
      decoder->Value(*value, member);
    }
  };

  std::vector<std::string> errors_;
  Error fatal_;
  int line_offset_ = 0;
};

// Decodes node into out with a fresh StrictDecoder.
template <class T>
Result<void> DecodeStrict(const YAML::Node& node, T& out, int line_offset = 0) {
  return StrictDecoder(line_offset).Decode(node, out);
}

}  // namespace quorv::config

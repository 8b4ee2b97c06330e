#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace quorv::config {

// A text that must never be shown: passwords, bearer tokens, the API token. It is read from the file like any text;
// every writer (YAML and JSON dumps, fmt) prints the placeholder "<secret>" when it is set and "" when it is empty.
class Secret {
 public:
  static constexpr std::string_view kPlaceholder = "<secret>";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The clear text, for the code that authenticates with it.
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  // What writers print instead of the value.
  std::string_view Redacted() const { return value_.empty() ? std::string_view() : kPlaceholder; }

  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

}  // namespace quorv::config

template <>
struct fmt::formatter<quorv::config::Secret> : fmt::formatter<std::string_view> {
  auto format(const quorv::config::Secret& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.Redacted(), ctx);
  }
};

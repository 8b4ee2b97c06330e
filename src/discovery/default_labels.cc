/*
 * Builds one map of label names to texts from an optional JSON file and the configured defaults.
 * The file is read first and its values converted, then the defaults are added, with a name
 * present in both treated as an error. StartDefaultLabels() stores the result in the server
 * context, which stays untouched on failure.
 */
#include "discovery/default_labels.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace quorv::discovery {

namespace {

// The shortest text that reads back as v, in plain positional notation (1000, not 1e3).
std::string FormatNumber(const nlohmann::json& v) {
  // Integers skip the double conversion, which would round large ones: 9007199254740993 keeps its
  // last digit.
  if (v.is_number_integer())
    return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
  char buf[512];
  // Without a precision to_chars gives the shortest digits that read back the same, so 2.50
  // becomes "2.5" and 1e3, which JSON parses as a double, becomes "1000".
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v.get<double>(), std::chars_format::fixed);
  if (ec != std::errc()) return v.dump();
  return std::string(buf, end);
}

}  // namespace

Result<std::map<std::string, std::string>> GetDefaultLabels(const std::map<std::string, std::string>& defaults,
                                                            std::string_view file) {
  std::map<std::string, std::string> out;
  if (!file.empty()) {
    std::ifstream in{std::string(file), std::ios::binary};
    if (!in) {
      return Fail(errors::Errorf("unable to read default labels file: open {}: {}", file, std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return Fail(errors::Errorf("unable to read default labels file: read {}", file));
    nlohmann::json doc;
    try {
      // An empty file is no valid JSON and fails here; an empty object passes and adds no labels.
      doc = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
      return Fail(errors::Errorf("unable to unmarshal default labels file: {}", e.what()));
    }
    if (!doc.is_object()) {
      return Fail(
          errors::Errorf("unable to unmarshal default labels file: expected a JSON object, got {}", doc.type_name()));
    }
    for (const auto& [name, value] : doc.items()) {
      if (value.is_string()) {
        out[name] = value.get<std::string>();
      } else if (value.is_boolean()) {
        out[name] = value.get<bool>() ? "true" : "false";
      } else if (value.is_number()) {
        out[name] = FormatNumber(value);
      } else {
        return Fail(errors::Errorf("unable to parse label as a string: key={}, value={}", name, value.dump()));
      }
    }
  }
  for (const auto& [name, value] : defaults) {
    // Equal values do not help: "a" set to "1" in both places still fails.
    if (out.contains(name)) {
      return Fail(errors::Errorf("duplicated default label defined in the file and configuration: labelName={}", name));
    }
    out.emplace(name, value);
  }
  return out;
}

Result<component::ComponentPtr> StartDefaultLabels(const config::LabelsConfiguration& labels,
                                                   component::ServerContext& ctx) {
  auto got = GetDefaultLabels(labels.defaults, labels.file);
  if (!got) return Fail(errors::WithMessage(got.error(), "failed to set default labels"));
  ctx.default_labels = std::move(*got);
  return component::ComponentPtr();
}

}  // namespace quorv::discovery

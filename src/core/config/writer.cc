/*
 * Turns encoded JSON values into YAML text and raw YAML into ordered JSON. For output, ToNode
 * rebuilds the value as a YAML tree whose scalars carry a tag, and WriteYAML lays the tree out;
 * the tag alone tells it whether a text was a string or a number.
 */
#include "core/config/writer.h"

#include <yaml-cpp/yaml.h>

#include <cmath>

namespace quorv::config::codec {
namespace {

// The tag "!" marks a string and "?" a plain scalar. With "!" the text 12 comes out quoted, so it
// reads back as a string; with "?" it comes out bare and reads back as a number.
YAML::Node Scalar(const std::string& text, const char* tag) {
  YAML::Node n(text);
  n.SetTag(tag);
  return n;
}

// YAML spells these special values with a leading dot; without it they would read back as strings.
std::string FloatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  return fmt::format("{}", f);
}

YAML::Node ToNode(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object: {
      YAML::Node n(YAML::NodeType::Map);
      // force_insert appends without searching for an equal key, which is enough because the keys
      // of a JSON object are already unique.
      for (const auto& [k, v] : j.items()) n.force_insert(Scalar(k, "!"), ToNode(v));
      return n;
    }
    case nlohmann::ordered_json::value_t::array: {
      // Giving the node its type up front keeps an empty array a sequence, written "[]" and not
      // "null"; the map above works likewise.
      YAML::Node n(YAML::NodeType::Sequence);
      for (const auto& v : j) n.push_back(ToNode(v));
      return n;
    }
    case nlohmann::ordered_json::value_t::string: return Scalar(j.get<std::string>(), "!");
    case nlohmann::ordered_json::value_t::boolean: return Scalar(j.get<bool>() ? "true" : "false", "?");
    case nlohmann::ordered_json::value_t::number_integer: return Scalar(std::to_string(j.get<int64_t>()), "?");
    // Kept apart from the signed case so that values above the int64_t range survive.
    case nlohmann::ordered_json::value_t::number_unsigned: return Scalar(std::to_string(j.get<uint64_t>()), "?");
    case nlohmann::ordered_json::value_t::number_float: return Scalar(FloatText(j.get<double>()), "?");
    default: return YAML::Node(YAML::NodeType::Null);
  }
}

}  // namespace

// Copies value by value. A plain nlohmann::json object iterates in sorted key order, so that is
// the order the result keeps.
nlohmann::ordered_json Ordered(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [k, v] : j.items()) obj[k] = Ordered(v);
      return obj;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& v : j) arr.push_back(Ordered(v));
      return arr;
    }
    case nlohmann::json::value_t::string: return j.get<std::string>();
    case nlohmann::json::value_t::boolean: return j.get<bool>();
    case nlohmann::json::value_t::number_integer: return j.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return j.get<uint64_t>();
    case nlohmann::json::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

// Scalars pass through their resolved values, so a raw 0x10 comes out as 16.
nlohmann::ordered_json EncodeRawYAML(const RawYAML& raw) { return Ordered(YAMLToJSON(raw.Node())); }

Result<std::string> JSONToYAML(const nlohmann::ordered_json& value) {
  try {
    return WriteYAML(ToNode(value));
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
}

}  // namespace quorv::config::codec

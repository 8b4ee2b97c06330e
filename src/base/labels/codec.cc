/*
 * Converts label sets to and from JSON and YAML. JSON output is written by hand with its own
 * escaping, while input goes through nlohmann's parser. Both readers gather pairs in an ordered
 * map before building the set, and both turn library exceptions during reading into error results.
 * YAML is the looser reader: it takes a null node or a null value, which JSON rejects.
 */
#include "base/labels/codec.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/sanitize/unicode.h"

namespace quorv::labels {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t r) {
  out += "\\u";
  // Takes four bits at a time from the top, giving exactly four digits: '<' is 0x3C and comes out
  // as 003c. Larger values than 0xFFFF wouldn't fit, but the callers pass only ASCII characters,
  // U+2028 and U+2029.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

// A JSON string the way Go's encoding/json writes one with HTML escaping on.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const sanitize::DecodedRune d = sanitize::DecodeRune(std::span<const char>(s.data() + i, s.size() - i));
    // Size 1 separates a broken byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied through unchanged.
    if (d.rune == sanitize::kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // JSON allows these two raw, but older JavaScript treats them as line ends inside string
      // literals.
      AppendUnicodeEscape(out, d.rune);
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
}

}  // namespace

std::string MarshalJSON(const Labels& ls) {
  std::string out = "{";
  bool first = true;
  for (const Label& l : ls) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, l.name);
    out.push_back(':');
    AppendJSONString(out, l.value);
  }
  out.push_back('}');
  return out;
}

Result<Labels> UnmarshalJSON(std::string_view json) {
  std::map<std::string, std::string> m;
  try {
    const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end());
    if (!doc.is_object()) return Fail(errors::Errorf("json: cannot unmarshal {} into labels", doc.type_name()));
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) {
        return Fail(errors::Errorf("json: cannot unmarshal {} into the value of label {:?}", value.type_name(), name));
      }
      m.insert_or_assign(name, value.get<std::string>());
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Errorf("json: {}", e.what()));
  }
  return Labels::FromMap(m);
}

YAML::Node MarshalYAML(const Labels& ls) {
  // Typed as a map up front so that an empty set yields an empty mapping and not a null node.
  YAML::Node node(YAML::NodeType::Map);
  for (const Label& l : ls) node[std::string(l.name)] = std::string(l.value);
  return node;
}

Result<Labels> UnmarshalYAML(const YAML::Node& node) {
  // IsDefined comes first because IsNull throws on an invalid node, and this check stands outside
  // the try block.
  if (!node.IsDefined() || node.IsNull()) return Labels();
  if (!node.IsMap()) return Fail(errors::New("yaml: labels must be a mapping of names to values"));
  std::map<std::string, std::string> m;
  try {
    for (const auto& kv : node) {
      if (!kv.first.IsScalar() || !(kv.second.IsScalar() || kv.second.IsNull())) {
        return Fail(errors::Errorf("yaml: line {}: label names and values must be texts", kv.first.Mark().line + 1));
      }
      // Scalar() gives the text without its YAML type, so an unquoted 80 or true is accepted as a
      // string, where the JSON reader refuses a number or boolean. A repeated name keeps its last
      // value.
      m.insert_or_assign(kv.first.Scalar(), kv.second.IsNull() ? std::string() : kv.second.Scalar());
    }
  } catch (const YAML::Exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
  return Labels::FromMap(m);
}

}  // namespace quorv::labels

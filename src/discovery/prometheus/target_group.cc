/*
 * Reads lists of target groups from JSON or YAML into TargetGroupConfig values, and turns one such
 * value into the TargetGroup that discovery passes on. Both parsers check only structure and stop
 * at the first error, without a partial list. Label names, label values and addresses are checked
 * later, in MakeTargetGroup, so a file that parses can still be refused there.
 */
#include "discovery/prometheus/target_group.h"

#include <nlohmann/json.hpp>

#include "core/config/decoder.h"
#include "core/config/yaml_tree.h"
#include "discovery/prometheus/label_names.h"

namespace quorv::discovery::prometheus {
namespace {

// Shared by both parsers, so a null entry gives the same message in either format.
Error NilGroup() { return errors::New("nil target group item found"); }

// Checks the type of each value before reading it, so get never throws here. A null "targets" or
// "labels" counts as absent: [{"targets": null}] gives one group with no targets.
Result<std::vector<TargetGroupConfig>> FromJSON(const nlohmann::json& doc) {
  if (!doc.is_array())
    return Fail(errors::New("json: cannot unmarshal " + std::string(doc.type_name()) +
                            " into Go value of type []*targetgroup.Group"));
  std::vector<TargetGroupConfig> out;
  out.reserve(doc.size());
  for (const auto& item : doc) {
    if (item.is_null()) return Fail(NilGroup());
    if (!item.is_object()) return Fail(errors::Errorf("json: cannot unmarshal {} into target group", item.type_name()));
    TargetGroupConfig g;
    for (const auto& [key, value] : item.items()) {
      if (key == "targets") {
        if (value.is_null()) continue;
        if (!value.is_array()) return Fail(errors::New("json: targets must be a list of strings"));
        for (const auto& t : value) {
          if (!t.is_string()) return Fail(errors::New("json: targets must be a list of strings"));
          g.targets.push_back(t.get<std::string>());
        }
      } else if (key == "labels") {
        if (value.is_null()) continue;
        if (!value.is_object()) return Fail(errors::New("json: labels must be an object of strings"));
        for (const auto& [name, v] : value.items()) {
          if (!v.is_string()) return Fail(errors::Errorf("json: value of label {} must be a string", name));
          g.labels[name] = v.get<std::string>();
        }
      } else {
        return Fail(errors::Errorf("json: unknown field \"{}\"", key));
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

// Labels stay on the group and are not copied into its targets: targets {"a:1"} with labels {env:
// prod} give labels {env="prod"} and one target {__address__="a:1"}. An empty target list is
// accepted.
Result<TargetGroup> MakeTargetGroup(const TargetGroupConfig& config, std::string source) {
  std::vector<labels::Label> group_labels;
  group_labels.reserve(config.labels.size());
  for (const auto& [name, value] : config.labels) {
    if (auto ok = CheckLabelName(name); !ok) return Fail(ok.error());
    if (auto ok = CheckLabelValue(value); !ok) return Fail(ok.error());
    group_labels.push_back({name, value});
  }
  TargetGroup g;
  g.source = std::move(source);
  g.labels = labels::Labels::New(std::move(group_labels));
  g.targets.reserve(config.targets.size());
  for (const auto& t : config.targets) {
    // The address becomes a label value, so it passes the same check; its host:port form is not
    // examined.
    if (auto ok = CheckLabelValue(t); !ok) return Fail(ok.error());
    g.targets.push_back(labels::Labels::FromStrings("__address__", t));
  }
  return g;
}

Result<std::vector<TargetGroupConfig>> ParseTargetGroupsJSON(std::string_view text) {
  nlohmann::json doc;
  // The library reports syntax errors, empty text among them, by throwing; they become an error
  // result here.
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Fail(errors::Errorf("json: {}", e.what()));
  }
  return FromJSON(doc);
}

Result<std::vector<TargetGroupConfig>> ParseTargetGroupsYAML(std::string_view text) {
  auto doc = config::ParseYAMLStrict(text);
  if (!doc) return Fail(doc.error());
  // The optional keeps a null entry apart from an empty group, which a plain TargetGroupConfig
  // could not do.
  std::vector<std::optional<TargetGroupConfig>> items;
  if (auto ok = config::DecodeStrict(*doc, items); !ok) return Fail(ok.error());
  std::vector<TargetGroupConfig> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (!item) return Fail(NilGroup());
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace quorv::discovery::prometheus

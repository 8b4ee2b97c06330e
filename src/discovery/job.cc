/*
 * Builds jobs from producer options and renders targets as JSON. MarshalJSON fills an object that
 * keeps its keys in insertion order, takes the source type's text from String and passes the
 * dumped text through EscapeHTML last. NewJob moves each field of its argument into the Job, so a
 * caller that hands over its options pays for no deep copy.
 */
#include "discovery/job.h"

#include <nlohmann/json.hpp>

namespace quorv::discovery {

std::string_view String(TargetSourceType t) {
  switch (t) {
    case TargetSourceType::kAnnotated: return "annotated";
    case TargetSourceType::kServiceMonitorPod: return "servicemonitor_pods";
    case TargetSourceType::kServiceMonitorEndpoint: return "servicemonitor_endpoints";
    default: return "invalid";
  }
}

namespace {

// The common JSON writers escape these so that the text can sit inside HTML.
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> Target::MarshalJSON() const {
  try {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : meta_labels.ToMutableMap()) meta[k] = v;
    nlohmann::ordered_json j;
    j["Port"] = port;
    j["Address"] = address;
    j["Namespace"] = namespace_name;
    j["InstanceName"] = instance_name;
    j["MetaLabels"] = std::move(meta);
    j["Labels"] = nullptr;
    j["SourceType"] = std::string(String(source_type));
    // dump() throws on a string that is not valid UTF-8, and the catch below turns that into a
    // failed Result.
    return EscapeHTML(j.dump());
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("cannot write target as JSON: {}", e.what()));
  }
}

Job NewJob(NewJobOpts opts) {
  return Job{
      .name = std::move(opts.name),
      .targets = std::move(opts.targets),
      .options = std::move(opts.opts),
      .process_options = std::move(opts.proc_opts),
      .config_rule = std::move(opts.config_rule),
  };
}

}  // namespace quorv::discovery

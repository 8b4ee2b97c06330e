#include "discovery/job.h"

#include <nlohmann/json.hpp>

namespace quorv::discovery {

std::string_view String(TargetSourceType t) {
  switch (t) {
    case TargetSourceType::AnnotatedTargetSourceType: return "annotated";
    case TargetSourceType::ServiceMonitorPodTargetSourceType: return "servicemonitor_pods";
    case TargetSourceType::ServiceMonitorEndpointTargetSourceType: return "servicemonitor_endpoints";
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
    for (const auto& [k, v] : MetaLabels.ToMutableMap()) meta[k] = v;
    nlohmann::ordered_json j;
    j["Port"] = Port;
    j["Address"] = Address;
    j["Namespace"] = Namespace;
    j["InstanceName"] = InstanceName;
    j["MetaLabels"] = std::move(meta);
    j["Labels"] = nullptr;
    j["SourceType"] = std::string(String(SourceType));
    return EscapeHTML(j.dump());
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("cannot write target as JSON: {}", e.what()));
  }
}

Job NewJob(NewJobOpts opts) {
  return Job{
      .Name = std::move(opts.Name),
      .Targets = std::move(opts.Targets),
      .Options = std::move(opts.Opts),
      .ProcessOptions = std::move(opts.ProcOpts),
      .ConfigRule = std::move(opts.ConfigRule),
  };
}

}  // namespace quorv::discovery

/*
 * Turns the YAML of scrape jobs into checked ScrapeConfig values and writes them back as YAML. For
 * each job, ParseScrapeConfigs has ParseScrapeConfig refuse certain mistakes early, decode the
 * described keys strictly, hand service-discovery entries to their mechanisms, and then validate
 * the result and fill in defaults; relative paths are resolved after that. CompleteScrapeConfigs
 * is a separate later step, as intervals and timeouts depend on settings from outside the job. The
 * first failure ends the work and is returned.
 */
#include "discovery/prometheus/scrape_config.h"

#include <absl/strings/ascii.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/strconv/quote.h"
#include "core/config/decoder.h"
#include "core/config/writer.h"
#include "core/config/yaml_tree.h"
#include "discovery/prometheus/label_names.h"
#include "scrape/relabel/config.h"

namespace quorv::discovery::prometheus {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Service discovery mechanisms of Prometheus that this collector does not run.
constexpr std::string_view kUnsupportedDiscovery[] = {
    "azure_sd_configs",       "consul_sd_configs",   "digitalocean_sd_configs", "docker_sd_configs",
    "dockerswarm_sd_configs", "dns_sd_configs",      "ec2_sd_configs",          "eureka_sd_configs",
    "gce_sd_configs",         "hetzner_sd_configs",  "http_sd_configs",         "ionos_sd_configs",
    "kubernetes_sd_configs",  "kuma_sd_configs",     "lightsail_sd_configs",    "linode_sd_configs",
    "marathon_sd_configs",    "nerve_sd_configs",    "nomad_sd_configs",        "openstack_sd_configs",
    "ovhcloud_sd_configs",    "puppetdb_sd_configs", "scaleway_sd_configs",     "serverset_sd_configs",
    "triton_sd_configs",      "uyuni_sd_configs",    "vultr_sd_configs",        "stackit_sd_configs",
    "outscale_sd_configs",
};

// Scrape protocols by name, in Go's sorted order, as the unknown-protocol message lists them.
constexpr char kEmptyScrapeConfig[] = "scrape config cannot be empty";

constexpr std::string_view kScrapeProtocols[] = {
    "OpenMetricsText0.0.1", "OpenMetricsText1.0.0", "PrometheusProto", "PrometheusText0.0.4", "PrometheusText1.0.0",
};

// Native histograms put PrometheusProto in front; the other four keep their order. The lists are
// function-local statics, so the returned reference stays valid, and the job that takes it stores
// its own copy.
const std::vector<std::string>& DefaultScrapeProtocols(bool native_histograms) {
  static const std::vector<std::string> kText = {"OpenMetricsText1.0.0", "OpenMetricsText0.0.1", "PrometheusText1.0.0",
                                                 "PrometheusText0.0.4"};
  static const std::vector<std::string> kProtoFirst = {
      "PrometheusProto", "OpenMetricsText1.0.0", "OpenMetricsText0.0.1", "PrometheusText1.0.0", "PrometheusText0.0.4"};
  return native_histograms ? kProtoFirst : kText;
}

constexpr std::string_view kEscapingSchemes[] = {"allow-utf-8", "underscores", "dots", "values"};

// An exact, case-sensitive match: "prometheusproto" is not a known protocol.
bool Listed(std::string_view key, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Refusals that must come before strict decoding, which would only say "field ... not found".
Result<void> PreCheck(const YAML::Node& node) {
  // Anything but a map is left for the later decoding to judge.
  if (!node.IsMap()) return {};
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    const bool mechanism = sd::FindMechanism(key) != nullptr;
    // A registered mechanism wins over the list: a key named there is refused only if
    // FindMechanism does not know it.
    if (!mechanism && Listed(key, kUnsupportedDiscovery)) {
      return Fail(errors::Errorf("service discovery {} is not supported; use static_configs or file_sd_configs", key));
    }
    std::string null_entry;
    if (key == "static_configs" || key == "file_sd_configs" || mechanism) {
      null_entry = "empty or null section in " + key;
    } else if (key == "relabel_configs") {
      null_entry = "empty or null target relabeling rule in scrape config";
    } else if (key == "metric_relabel_configs") {
      null_entry = "empty or null metric relabeling rule in scrape config";
    }
    // Looks for null items inside a list. "relabel_configs: [null]" is refused here, while
    // "relabel_configs:" with no value is not a sequence and passes this check.
    if (null_entry.empty() || !kv.second.IsSequence()) continue;
    for (const auto& item : kv.second) {
      if (!item.IsDefined() || item.IsNull()) return Fail(errors::New(null_entry));
    }
  }
  return {};
}

// The job without its service-discovery keys, for the strict decoder of the described keys. The entries are the
// same nodes, so their line marks stay.
YAML::Node WithoutMechanismKeys(const YAML::Node& node) {
  if (!node.IsMap()) return node;
  YAML::Node out(YAML::NodeType::Map);
  for (const auto& kv : node) {
    if (kv.first.IsScalar() && sd::FindMechanism(kv.first.Scalar()) != nullptr) continue;
    // force_insert adds the pair without searching for an equal key, so a key written twice is
    // still there twice in the copy.
    out.force_insert(kv.first, kv.second);
  }
  return out;
}

// Each `<name>_sd_configs` entry, by its mechanism, in the order written.
Result<std::vector<std::shared_ptr<const sd::SDConfig>>> DecodeMechanisms(const YAML::Node& node, int line_offset) {
  std::vector<std::shared_ptr<const sd::SDConfig>> out;
  if (!node.IsMap()) return out;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const sd::Mechanism* m = sd::FindMechanism(kv.first.Scalar());
    // A section without a value counts as having no entries, just as if the key were absent.
    if (m == nullptr || !kv.second.IsDefined() || kv.second.IsNull()) continue;
    if (!kv.second.IsSequence()) {
      const std::string list_type =
          m->go_list_type.empty() ? fmt::format("{}.SDConfig", m->name) : std::string(m->go_list_type);
      return Fail(errors::Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into []*{}",
                                 kv.second.Mark().line + 1 + line_offset, kv.second.IsMap() ? "!!map" : "!!str",
                                 list_type));
    }
    for (const auto& item : kv.second) {
      // ParseScrapeConfig runs PreCheck first, so null items have been refused by now and do not
      // reach parse.
      auto c = m->parse(item, line_offset);
      if (!c) return Fail(c.error());
      out.emplace_back(std::move(*c));
    }
  }
  return out;
}

// Go's %v of a list of words: "[a b c]".
std::string GoList(std::span<const std::string> words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out + "]";
}

Result<void> ValidateProtocol(std::string_view protocol) {
  if (Listed(protocol, kScrapeProtocols)) return {};
  std::vector<std::string> supported(std::begin(kScrapeProtocols), std::end(kScrapeProtocols));
  return Fail(errors::Errorf("unknown scrape protocol {}, supported: {}", protocol, GoList(supported)));
}

Result<void> ValidateProtocols(const std::vector<std::string>& protocols) {
  // CompleteInherited fills in a list that was left out before it calls this, so an empty one here
  // was written as empty by the user.
  if (protocols.empty()) return Fail(errors::New("scrape_protocols cannot be empty"));
  std::set<std::string, std::less<>> seen;
  for (const auto& p : protocols) {
    // Duplicates are found without regard to case and before the name itself is checked.
    // "PrometheusProto" followed by "prometheusproto" is therefore reported as a duplicate, not as
    // an unknown protocol.
    if (!seen.insert(absl::AsciiStrToLower(p)).second) {
      return Fail(errors::Errorf("duplicated protocol in scrape_protocols, got {}", GoList(protocols)));
    }
    if (auto ok = ValidateProtocol(p); !ok) return Fail(errors::WithMessage(ok.error(), "scrape_protocols"));
  }
  return {};
}

// Fills what a job inherits from an empty global section, then checks the protocols and the name schemes.
Result<void> CompleteInherited(ScrapeConfig& c) {
  // Turns the flags that were left unset into false. This has to come before the protocols are
  // chosen, as that step dereferences scrape_native_histograms.
  for (auto* b : {&c.scrape_native_histograms, &c.always_scrape_classic_histograms,
                  &c.convert_classic_histograms_to_nhcb, &c.extra_scrape_metrics}) {
    if (!*b) *b = false;
  }
  const std::string job = strconv::Quote(c.job_name);
  if (!c.scrape_protocols) c.scrape_protocols = DefaultScrapeProtocols(*c.scrape_native_histograms);
  if (auto ok = ValidateProtocols(*c.scrape_protocols); !ok) {
    return Fail(errors::Errorf("{} for scrape config with job name {}", ok.error().Message(), job));
  }
  // An empty fallback means that none was asked for and is valid.
  if (!c.fallback_scrape_protocol.empty()) {
    if (auto ok = ValidateProtocol(c.fallback_scrape_protocol); !ok) {
      return Fail(errors::Errorf("invalid fallback_scrape_protocol for scrape config with job name {}: {}", job,
                                 ok.error().Message()));
    }
  }

  // Has to be settled before the escaping scheme, whose default is derived from it. With both
  // blank the result is "utf8" and "allow-utf-8"; with "legacy" and a blank escaping it is
  // "underscores".
  if (c.metric_name_validation_scheme.empty()) c.metric_name_validation_scheme = "utf8";
  if (c.metric_name_validation_scheme != "legacy" && c.metric_name_validation_scheme != "utf8") {
    return Fail(errors::Errorf(
        "unknown scrape config name validation method specified, must be either '', 'legacy' or 'utf8', got {}",
        c.metric_name_validation_scheme));
  }
  // Left blank, the escaping follows the job's own validation scheme, so that a job asking for legacy names alone is
  // not refused for the utf8 escaping it never asked for.
  if (c.metric_name_escaping_scheme.empty()) {
    c.metric_name_escaping_scheme = c.metric_name_validation_scheme == "legacy" ? "underscores" : "allow-utf-8";
  }
  if (!Listed(c.metric_name_escaping_scheme, kEscapingSchemes)) {
    return Fail(errors::Errorf(
        "unknown scrape config name escaping method specified, must be one of 'allow-utf-8', 'underscores', "
        "'dots', or 'values', got {}",
        strconv::Quote(c.metric_name_escaping_scheme)));
  }
  // The default chosen above never conflicts, so this refuses a job that itself asks for both
  // "legacy" and "allow-utf-8".
  if (c.metric_name_escaping_scheme == "allow-utf-8" && c.metric_name_validation_scheme != "utf8") {
    return Fail(errors::New("utf8 metric names requested but validation scheme is not set to UTF8"));
  }
  return {};
}

// "^[^*]*(\*[^/]*)?\.(json|yml|yaml|JSON|YML|YAML)$": wildcards only in the last path element.
bool ValidFileSDPattern(std::string_view name) {
  // The spellings are matched exactly: ".json" and ".JSON" pass, ".Json" does not.
  static constexpr std::array<std::string_view, 6> kExts = {".json", ".yml", ".yaml", ".JSON", ".YML", ".YAML"};
  std::string_view stem;
  for (auto ext : kExts) {
    if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) {
      stem = name.substr(0, name.size() - ext.size());
      break;
    }
  }
  // A null pointer means that no extension matched. An empty stem is different: for the name
  // ".json" it points into the name, and the pattern is accepted.
  if (stem.data() == nullptr) return false;
  const size_t star = stem.find('*');
  if (star == std::string_view::npos) return true;
  return stem.find('/', star + 1) == std::string_view::npos;
}

// Takes the job by non-const reference because it also fills defaults, through CompleteInherited.
// A job that passes has its protocols, histogram flags and name schemes set.
Result<void> ValidateJob(ScrapeConfig& c) {
  if (c.job_name.empty()) return Fail(errors::New("job_name is empty"));
  if (auto ok = c.http_client_config.Validate(); !ok) return ok;
  // Built to find bad static targets and to read their addresses below; the groups are dropped
  // afterwards.
  auto groups = StaticTargetGroups(c);
  if (!groups) return Fail(groups.error());
  if (c.relabel_configs.empty()) {
    for (const auto& g : *groups) {
      for (const auto& t : g.targets) {
        std::string_view address = t.Get("__address__");
        if (address.find('/') != std::string_view::npos) {
          return Fail(errors::Errorf("{} is not a valid hostname", strconv::Quote(address)));
        }
      }
    }
  }
  for (const auto& f : c.file_sd_configs) {
    if (auto ok = f.Validate(); !ok) return ok;
  }
  if (auto ok = CompleteInherited(c); !ok) return ok;
  for (const auto* rules : {&c.relabel_configs, &c.metric_relabel_configs}) {
    for (const auto& r : *rules) {
      if (r.rule.source_labels) {
        for (const auto& name : *r.rule.source_labels) {
          if (auto ok = CheckLabelName(name); !ok) return ok;
        }
      }
      // The built rule is thrown away; building it is how a bad rule is found while the config is
      // still being loaded.
      if (auto rule = relabel::NewConfig(r.rule); !rule) return Fail(rule.error());
    }
  }
  return {};
}

// Called after validation, so error messages about file patterns show the path as the user wrote
// it and not the joined one.
void SetDirectory(ScrapeConfig& c, std::string_view dir) {
  c.http_client_config.SetDirectory(dir);
  c.scrape_failure_log_file = JoinDir(dir, c.scrape_failure_log_file);
  for (auto& f : c.file_sd_configs) {
    for (auto& p : f.files) p = JoinDir(dir, p);
  }
  // The entries were made by this job's decoding and are not shared yet.
  for (auto& sdc : c.sd_configs) std::const_pointer_cast<sd::SDConfig>(sdc)->SetDirectory(dir);
}

}  // namespace

Result<void> FileSDConfig::Validate() const {
  // The section may be left out, but an entry that is written has to name at least one file.
  if (files.empty()) return Fail(errors::New("file service discovery config must contain at least one path name"));
  for (const auto& name : files) {
    if (!ValidFileSDPattern(name)) {
      return Fail(errors::Errorf("path name {} is not valid for file discovery", strconv::Quote(name)));
    }
  }
  return {};
}

// The returned job is validated, but its paths are as written and its interval and timeout may
// still be zero. SetDirectory and CompleteScrapeConfigs take care of those.
Result<ScrapeConfig> ParseScrapeConfig(const YAML::Node& node, int line_offset) {
  if (!node.IsDefined() || node.IsNull()) return Fail(errors::New(kEmptyScrapeConfig));
  if (auto ok = PreCheck(node); !ok) return Fail(ok.error());
  ScrapeConfig c;
  // The mechanism keys are taken out first because the strict decoder refuses keys it does not
  // know.
  if (auto ok = config::DecodeStrict(WithoutMechanismKeys(node), c, line_offset); !ok) return Fail(ok.error());
  // Works on the original node, as the copy given to the strict decoder no longer has these keys.
  auto mechanisms = DecodeMechanisms(node, line_offset);
  if (!mechanisms) return Fail(mechanisms.error());
  c.sd_configs = std::move(*mechanisms);
  if (auto ok = ValidateJob(c); !ok) return Fail(ok.error());
  return c;
}

Result<std::vector<ScrapeConfig>> ParseScrapeConfigs(std::span<const config::RawYAML> raw,
                                                     std::string_view config_dir) {
  std::vector<ScrapeConfig> out;
  out.reserve(raw.size());
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < raw.size(); ++i) {
    const YAML::Node node = raw[i].Node();
    // An empty entry has nothing to name but its place, and the message says that it is one.
    if (!node.IsDefined() || node.IsNull()) return Fail(errors::New(kEmptyScrapeConfig));
    auto c = ParseScrapeConfig(node, raw[i].LineOffset());
    // The index counts from zero, so a mistake in the third job is reported under
    // scrape_configs[2].
    if (!c) return Fail(errors::WithMessagef(c.error(), "discovery.prometheus.scrape_configs[{}]", i));
    // Job names must be unique, compared with their case. The name is copied into the set here,
    // before the config is moved into the result.
    if (!names.insert(c->job_name).second) {
      return Fail(errors::Errorf("found multiple scrape configs with job name {}", strconv::Quote(c->job_name)));
    }
    SetDirectory(*c, config_dir);
    out.push_back(std::move(*c));
  }
  return out;
}

Result<void> CompleteScrapeConfigs(std::vector<ScrapeConfig>& configs,
                                   const config::ScrapeOptionsConfiguration& defaults) {
  // Ten seconds apply when the surrounding settings give no value.
  const nanoseconds default_interval = defaults.scrape_interval.value_or(seconds(10));
  const nanoseconds default_timeout = defaults.scrape_timeout.value_or(seconds(10));
  for (auto& c : configs) {
    // Zero stands for "not set". The interval has to be filled before the timeout is compared with
    // it and derived from it.
    if (c.scrape_interval.IsZero()) c.scrape_interval = ModelDuration(default_interval);
    // An unset timeout is zero and cannot exceed a positive interval, so this is about a written
    // one. It also applies against the default interval: a timeout of 15s with no interval and a
    // default of 10s is refused.
    if (c.scrape_timeout > c.scrape_interval) {
      return Fail(errors::Errorf("scrape config {} is invalid: scrape timeout cannot be greater than scrape interval",
                                 strconv::Quote(c.job_name)));
    }
    if (c.scrape_timeout.IsZero()) {
      // The smaller value keeps the timeout within the interval. With a default timeout of 10s, an
      // interval of 5s gives 5s and an interval of 1m gives 10s.
      c.scrape_timeout = ModelDuration(std::min(c.scrape_interval.get(), default_timeout));
    }
  }
  return {};
}

Result<std::vector<TargetGroup>> StaticTargetGroups(const ScrapeConfig& config) {
  std::vector<TargetGroup> out;
  out.reserve(config.static_configs.size());
  for (size_t i = 0; i < config.static_configs.size(); ++i) {
    // The index becomes the source of the group, "0" for the first, so the groups of one job stay
    // distinct.
    auto g = MakeTargetGroup(config.static_configs[i], std::to_string(i));
    if (!g) return Fail(g.error());
    out.push_back(std::move(*g));
  }
  return out;
}

Result<std::string> ScrapeConfigYAML(const ScrapeConfig& config) {
  auto text = config::ToYAML(config);
  // A failure to write is returned here as it is, and a job without mechanism entries needs
  // nothing added.
  if (!text || config.sd_configs.empty()) return text;
  auto described = config::ParseYAMLStrict(*text);
  if (!described) return Fail(described.error());
  // Each mechanism writes its own entries (its secrets hidden); they go after file_sd_configs, by key.
  std::vector<std::pair<std::string, YAML::Node>> sections;
  for (const auto& sdc : config.sd_configs) {
    auto entry_text = sdc->YAML();
    if (!entry_text) return Fail(entry_text.error());
    auto entry = config::ParseYAMLStrict(*entry_text);
    if (!entry) return Fail(entry.error());
    std::string key = std::string(sdc->Name()) + "_sd_configs";
    // Starts a new section when the key changes, so neighbouring entries of one mechanism share a
    // list: two consul entries and a dns entry give two sections. This relies on entries of one
    // key being adjacent, and DecodeMechanisms appends a whole section at a time.
    if (sections.empty() || sections.back().first != key) sections.emplace_back(std::move(key), YAML::Node());
    sections.back().second.push_back(*entry);
  }
  YAML::Node out(YAML::NodeType::Map);
  // Clearing the list makes a second call do nothing, so the sections are written once whichever
  // call comes first.
  auto add_sections = [&] {
    for (auto& [key, entries] : sections) out[key] = entries;
    sections.clear();
  };
  for (const auto& kv : *described) {
    out[kv.first.Scalar()] = kv.second;
    if (kv.first.Scalar() == "file_sd_configs") add_sections();
  }
  // Covers a job whose text has no file_sd_configs key; the sections then go at the end.
  add_sections();
  return config::WriteYAML(out);
}

}  // namespace quorv::discovery::prometheus

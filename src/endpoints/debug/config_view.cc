#include "endpoints/debug/config_view.h"

#include <absl/strings/ascii.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include "core/config/codec_traits.h"
#include "core/config/writer.h"
#include "core/config/yaml_tree.h"
#include "discovery/prometheus/scrape_config.h"

namespace quorv::endpoints::debug {
namespace {

using json = nlohmann::ordered_json;
constexpr std::string_view kSecret = config::Secret::kPlaceholder;

// The password of "scheme://user:password@host...", as a range of url; npos when there is none.
std::pair<size_t, size_t> URLPassword(std::string_view url, size_t from = 0) {
  size_t scheme = url.find("://", from);
  while (scheme != std::string_view::npos) {
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?# \t\r\n\"'", start);
    std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      size_t colon = authority.find(':');
      if (colon != std::string_view::npos && colon < at && at > colon + 1) return {start + colon + 1, start + at};
    }
    scheme = url.find("://", start);
  }
  return {std::string_view::npos, std::string_view::npos};
}

std::string MaskURLPasswords(std::string text) {
  size_t from = 0;
  while (true) {
    auto [begin, end] = URLPassword(text, from);
    if (begin == std::string::npos) return text;
    text.replace(begin, end - begin, kSecret);
    from = begin + kSecret.size();
  }
}

// Every secret value of a configuration record, walking it as the writer does.
struct SecretCollector {
  std::set<std::string>* out;

  template <class M>
  void operator()(std::string_view, M& member) {
    Visit(member);
  }

  template <class T>
  void Visit(const T& v) {
    using config::codec::IsOptional;
    using config::codec::IsStringMap;
    using config::codec::IsVector;
    if constexpr (std::same_as<T, config::Secret>) {
      if (!v.empty()) out->insert(v.Reveal());
    } else if constexpr (IsOptional<T>::value) {
      if (v) Visit(*v);
    } else if constexpr (IsVector<T>::value) {
      for (const auto& item : v) Visit(item);
    } else if constexpr (IsStringMap<T>::value) {
      for (const auto& [k, item] : v) Visit(item);
    } else if constexpr (config::codec::Record<T> && !std::same_as<T, std::string> &&
                         !std::same_as<T, config::RawYAML> && !std::same_as<T, nlohmann::json>) {
      Describe(*this, const_cast<T&>(v));
    }
  }
};

// Values of raw whose place in display holds the secret marker.
void CollectMarked(const YAML::Node& display, const YAML::Node& raw, std::set<std::string>& out) {
  if (!display.IsDefined() || !raw.IsDefined()) return;
  if (display.IsScalar()) {
    if (display.Scalar() == kSecret && raw.IsScalar() && !raw.Scalar().empty()) out.insert(raw.Scalar());
    return;
  }
  if (display.IsMap() && raw.IsMap()) {
    for (const auto& kv : display) {
      if (!kv.first.IsScalar()) continue;
      CollectMarked(kv.second, raw[kv.first.Scalar()], out);
    }
  } else if (display.IsSequence() && raw.IsSequence()) {
    for (size_t i = 0; i < display.size() && i < raw.size(); ++i) CollectMarked(display[i], raw[i], out);
  }
}

// A Prometheus scrape configuration in its display form, or the reason it cannot be shown.
Result<YAML::Node> DisplayScrapeConfig(const config::RawYAML& raw) {
  try {
    auto parsed = discovery::prometheus::ParseScrapeConfig(raw.Node(), raw.LineOffset());
    if (!parsed) return Fail(parsed.error());
    auto text = discovery::prometheus::ScrapeConfigYAML(*parsed);
    if (!text) return Fail(text.error());
    return config::ParseYAMLStrict(*text);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
}

void RenameKey(json& obj, std::string_view from, std::string_view to) {
  if (!obj.is_object() || !obj.contains(from)) return;
  json out = json::object();
  for (auto& [k, v] : obj.items()) out[k == from ? std::string(to) : k] = std::move(v);
  obj = std::move(out);
}

json* Member(json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void MaskStrings(json& v) {
  if (v.is_string()) {
    v = MaskURLPasswords(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) MaskStrings(item);
  }
}

bool IsTokenEdge(char c, bool before) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ',') return true;
  return before ? (c == ':' || c == '[' || c == '{' || c == '-' || c == '=') : (c == ']' || c == '}' || c == '#');
}

// Replaces each occurrence of value in text that stands as a whole token (between separators of YAML text).
void ReplaceToken(std::string& text, const std::string& value) {
  size_t pos = 0;
  while ((pos = text.find(value, pos)) != std::string::npos) {
    size_t end = pos + value.size();
    bool starts = pos == 0 || IsTokenEdge(text[pos - 1], true);
    bool ends = end == text.size() || IsTokenEdge(text[end], false);
    if (starts && ends) {
      text.replace(pos, value.size(), kSecret);
      pos += kSecret.size();
    } else {
      pos = end;
    }
  }
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  std::string n(name);
  absl::AsciiStrToLower(&n);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
  for (std::string_view word : {"token", "key", "secret", "password", "credential", "auth"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

json ConfigDumpJSON(const config::Configuration& cfg) {
  json out = config::ToJSON(cfg);
  if (json* discovery = Member(out, "discovery")) {
    if (json* prom = Member(*discovery, "prometheus")) {
      if (json* list = Member(*prom, "scrape_configs"); list && list->is_array()) {
        const auto& raw = cfg.discovery.prometheus.scrape_configs;
        for (size_t i = 0; i < list->size() && i < raw.size(); ++i) {
          auto display = DisplayScrapeConfig(raw[i]);
          (*list)[i] = display ? config::codec::Ordered(config::YAMLToJSON(*display))
                               : json(fmt::format("<not shown: {}>", display.error().Message()));
        }
      }
    }
    if (json* kube = Member(*discovery, "kubernetes")) RenameKey(*kube, "useEndpointSlices", "Unused2");
  }
  if (json* backend = Member(out, "backend")) {
    for (auto& section : backend->items()) {
      json* headers = Member(section.value(), "headers");
      if (!headers || !headers->is_object()) continue;
      for (auto& [name, value] : headers->items()) {
        if (IsCredentialHeader(name) && value.is_string() && !value.get<std::string>().empty()) value = kSecret;
      }
    }
    (*backend)["TenantMetricsClient"] = nullptr;
    (*backend)["TenantMetricsNoopEncoder"] = false;
  }
  // Fields the model names for YAML only appear under their own names.
  if (json* dynamic = Member(out, "dynamic"); dynamic && dynamic->is_object()) {
    if (json* dd = Member(*dynamic, "datadogProxyConfiguration")) {
      RenameKey(*dd, "include", "Include");
      RenameKey(*dd, "exclude", "Exclude");
    }
    RenameKey(*dynamic, "metricsPushTimeout", "MetricsPushTimeout");
    RenameKey(*dynamic, "disableSpanCollection", "DisableSpanCollection");
    RenameKey(*dynamic, "datadogProxyConfiguration", "DatadogProxyConfiguration");
  }
  if (json* push = Member(out, "push")) {
    if (json* wavefront = Member(*push, "wavefront")) {
      RenameKey(*wavefront, "defaultHistogramBuckets", "DefaultHistogramBuckets");
    }
  }
  if (json* sm = Member(out, "serviceMonitor")) {
    RenameKey(*sm, "allowSkipPodInfo", "AllowSkipPodInfo");
    RenameKey(*sm, "legacyPortBehavior", "LegacyPortBehavior");
  }
  MaskStrings(out);
  return out;
}

std::string MaskedRawConfig(std::string_view raw, const config::Configuration& cfg) {
  std::set<std::string> secrets;
  SecretCollector collector{&secrets};
  collector.Visit(cfg);
  for (const auto& entry : cfg.discovery.prometheus.scrape_configs) {
    auto display = DisplayScrapeConfig(entry);
    if (!display) continue;
    try {
      CollectMarked(*display, entry.Node(), secrets);
    } catch (const std::exception&) {
      // A tree that cannot be walked adds nothing.
    }
  }
  for (const auto& [name, value] : cfg.backend.prometheus_remote_write.headers) {
    if (IsCredentialHeader(name) && !value.empty()) secrets.insert(value);
  }
  std::string text = MaskURLPasswords(std::string(raw));
  // Longest first, so that a secret containing another is replaced whole.
  std::vector<std::string> ordered(secrets.begin(), secrets.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& s : ordered) ReplaceToken(text, s);
  return text;
}

}  // namespace quorv::endpoints::debug

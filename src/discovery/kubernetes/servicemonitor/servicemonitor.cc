/*
 * Translates each endpoint of a ServiceMonitor into a scrape job with compiled relabel rules, and
 * decides whether a candidate's meta labels are selected by it. Translation runs from
 * UpsertServiceMonitor down to GenerateJobConfig, and nothing is stored until every endpoint has
 * translated. Matching goes from cheap to costly: ConfigIndex narrows the list by one required
 * label, PrefilterStatus reads the namespace, selector and port rules off the view, and
 * MatchesLabelSet runs the whole rule list. The selector and port shortcuts rely on keep and drop
 * rules leaving labels unchanged, so they are prepared only when no default relabel rule comes
 * first.
 */
#include "discovery/kubernetes/servicemonitor/servicemonitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "base/labels/sanitize.h"
#include "base/strconv/quote.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"

namespace quorv::discovery::kubernetes::servicemonitor {

namespace {

// A service label is tested through two meta labels, its value and a marker compared with "true",
// which tells an empty value from a missing label.
constexpr std::string_view kServiceLabelPrefix = "__meta_kubernetes_service_label_";
constexpr std::string_view kServiceLabelPresentPrefix = "__meta_kubernetes_service_labelpresent_";

// The still uncompiled outcome for one endpoint. The separate selector and port rules are copies
// of rules that also stand in cfg.options.relabels, kept apart so that matching can try them
// without the full list.
struct GenerateResult {
  config::JobConfiguration cfg;
  std::optional<labels::Configuration> service_spec_relabel_rule;
  std::vector<labels::Configuration> selector_rules;  // when nothing runs before them
  std::optional<labels::Configuration> port_rule;     // the keep rule of the port, likewise
  PortMatchingType port_matching_type = PortMatchingType::kServicePort;
  std::vector<std::string> ignored_fields;
};

labels::Configuration Rule(std::vector<std::string> sources, std::string regex, std::string action) {
  labels::Configuration c;
  c.source_labels = std::move(sources);
  c.regex = std::move(regex);
  c.action = std::move(action);
  return c;
}

// Each value is escaped before joining, so a '|' inside a value stays literal and only the
// separators between values act as alternation.
std::string JoinEscaped(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += common::LiteralRegex(values[i]);
  }
  return out;
}

// The selector's rules over the service labels, in order; the last one alone tells whether the selector holds.
Result<std::vector<labels::Configuration>> SelectorRules(const resources::LabelSelector& sel) {
  std::vector<labels::Configuration> out;
  for (const auto& [key, value] : sel.match_labels) {  // ascending key order
    const std::string s = labels::SanitizeLabelName(key);
    // The value is a label value, not a pattern: "a.b" selects only "a.b".
    out.push_back(Rule({std::string(kServiceLabelPrefix) + s, std::string(kServiceLabelPresentPrefix) + s},
                       "(" + common::LiteralRegex(value) + ");true", "keep"));
  }
  for (const auto& e : sel.match_expressions) {
    const std::string s = labels::SanitizeLabelName(e.key);
    std::vector<std::string> pair = {std::string(kServiceLabelPrefix) + s, std::string(kServiceLabelPresentPrefix) + s};
    if (e.op == "In") {
      // The parentheses matter: in fe|be;true the ";true" would belong to the second alternative
      // alone, while (fe|be);true asks for the marker with either value.
      out.push_back(Rule(std::move(pair), "(" + JoinEscaped(e.values) + ");true", "keep"));
    } else if (e.op == "NotIn") {
      // A service without the label yields ";" from its two empty sources. That does not match, so
      // the drop rule lets it pass, as NotIn requires.
      out.push_back(Rule(std::move(pair), "(" + JoinEscaped(e.values) + ");true", "drop"));
    } else if (e.op == "Exists") {
      out.push_back(Rule({std::string(kServiceLabelPresentPrefix) + s}, "true", "keep"));
    } else if (e.op == "DoesNotExist") {
      // Only the marker is read. A missing label gives an empty source, which is not "true", so
      // the service is kept.
      out.push_back(Rule({std::string(kServiceLabelPresentPrefix) + s}, "true", "drop"));
    } else {
      // Operators are compared exactly, so "in" is refused too, and the error fails the
      // translation of the whole ServiceMonitor.
      return Fail(errors::Errorf("unsupported operator: {}", strconv::Quote(e.op)));
    }
  }
  return out;
}

// Empty text means the endpoint set no duration and gives an empty optional, not zero. The field
// name serves only the error message.
Result<std::optional<config::Duration>> ParseEndpointDuration(std::string_view field, const std::string& text) {
  if (text.empty()) return std::optional<config::Duration>();
  auto d = prometheus::ParseModelDuration(text);
  if (!d) return Fail(errors::WithMessagef(d.error(), "invalid {} {}", field, strconv::Quote(text)));
  return std::optional<config::Duration>(*d);
}

struct HTTPResult {
  std::optional<config::ScrapeHTTPOptionsConfiguration> http;
  std::vector<std::string> ignored;
};

// Collects authentication, proxy, TLS and redirect settings. A setting that the mode or the
// credential list does not allow is left out and named in ignored, and translation goes on; a
// secret that cannot be read is an error instead. Secrets are looked up in ns, which the caller
// sets to the ServiceMonitor's own namespace.
Result<HTTPResult> GetScrapeOptionsHTTPConfiguration(const Options& opts, std::string_view ns,
                                                     const resources::ServiceMonitorEndpoint& ep) {
  HTTPResult out;
  config::ScrapeHTTPOptionsConfiguration h;
  const bool restricted = opts.restricted_mode;
  if (ep.basic_auth) {
    // The mode is tested before the reader is used, so restricted mode reads no secret and cannot
    // fail on a missing one.
    if (restricted) {
      out.ignored.emplace_back("BasicAuth");
    } else {
      auto user = opts.secrets_reader->ReadSecret(ns, ep.basic_auth->username);
      if (!user) return Fail(errors::WithMessage(user.error(), "unable to get username secret"));
      auto pass = opts.secrets_reader->ReadSecret(ns, ep.basic_auth->password);
      if (!pass) return Fail(errors::WithMessage(pass.error(), "unable to get password secret"));
      h.basic_auth = config::BasicAuthConfiguration{.username = *user, .password = config::Secret(*pass)};
    }
  }
  // A secret reference with an empty name counts as not given, so it is neither read nor listed as
  // ignored.
  if (ep.bearer_token_secret && !ep.bearer_token_secret->name.empty()) {
    if (restricted) {
      out.ignored.emplace_back("BearerTokenSecret");
    } else {
      auto token = opts.secrets_reader->ReadSecret(ns, *ep.bearer_token_secret);
      if (!token) return Fail(errors::WithMessage(token.error(), "unable to get bearer token secret"));
      h.bearer_token = config::Secret(*token);
    }
  }
  if (!ep.bearer_token_file.empty()) {
    // A file of the collector's own: only one the configuration lists may go to the endpoint's server.
    if (restricted || !opts.credential_sources.AllowsFile(ep.bearer_token_file)) {
      out.ignored.emplace_back("BearerTokenFile");
    } else {
      h.bearer_token_file = ep.bearer_token_file;
    }
  }
  if (ep.proxy_url) {
    if (restricted) {
      out.ignored.emplace_back("ProxyURL");
    } else {
      h.proxy_url = *ep.proxy_url;
    }
  }
  if (ep.tls_config) {
    const auto& t = *ep.tls_config;
    config::TLSConfiguration tls;
    // The server name and the verify flag apply in restricted mode as well; only the file settings
    // are held back.
    tls.server_name = t.server_name.value_or("");
    tls.insecure_skip_verify = t.insecure_skip_verify.value_or(false);
    if (!t.ca_file.empty()) {
      if (restricted) {
        out.ignored.emplace_back("TLSConfig.CAFile");
      } else {
        tls.ca_file = t.ca_file;
      }
    }
    if (!t.cert_file.empty()) {
      if (restricted || !opts.credential_sources.AllowsFile(t.cert_file)) {
        out.ignored.emplace_back("TLSConfig.CertFile");
      } else {
        tls.cert_file = t.cert_file;
      }
    }
    if (!t.key_file.empty()) {
      if (restricted || !opts.credential_sources.AllowsFile(t.key_file)) {
        out.ignored.emplace_back("TLSConfig.KeyFile");
      } else {
        tls.key_file = t.key_file;
      }
    }
    // An endpoint whose tlsConfig leaves nothing but defaults gets no TLS block. In restricted
    // mode a tlsConfig with just a caFile ends that way: h.tls stays unset and ignored holds
    // "TLSConfig.CAFile".
    const config::TLSConfiguration empty_tls;
    if (tls.ca_file != empty_tls.ca_file || tls.cert_file != empty_tls.cert_file ||
        tls.key_file != empty_tls.key_file || tls.server_name != empty_tls.server_name ||
        tls.insecure_skip_verify != empty_tls.insecure_skip_verify) {
      h.tls = tls;
    }
  }
  h.follow_redirects = ep.follow_redirects;
  const bool empty = !h.service_account_bearer_token && !h.basic_auth && h.bearer_token.empty() &&
                     h.bearer_token_file.empty() && h.proxy_url.empty() && !h.tls && !h.follow_redirects;
  if (!empty) out.http = std::move(h);
  return out;
}

// Builds the job and its rules in an order that decides the result: default rules, selector, port,
// fallback job label, jobLabel, then the endpoint's own relabelings. Each later rule sees what the
// earlier ones made of the labels. Any bad duration, operator or secret fails the endpoint.
Result<GenerateResult> GenerateJobConfig(const resources::ServiceMonitor& sm, int index, const Options& opts,
                                         const resources::ServiceMonitorEndpoint& ep) {
  GenerateResult r;
  auto& cfg = r.cfg;
  auto& o = cfg.options;
  if (!ep.path.empty()) o.metrics_path = ep.path;
  if (ep.params) {
    std::map<std::string, std::string> params;
    // Only the first value of a parameter is carried over: {"a": ["1", "2"], "b": []} becomes
    // a="1" and b="".
    for (const auto& [k, v] : *ep.params) params[k] = v.empty() ? std::string() : v.front();
    o.params = std::move(params);
  }
  if (ep.scheme && !ep.scheme->empty()) o.scheme = *ep.scheme;
  // The endpoint's position makes the name unique within its ServiceMonitor: the first endpoint of
  // web in mon is "mon/web/0". Reordering endpoints therefore renames their jobs.
  cfg.name = fmt::format("{}/{}/{}", sm.metadata.namespace_name, sm.metadata.name, index);
  auto interval = ParseEndpointDuration("interval", ep.interval);
  if (!interval) return Fail(interval.error());
  o.scrape_interval = *interval;
  auto timeout = ParseEndpointDuration("scrapeTimeout", ep.scrape_timeout);
  if (!timeout) return Fail(timeout.error());
  o.scrape_timeout = *timeout;
  o.honor_labels = ep.honor_labels;
  if (ep.honor_timestamps) o.honor_timestamps = *ep.honor_timestamps;

  labels::KubernetesSelectorConfiguration ns_sel;
  auto in_namespaces = [&](std::vector<std::string> names) {
    ns_sel.match_expressions = std::vector<labels::KubernetesSelectorRequirement>{
        {.label = "__meta_kubernetes_namespace", .op = "In", .values = std::move(names)}};
  };
  // The first case that applies wins, so any overrides matchNames. With neither given, a
  // ServiceMonitor in mon selects just mon when the same-namespace default is on, and all
  // namespaces when it is off.
  if (sm.namespace_selector.any) {
    ns_sel.match_all = true;
  } else if (!sm.namespace_selector.match_names.empty()) {
    in_namespaces(sm.namespace_selector.match_names);
  } else if (opts.default_match_services_from_same_namespace) {
    in_namespaces({sm.metadata.namespace_name});
  } else {
    ns_sel.match_all = true;
  }
  cfg.selector.kubernetes = std::move(ns_sel);
  cfg.selector.continue_matching = true;

  std::vector<labels::Configuration> relabels = opts.job_default_relabels;
  auto sel = SelectorRules(sm.selector);
  if (!sel) return Fail(sel.error());
  // The copies here and on the next line must be taken before the loop below moves the rules out
  // of sel.
  if (!sel->empty()) r.service_spec_relabel_rule = sel->back();
  if (opts.job_default_relabels.empty()) r.selector_rules = *sel;
  for (auto& rule : *sel) relabels.push_back(std::move(rule));

  // Remembered so that the code further down can tell whether a port rule was added at all;
  // otherwise back() could be a selector rule.
  const size_t before_port = relabels.size();
  // port takes precedence, and targetPort is looked at only when port is empty.
  if (!ep.port.empty()) {
    if (opts.legacy_port_behavior) {
      relabels.push_back(Rule({"__meta_kubernetes_pod_container_port_name"}, ep.port, "keep"));
      r.port_matching_type = PortMatchingType::kContainerPort;
    } else {
      relabels.push_back(Rule({"__meta_kubernetes_endpointslice_port_name"}, ep.port, "keep"));
      r.port_matching_type = PortMatchingType::kServicePort;
    }
  } else if (ep.target_port) {
    // The matching type is set even if no rule follows: a targetPort of 0 or "" adds no rule and
    // so does not restrict the port. A targetPort of 9100 keeps candidates whose container port
    // number is "9100".
    r.port_matching_type = PortMatchingType::kContainerPort;
    if (const auto* name = std::get_if<std::string>(&*ep.target_port); name && !name->empty()) {
      relabels.push_back(Rule({"__meta_kubernetes_pod_container_port_name"}, *name, "keep"));
    } else if (const auto* num = std::get_if<int32_t>(&*ep.target_port); num && *num != 0) {
      relabels.push_back(Rule({"__meta_kubernetes_pod_container_port_number"}, std::to_string(*num), "keep"));
    }
  }
  // The port's rule follows the selector's at once; keep rules change nothing, so it may run first as they do.
  if (opts.job_default_relabels.empty() && relabels.size() > before_port) r.port_rule = relabels.back();

  // The service name is written to job first, so that a jobLabel rule after it can replace it.
  if (opts.prometheus_fallback_job_label) {
    labels::Configuration c;
    c.source_labels = std::vector<std::string>{"__meta_kubernetes_service_name"};
    c.target_label = "job";
    c.replacement = "${1}";
    relabels.push_back(std::move(c));
  }
  if (!sm.job_label.empty()) {
    labels::Configuration c;
    c.action = "replace";
    c.source_labels =
        std::vector<std::string>{std::string(kServiceLabelPrefix) + labels::SanitizeLabelName(sm.job_label)};
    c.separator = ";";
    // This pattern needs at least one character. If the service lacks the label, the rule does not
    // match and job keeps what it had; with jobLabel "app" and a service label app=web, job
    // becomes "web".
    c.regex = "(.+)";
    c.target_label = "job";
    c.replacement = "${1}";
    relabels.push_back(std::move(c));
  }
  // These come last, so they can read and overwrite the job label set above.
  for (const auto& rl : ep.relabelings) relabels.push_back(rl);
  o.relabels = std::move(relabels);

  // With both lists empty, metric_relabels stays unset rather than becoming an empty list.
  if (!opts.metric_default_relabels.empty() || !ep.metric_relabelings.empty()) {
    std::vector<labels::Configuration> m = opts.metric_default_relabels;
    for (const auto& rl : ep.metric_relabelings) m.push_back(rl);
    o.metric_relabels = std::move(m);
  }

  auto http = GetScrapeOptionsHTTPConfiguration(opts, sm.metadata.namespace_name, ep);
  if (!http) return Fail(http.error());
  o.http = std::move(http->http);
  r.ignored_fields = std::move(http->ignored);
  return r;
}

}  // namespace

// Checks the members that later code dereferences without testing, and returns the first failure.
// The selector is validated only when one is set.
Result<void> Options::Validate() const {
  if (!instrument_options) return Fail(errors::New("instrument options is required"));
  if (!secrets_reader) return Fail(errors::New("secrets reader is required"));
  if (!regex_cache) return Fail(errors::New("regex cache is required"));
  if (global_selector) return labelmatcher::Validate(*global_selector);
  return {};
}

// Copies the settings without validating them; DeployedServiceMonitors::New does that. The regex
// cache is kept as a bare pointer and used again at every upsert, so it must outlive the options
// and any store made from them.
Options OptionsFromConfig(const config::ServiceMonitorConfiguration& c, relabel::RegexCache* regex_cache,
                          instrument::Options instrument_options, std::shared_ptr<kube::SecretsReader> secrets_reader,
                          common::CredentialSources credential_sources) {
  Options o;
  o.regex_cache = regex_cache;
  o.instrument_options = std::move(instrument_options);
  o.global_selector = c.service_monitor_selector;
  o.secrets_reader = std::move(secrets_reader);
  o.job_default_relabels = c.default_job_relabels;
  o.metric_default_relabels = c.default_metric_relabels;
  o.prometheus_fallback_job_label = c.PrometheusFallbackJobLabelOrDefault();
  o.legacy_port_behavior = c.legacy_port_behavior;
  // The configuration asks whether to match all namespaces, while the option asks whether to stay
  // in the same one, hence the negation.
  o.default_match_services_from_same_namespace = !c.MatchAllNamespacesOrDefault();
  o.restricted_mode = c.restricted_mode;
  o.credential_sources = std::move(credential_sources);
  return o;
}

// Compiles what GenerateJobConfig produced, so that bad patterns show up here and not while
// matching. The generated rules are read through gen, which is why the job configuration is moved
// out only at the end.
Result<EndpointConfiguration> NewEndpointConfiguration(const resources::ServiceMonitor& sm, int index,
                                                       const Options& opts,
                                                       const resources::ServiceMonitorEndpoint& ep) {
  auto gen = GenerateJobConfig(sm, index, opts, ep);
  if (!gen) return Fail(gen.error());
  if (!gen->cfg.selector.kubernetes) return Fail(common::ErrNoSelectors());
  EndpointConfiguration out;
  auto ns = labelmatcher::Selector::New(*gen->cfg.selector.kubernetes, opts.regex_cache);
  if (!ns) return Fail(ns.error());
  out.namespace_selector_ = std::make_shared<const labelmatcher::Selector>(std::move(*ns));
  if (gen->cfg.options.relabels) {
    out.relabel_configs_.reserve(gen->cfg.options.relabels->size());
    for (const auto& rc : *gen->cfg.options.relabels) {
      auto c = relabel::NewConfig(rc, opts.regex_cache);
      if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
      out.relabel_configs_.push_back(std::move(*c));
    }
  }
  // Metric rules play no part in selecting targets. They are compiled only to report an invalid
  // one now, and the result is dropped; the job keeps the plain configuration.
  if (gen->cfg.options.metric_relabels) {
    for (const auto& rc : *gen->cfg.options.metric_relabels) {
      auto c = relabel::NewConfig(rc, opts.regex_cache);
      if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
    }
  }
  if (gen->service_spec_relabel_rule) {
    auto c = relabel::NewConfig(*gen->service_spec_relabel_rule, opts.regex_cache);
    if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
    out.selector_matching_rule_ = std::move(*c);
  }
  for (const auto& rc : gen->selector_rules) {
    auto c = relabel::NewConfig(rc, opts.regex_cache);
    if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
    out.selector_rules_.push_back(std::move(*c));
  }
  if (gen->port_rule) {
    auto c = relabel::NewConfig(*gen->port_rule, opts.regex_cache);
    if (!c) return Fail(errors::WithMessage(c.error(), "cannot create relabel config"));
    out.port_rule_ = std::move(*c);
  }
  // selector_rules_ is filled only when no default rule precedes the selector, and that is what
  // makes a required label sound: an earlier rule could have changed the label first.
  if (!out.selector_rules_.empty()) {
    // Each matchLabels term is a keep rule over "<value>;<present>" that needs the value exactly: a candidate
    // without it fails the selector. An empty value also passes a candidate without the label, so it is no key.
    for (const auto& [key, value] : sm.selector.match_labels) {
      if (value.empty()) continue;
      // One term is enough for an index key, so the first with a value is taken. For {"app": "",
      // "tier": "fe"} that is the service label tier with value "fe".
      out.required_label_.emplace(std::string(kServiceLabelPrefix) + labels::SanitizeLabelName(key), value);
      break;
    }
  }
  out.port_matching_type_ = gen->port_matching_type;
  out.ignored_fields_ = std::move(gen->ignored_fields);
  out.job_config_ = std::make_shared<const config::JobConfiguration>(std::move(gen->cfg));
  return out;
}

// Sorts the view's entries by name and then by visiting order, keeping one entry per name. The
// labels point at the view's texts, so nothing is copied but references.
void BuildLabelSet(const maps::View<std::string>& meta_labels, labels::Labels& out) {
  // Visiting order breaks ties between equal names: the newest layer's entry sorts last and is kept. The scratch
  // list is the calling thread's, so a warm matcher allocates nothing here.
  thread_local std::vector<std::pair<labels::Label, uint32_t>> scratch;
  scratch.clear();
  uint32_t seq = 0;
  meta_labels.ForEach([&](std::string_view k, const std::string& v) {
    scratch.push_back({labels::Label{k, v}, seq++});
    return true;
  });
  std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) {
    return a.first.name != b.first.name ? a.first.name < b.first.name : a.second < b.second;
  });
  out.Reset();
  out.Reserve(scratch.size());
  for (size_t i = 0; i < scratch.size(); ++i) {
    // Duplicates are resolved before empty values are dropped, and the order matters: if an older
    // layer has a="1" and the newest has a="", the label disappears instead of falling back to
    // "1".
    if (i + 1 < scratch.size() && scratch[i + 1].first.name == scratch[i].first.name) continue;
    // An empty value is an absent label, as the label editor would have it.
    if (scratch[i].first.value.empty()) continue;
    out.Push(scratch[i].first.name, scratch[i].first.value);
  }
}

namespace {

// Whether a keep or drop rule lets the labels pass, its source values read from the view (absent ones empty).
bool RulePasses(const relabel::Config& rule, const maps::View<std::string>& view) {
  // The buffer is reused by later calls on the same thread, which saves an allocation per rule.
  thread_local std::string joined;
  joined.clear();
  const auto& src = rule.SourceLabels();
  for (size_t i = 0; i < src.size(); ++i) {
    // The separator is added even around absent values, so positions stay fixed: a missing first
    // source and a marker of "true" join to ";true".
    if (i > 0) joined += rule.separator;
    if (const std::string* v = view.Get(src[i])) joined += *v;
  }
  const bool match = rule.regex.MatchString(joined);
  // Any action other than drop is treated as keep, so only rules of those two kinds may be passed
  // in.
  return rule.action == relabel::Action::kDrop ? !match : match;
}

}  // namespace

// Groups positions by required label name, then by value. Names are searched linearly, so the cost
// of a lookup grows with the number of distinct names and not with the number of configurations.
ConfigIndex::ConfigIndex(const std::vector<EndpointConfiguration>& configs) {
  for (uint32_t i = 0; i < configs.size(); ++i) {
    const auto& required = configs[i].RequiredLabel();
    if (!required) {
      unindexed_.push_back(i);
      continue;
    }
    auto it = std::find_if(labels_.begin(), labels_.end(), [&](const ByLabel& b) { return b.name == required->first; });
    if (it == labels_.end()) it = labels_.insert(labels_.end(), ByLabel{required->first, {}});
    it->by_value[required->second].push_back(i);
  }
}

// Suppose configuration 0 requires app=web, 1 requires nothing and 2 requires app=db. A candidate
// with app=web starts with [1], gains 0, and is sorted to [0, 1]. The unindexed positions are
// ascending already, so sorting is skipped when nothing was added.
void ConfigIndex::Candidates(const maps::View<std::string>& meta_labels, std::vector<uint32_t>& out) const {
  out.assign(unindexed_.begin(), unindexed_.end());
  const size_t unindexed = out.size();
  for (const auto& b : labels_) {
    const std::string* v = meta_labels.Get(b.name);
    if (v == nullptr) continue;
    if (auto it = b.by_value.find(*v); it != b.by_value.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // Each configuration is in one list at most; only the order is left to restore.
  if (out.size() > unindexed) std::sort(out.begin(), out.end());
}

// Runs the checks in the order of the rule list and stops at the first that decides. An empty
// result is not a match; it means the caller still has to run MatchesLabelSet.
std::optional<MatchStatus> EndpointConfiguration::PrefilterStatus(const maps::View<std::string>& meta_labels) const {
  if (!namespace_selector_->Matches(meta_labels)) return MatchStatus::kNoMatch;
  for (const auto& rule : selector_rules_) {
    // Reaching the return below implies that selector_matching_rule_ is set, because both it and
    // selector_rules_ come from the same non-empty selector list.
    if (RulePasses(rule, meta_labels)) continue;
    // Keep and drop rules change nothing, so the whole list fails as this rule does.
    return RulePasses(*selector_matching_rule_, meta_labels) ? MatchStatus::kOnlySelectorMatch : MatchStatus::kNoMatch;
  }
  // The selector passed (or there is none): a port that the port's rule refuses fails the list there.
  if (port_rule_ && !RulePasses(*port_rule_, meta_labels)) {
    // The last selector rule need not run again: a port rule is stored only under the condition
    // that also stores the selector rules, and all of those have just passed. A candidate with
    // port "metrics" against a rule for "http" ends here.
    return selector_matching_rule_ ? MatchStatus::kOnlySelectorMatch : MatchStatus::kNoMatch;
  }
  return std::nullopt;
}

// Overwrites scratch, and only when the prefilter leaves the outcome open. For many endpoints
// against one candidate, building the set once and calling MatchesLabelSet avoids repeating that
// work.
MatchStatus EndpointConfiguration::Matches(relabel::Processor& processor, labels::Labels& scratch,
                                           labels::Mutator& mutator, const maps::View<std::string>& meta_labels) const {
  if (auto st = PrefilterStatus(meta_labels)) return *st;
  mutator.Reset();
  BuildLabelSet(meta_labels, scratch);
  return MatchesLabelSet(processor, scratch, meta_labels);
}

// The namespace is read from the view and not from label_set, so both arguments must describe the
// same candidate. The check is repeated here because callers may come without the prefilter.
MatchStatus EndpointConfiguration::MatchesLabelSet(relabel::Processor& processor, const labels::Labels& label_set,
                                                   const maps::View<std::string>& meta_labels) const {
  if (!namespace_selector_->Matches(meta_labels)) return MatchStatus::kNoMatch;
  if (processor.ShouldRetain(label_set, relabel_configs_)) return MatchStatus::kSuccessfulMatch;
  // Tried only after the full list has refused the candidate, to tell a near miss from no match.
  // The span presents the single optional rule as a list of one.
  if (selector_matching_rule_ &&
      processor.ShouldRetain(label_set, std::span<const relabel::Config>(&*selector_matching_rule_, 1))) {
    return MatchStatus::kOnlySelectorMatch;
  }
  return MatchStatus::kNoMatch;
}

// All or nothing: one endpoint that cannot be translated fails the ServiceMonitor. A
// ServiceMonitor without endpoints succeeds with an empty list.
Result<std::shared_ptr<const DeployedServiceMonitor>> NewDeployedServiceMonitor(const resources::ServiceMonitor& sm,
                                                                                const Options& opts) {
  auto d = std::make_shared<DeployedServiceMonitor>();
  d->service_monitor = sm;
  d->configs.reserve(sm.endpoints.size());
  for (size_t i = 0; i < sm.endpoints.size(); ++i) {
    auto c = NewEndpointConfiguration(sm, static_cast<int>(i), opts, sm.endpoints[i]);
    if (!c) return Fail(c.error());
    d->configs.push_back(std::move(*c));
  }
  return std::shared_ptr<const DeployedServiceMonitor>(std::move(d));
}

DeployedServiceMonitors::DeployedServiceMonitors(Options opts) : options_(std::move(opts)) {}

// Validation comes first because compiling the global selector already uses the regex cache.
Result<std::unique_ptr<DeployedServiceMonitors>> DeployedServiceMonitors::New(Options opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<DeployedServiceMonitors> s(new DeployedServiceMonitors(std::move(opts)));
  if (s->options_.global_selector) {
    auto sel = labelmatcher::Selector::New(*s->options_.global_selector, s->options_.regex_cache);
    if (!sel) return Fail(errors::Propagate(sel.error()));
    s->global_selector_ = std::move(*sel);
  }
  return s;
}

// Tests the ServiceMonitor's own labels, not those of the services it selects. Without a global
// selector everything is accepted.
bool DeployedServiceMonitors::MatchesGlobalSelector(const resources::ServiceMonitor& sm) const {
  if (!global_selector_) return true;
  const auto& lbls = sm.metadata.labels;
  return global_selector_->Matches([&](std::string_view name) -> std::optional<std::string_view> {
    auto it = lbls.find(std::string(name));
    // A missing label is reported as no value, distinct from a label that is present but empty.
    if (it == lbls.end()) return std::nullopt;
    return std::string_view(it->second);
  });
}

// Secrets are read during translation and their values stored with the job, so a changed secret
// takes effect only when the ServiceMonitor is upserted again.
Result<void> DeployedServiceMonitors::UpsertServiceMonitor(const resources::ServiceMonitor& sm) {
  const std::string key = sm.metadata.NamespacedName();
  if (!MatchesGlobalSelector(sm)) {
    options_.instrument_options->Logger().Debug(
        "ignoring service monitor since it doesn't match selector",
        {log::String("name", sm.metadata.name), log::String("namespace", sm.metadata.namespace_name)});
    // A ServiceMonitor that is no longer selected stops being scraped.
    (void)deployed_.Delete(key);
    return {};
  }
  // Translation finishes before the store is touched, which is why a failure leaves the earlier
  // entry in place.
  auto d = NewDeployedServiceMonitor(sm, options_);
  if (!d) return Fail(d.error());
  deployed_.Upsert(key, std::move(*d));
  return {};
}

bool DeployedServiceMonitors::DeleteServiceMonitor(std::string_view namespace_name, std::string_view name) {
  // The key must have the same form as NamespacedName(), under which the entry was stored.
  return deployed_.Delete(fmt::format("{}/{}", namespace_name, name));
}

std::vector<EndpointConfiguration> DeployedServiceMonitors::Configs() const {
  // Sorted by ServiceMonitor, so that passes over the same store list the same jobs in the same order.
  auto snap = deployed_.Snapshot();
  std::vector<std::pair<std::string, std::shared_ptr<const DeployedServiceMonitor>>> sorted(snap.begin(), snap.end());
  // Keys are compared as whole strings, so "a-b/x" comes before "a/x" because '-' sorts before
  // '/'.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EndpointConfiguration> out;
  for (const auto& [k, d] : sorted) {
    // Returns copies that stay valid after the entry is replaced or deleted; they share the
    // immutable job configuration and namespace selector with the stored ones.
    for (const auto& c : d->configs) out.push_back(c);
  }
  return out;
}

// Returns copies of the ServiceMonitors as they were given to the last successful upsert, in the
// snapshot's order and without the sorting that Configs does.
std::vector<resources::ServiceMonitor> DeployedServiceMonitors::AllK8sServiceMonitors() const {
  std::vector<resources::ServiceMonitor> out;
  for (const auto& [k, d] : deployed_.Snapshot()) out.push_back(d->service_monitor);
  return out;
}

}  // namespace quorv::discovery::kubernetes::servicemonitor

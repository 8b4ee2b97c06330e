/*
 * Checks how a ServiceMonitor resource is turned into scrape configurations and how those
 * configurations pick pod ports. Resources are built in memory and go through
 * NewDeployedServiceMonitor, or through a DeployedServiceMonitors store when upserts, deletes or
 * the global selector matter. The results are then read field by field or matched against
 * hand-made candidate labels. Two tests compare a fast path with a slow one: the matcher's
 * shortcuts against the whole rule list, and ConfigIndex against the matcher. Options live in the
 * fixture and are read at deployment, so a test changes them before it deploys.
 */
#include "discovery/kubernetes/servicemonitor/servicemonitor.h"

#include <gtest/gtest.h>

#include "base/maps/hash.h"
#include "core/config/writer.h"
#include "discovery/kubernetes/matching/matcher.h"
#include "discovery/kubernetes/testing/objects.h"

namespace quorv::discovery::kubernetes::servicemonitor {
namespace {

using namespace std::chrono_literals;

// Goes through MetaLabelsBuilder with the shared string hasher and wraps the resulting map as the
// only layer of the view. Labels stacked in several layers are therefore not exercised here.
maps::View<std::string> ViewOf(std::map<std::string, std::string> kv) {
  common::MetaLabelsBuilder b(&maps::StringHasher());
  for (auto& [k, v] : kv) b.Set(k, v);
  return maps::View<std::string>::NewView({b.Map()});
}

// The meta labels of a pod port behind a service labelled app=<app>, as the job generator stacks them.
maps::View<std::string> Candidate(std::string ns, std::string app, std::string port_name,
                                  std::string endpoint_port_name = "") {
  // The app label comes as a pair: its value, and a labelpresent marker that tells an empty value
  // from a missing label. Port number 8080 is fixed, so candidates differ by namespace, app and
  // port names alone.
  std::map<std::string, std::string> kv = {
      {"__meta_kubernetes_namespace", ns},
      {"__meta_kubernetes_service_name", "svc"},
      {"__meta_kubernetes_service_label_app", app},
      {"__meta_kubernetes_service_labelpresent_app", "true"},
      {"__meta_kubernetes_pod_container_port_name", port_name},
      {"__meta_kubernetes_pod_container_port_number", "8080"},
  };
  // An empty argument leaves the label out instead of setting it to an empty string, which stands
  // for a pod port with no named endpoint slice port behind it.
  if (!endpoint_port_name.empty()) kv["__meta_kubernetes_endpointslice_port_name"] = endpoint_port_name;
  return ViewOf(kv);
}

// Gives each test fresh options, a fresh regex cache and a fresh matcher, so a test may change
// opts_ without affecting the next one. The options are complete enough for
// DeployedServiceMonitors::New to accept them unchanged.
class ServiceMonitorTest : public ::testing::Test {
 protected:
  ServiceMonitorTest() : cache_(relabel::NewRegexCache()) {
    opts_.regex_cache = cache_.get();
    opts_.instrument_options = instrument::Options();
    // Keys are namespace/secret/key. A selector for secret "creds" and key "user" in a
    // ServiceMonitor of namespace mon finds "mon/creds/user", while a secret name not listed here
    // cannot be resolved.
    opts_.secrets_reader = std::make_shared<testing::FakeSecretsReader>(
        std::map<std::string, std::string>{{"mon/creds/user", "bob"}, {"mon/creds/pass", "hunter2"}});
  }

  // The selector defaults to app=web, the app that most candidates carry. Pass {} as match_labels
  // to get a monitor without a selector, which takes a different path when match statuses are
  // worked out.
  static resources::ServiceMonitor SM(std::string ns, std::string name,
                                      std::vector<resources::ServiceMonitorEndpoint> eps,
                                      std::map<std::string, std::string> match_labels = {{"app", "web"}}) {
    resources::ServiceMonitor sm;
    sm.metadata.namespace_name = std::move(ns);
    sm.metadata.name = std::move(name);
    sm.selector.match_labels = std::move(match_labels);
    sm.endpoints = std::move(eps);
    return sm;
  }

  // All matches of a test go through the one matcher_, so anything it keeps between calls would
  // show up as a wrong status in a later call.
  MatchStatus Match(const EndpointConfiguration& c, const maps::View<std::string>& v) {
    return matcher_.MatchAgainstServiceMonitor(c, v);
  }

  // Declared before opts_, which holds a raw pointer to it. Members are destroyed in reverse
  // order, so the cache outlives the options that point at it.
  std::unique_ptr<relabel::RegexCache> cache_;
  Options opts_;
  matching::Matcher matcher_;
};

// Uses three endpoints that differ in how they name their port: a service port, a container port
// number, and a target port of 0. Each yields one configuration, named namespace/name/index in
// endpoint order.
TEST_F(ServiceMonitorTest, TranslatesEveryEndpoint) {
  resources::ServiceMonitorEndpoint a;
  a.port = "http";
  a.path = "/m";
  a.scheme = "https";
  a.interval = "30s";
  a.scrape_timeout = "10s";
  // A parameter keeps a single value: the first of {"x", "y"} is "x", and an empty list becomes an
  // empty string instead of dropping the key or failing.
  a.params = std::map<std::string, std::vector<std::string>>{{"module", {"x", "y"}}, {"empty", {}}};
  resources::ServiceMonitorEndpoint b;
  b.target_port = 9100;
  b.honor_timestamps = false;
  resources::ServiceMonitorEndpoint c;
  // Zero still counts as a given target port, so the endpoint matches by container port, yet it
  // produces no port rule. Its rule list holds just the selector and the job label, two rules
  // where the first endpoint has three.
  c.target_port = 0;
  auto sm = SM("mon", "web", {a, b, c});
  // The dots and the slash are not allowed in a meta label name and become underscores, so the
  // rule is expected to read the service label app_kubernetes_io_name.
  sm.job_label = "app.kubernetes.io/name";
  auto d = NewDeployedServiceMonitor(sm, opts_);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ((*d)->configs.size(), 3u);
  const auto& c0 = (*d)->configs[0];
  EXPECT_EQ(c0.Name(), "mon/web/0");
  EXPECT_EQ((*d)->configs[1].Name(), "mon/web/1");
  EXPECT_EQ((*d)->configs[2].Name(), "mon/web/2");
  const auto& o = c0.JobConfig().options;
  EXPECT_EQ(o.metrics_path, std::optional<std::string>("/m"));
  EXPECT_EQ(o.scheme, std::optional<std::string>("https"));
  EXPECT_EQ(o.scrape_interval, std::optional<config::Duration>(30s));
  EXPECT_EQ(o.scrape_timeout, std::optional<config::Duration>(10s));
  EXPECT_EQ(o.params->at("module"), "x");
  EXPECT_EQ(o.params->at("empty"), "");
  EXPECT_EQ(o.honor_labels, std::optional<bool>(false));  // always set
  EXPECT_FALSE(o.honor_timestamps.has_value());
  EXPECT_FALSE(o.metric_relabels.has_value());  // no default and no endpoint rules
  EXPECT_TRUE(c0.AllowSeveralMatches());
  EXPECT_EQ(c0.GetPortMatchingType(), PortMatchingType::kServicePort);
  EXPECT_EQ((*d)->configs[1].GetPortMatchingType(), PortMatchingType::kContainerPort);
  EXPECT_EQ((*d)->configs[2].GetPortMatchingType(), PortMatchingType::kContainerPort);  // a 0 target port
  EXPECT_EQ((*d)->configs[1].JobConfig().options.honor_timestamps, std::optional<bool>(false));
  // The rules: selector, port, job label.
  const auto& rules = *o.relabels;
  // The rules are checked by position below, so the size is asserted first to keep a shorter list
  // from being read past its end.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].action, std::optional<std::string>("keep"));
  EXPECT_EQ(rules[1].source_labels,
            std::optional<std::vector<std::string>>({"__meta_kubernetes_endpointslice_port_name"}));
  EXPECT_EQ(rules[2].source_labels,
            std::optional<std::vector<std::string>>({"__meta_kubernetes_service_label_app_kubernetes_io_name"}));
  EXPECT_EQ(rules[2].target_label, "job");
  // The third endpoint adds no port rule.
  EXPECT_EQ((*d)->configs[2].JobConfig().options.relabels->size(), 2u);
}

// The same-namespace default applies just when the selector is empty. The third case shows that
// any overrides a list naming only mon, and the fourth that a list replaces the default: with
// {"shop"} listed, the monitor's own namespace mon is no longer matched.
TEST_F(ServiceMonitorTest, NamespaceSelection) {
  struct Case {
    const char* name;
    resources::NamespaceSelector sel;
    bool same_namespace_default;
    bool in_mon, in_shop;
  };
  const Case cases[] = {
      {"all namespaces by default", {}, false, true, true},
      {"own namespace when configured", {}, true, true, false},
      {"any wins", {.any = true, .match_names = {"mon"}}, true, true, true},
      {"listed names", {.any = false, .match_names = {"shop"}}, true, false, true},
  };
  resources::ServiceMonitorEndpoint ep;
  ep.target_port = "http";
  for (const auto& c : cases) {
    // Must be set before the deployment below, since the namespace choice is made when the
    // configuration is created and not when a candidate is matched.
    opts_.default_match_services_from_same_namespace = c.same_namespace_default;
    auto sm = SM("mon", "web", {ep});
    sm.namespace_selector = c.sel;
    auto d = NewDeployedServiceMonitor(sm, opts_);
    ASSERT_TRUE(d) << c.name;
    const auto& cfg = (*d)->configs[0];
    // Only full success counts as being in the namespace. Any other status is taken as a
    // rejection, whichever rule caused it.
    EXPECT_EQ(Match(cfg, Candidate("mon", "web", "http")) == MatchStatus::kSuccessfulMatch, c.in_mon) << c.name;
    EXPECT_EQ(Match(cfg, Candidate("shop", "web", "http")) == MatchStatus::kSuccessfulMatch, c.in_shop) << c.name;
  }
}

// Both endpoints share the selector app=web but look at different labels for the port: the first
// at the container port name, the second at the endpoint slice port name.
TEST_F(ServiceMonitorTest, MatchStatuses) {
  resources::ServiceMonitorEndpoint ep;
  ep.target_port = "http";
  resources::ServiceMonitorEndpoint by_service_port;
  by_service_port.port = "web";
  auto d = NewDeployedServiceMonitor(SM("mon", "web", {ep, by_service_port}), opts_);
  ASSERT_TRUE(d);
  const auto& cfg = (*d)->configs[0];
  EXPECT_EQ(Match(cfg, Candidate("mon", "web", "http")), MatchStatus::kSuccessfulMatch);
  // The selector holds and the port does not, which is reported apart from a plain mismatch. The
  // next line fails on app=api, so nothing is left to report.
  EXPECT_EQ(Match(cfg, Candidate("mon", "web", "admin")), MatchStatus::kOnlySelectorMatch);
  EXPECT_EQ(Match(cfg, Candidate("mon", "api", "http")), MatchStatus::kNoMatch);
  // Consecutive matches are independent of each other.
  EXPECT_EQ(Match(cfg, Candidate("mon", "web", "http")), MatchStatus::kSuccessfulMatch);
  const auto& svc = (*d)->configs[1];
  // The fourth argument sets the endpoint slice port name to "web", which is what this endpoint
  // asks for. Without it, the same pod port satisfies only the selector, even though its container
  // port is named.
  EXPECT_EQ(Match(svc, Candidate("mon", "web", "http", "web")), MatchStatus::kSuccessfulMatch);
  EXPECT_EQ(Match(svc, Candidate("mon", "web", "http")), MatchStatus::kOnlySelectorMatch);

  // Without a selector nothing can match on the selector alone.
  auto open = NewDeployedServiceMonitor(SM("mon", "open", {ep}, {}), opts_);
  ASSERT_TRUE(open);
  EXPECT_EQ(Match((*open)->configs[0], Candidate("mon", "anything", "http")), MatchStatus::kSuccessfulMatch);
  // The port fails here as it did for "admin" above, but with no selector the status is kNoMatch
  // instead of kOnlySelectorMatch.
  EXPECT_EQ(Match((*open)->configs[0], Candidate("mon", "anything", "admin")), MatchStatus::kNoMatch);
}

// The shortcuts taken before a label set is built (selector terms, the port's rule) give the status that the whole
// rule list gives, for every kind of endpoint and candidate, with and without rules that run before the selector.
TEST_F(ServiceMonitorTest, PrefilterAgreesWithTheWholeRuleList) {
  // One endpoint for each way to choose a port, since each leads to a different port rule and so
  // to a different shortcut.
  resources::ServiceMonitorEndpoint by_name, by_number, by_service_port;
  by_name.target_port = "http";
  by_number.target_port = int32_t{8080};
  by_service_port.port = "web";
  auto with_expr = SM("mon", "expr", {by_name, by_number, by_service_port}, {{"app", "web"}});
  with_expr.selector.match_expressions = {{"tier", "NotIn", {"db"}}};
  // Between them these cover a plain selector, no selector, a selector for an empty value and a
  // selector with an expression. They hold 3 + 3 + 2 + 3 = 11 endpoints, which against 9
  // candidates makes 99 comparisons for each setting of the default rules.
  const std::vector<resources::ServiceMonitor> sms = {
      SM("mon", "web", {by_name, by_number, by_service_port}),
      SM("mon", "open", {by_name, by_number, by_service_port}, {}),
      SM("mon", "empty-value", {by_name, by_service_port}, {{"app", ""}}),
      with_expr,
  };
  // Builds candidates that Candidate cannot express: a missing app, an empty app, and a tier
  // label. The port argument is used for both the container port and the endpoint slice port.
  auto tiered = [](std::string app, std::string port, std::string tier) {
    std::map<std::string, std::string> kv = {{"__meta_kubernetes_namespace", "mon"},
                                             {"__meta_kubernetes_pod_container_port_name", port},
                                             {"__meta_kubernetes_pod_container_port_number", "8080"},
                                             {"__meta_kubernetes_endpointslice_port_name", port}};
    // "-" leaves out both the label and its presence marker, while "" sets an empty value with the
    // marker. Telling the two apart matters for the monitor that selects app=\"\".
    if (app != "-") {
      kv["__meta_kubernetes_service_label_app"] = app;
      kv["__meta_kubernetes_service_labelpresent_app"] = "true";
    }
    if (!tier.empty()) {
      kv["__meta_kubernetes_service_label_tier"] = tier;
      kv["__meta_kubernetes_service_labelpresent_tier"] = "true";
    }
    return ViewOf(kv);
  };
  const std::vector<maps::View<std::string>> candidates = {
      Candidate("mon", "web", "http"),
      Candidate("mon", "web", "admin"),
      Candidate("mon", "web", "http", "web"),
      Candidate("mon", "api", "http"),
      Candidate("other", "web", "http"),
      tiered("web", "web", "db"),
      tiered("", "http", ""),
      tiered("-", "web", ""),
      tiered("web", "http", "front"),
  };
  labels::Configuration rename;  // a rule before the selector's: the shortcuts must give way to it
  rename.source_labels = std::vector<std::string>{"__meta_kubernetes_service_label_app"};
  rename.target_label = "__tmp_app";
  for (const bool defaults : {false, true}) {
    Options o = opts_;
    // Default rules come before the generated ones, so the selector is no longer first in the
    // list. The comparison is repeated in that layout because a shortcut that ignored the earlier
    // rule could give a different status.
    if (defaults) o.job_default_relabels = {rename};
    for (const auto& sm : sms) {
      auto d = NewDeployedServiceMonitor(sm, o);
      ASSERT_TRUE(d) << d.error().Message();
      for (size_t e = 0; e < (*d)->configs.size(); ++e) {
        const auto& cfg = (*d)->configs[e];
        for (size_t i = 0; i < candidates.size(); ++i) {
          labels::Labels set;
          BuildLabelSet(candidates[i], set);
          // The expected status comes from running the rules over a complete label set, with a new
          // processor and a new set each time, so nothing from one comparison can leak into the
          // next.
          auto processor = relabel::NewMemoryEfficientProcessor();
          EXPECT_EQ(Match(cfg, candidates[i]), cfg.MatchesLabelSet(*processor, set, candidates[i]))
              << sm.metadata.name << " endpoint " << e << " candidate " << i << " defaults " << defaults;
        }
      }
    }
  }
}

// The index hands a candidate the endpoints that may select it, in their order; each one it leaves out rejects it.
TEST_F(ServiceMonitorTest, ConfigIndexLeavesOutOnlyRejections) {
  resources::ServiceMonitorEndpoint ep;
  ep.target_port = "http";
  // The expected results below are positions in this list: 0 and 1 are web, 2 is api, 3 is open, 4
  // is blank, 5 is tier and 6 is the one with default rules. Adding or reordering monitors shifts
  // them.
  std::vector<EndpointConfiguration> configs;
  for (const auto& sm :
       {SM("mon", "web", {ep, ep}), SM("mon", "api", {ep}, {{"app", "api"}}), SM("mon", "open", {ep}, {}),
        SM("mon", "blank", {ep}, {{"app", ""}}), SM("mon", "tier", {ep}, {{"tier", "front"}, {"zone", "a"}})}) {
    auto d = NewDeployedServiceMonitor(sm, opts_);
    ASSERT_TRUE(d);
    // Copied out because the deployed monitor ends with the loop iteration, while the index and
    // the matches need the configurations later.
    for (const auto& c : (*d)->configs) configs.push_back(c);
  }
  Options with_defaults = opts_;
  labels::Configuration keep_all;
  // With no regex given, this rule keeps any namespace. It changes no result and serves just to
  // put something ahead of the selector.
  keep_all.action = "keep";
  keep_all.source_labels = std::vector<std::string>{"__meta_kubernetes_namespace"};
  with_defaults.job_default_relabels = {keep_all};
  auto d = NewDeployedServiceMonitor(SM("mon", "defaults", {ep}), with_defaults);
  ASSERT_TRUE(d) << d.error().Message();
  configs.push_back((*d)->configs[0]);  // a rule runs before its selector: never left out
  ConfigIndex index(configs);

  auto view = [](std::map<std::string, std::string> service_labels) {
    std::map<std::string, std::string> kv = {{"__meta_kubernetes_namespace", "mon"},
                                             {"__meta_kubernetes_pod_container_port_name", "http"}};
    for (const auto& [k, v] : service_labels) {
      kv["__meta_kubernetes_service_label_" + k] = v;
      kv["__meta_kubernetes_service_labelpresent_" + k] = "true";
    }
    return ViewOf(kv);
  };
  struct Case {
    std::map<std::string, std::string> labels;
    std::vector<uint32_t> want;
  };
  // The index may offer too much but not too little. Configuration 4 wants an empty app and is
  // offered even for app=web, and 5 is offered on tier=front although its zone term is unmet.
  // Configurations 3 and 6 appear in every row, since no selector term can rule them out
  // beforehand.
  const Case cases[] = {
      {{{"app", "web"}}, {0, 1, 3, 4, 6}},
      {{{"app", "api"}}, {2, 3, 4, 6}},
      {{{"app", "web"}, {"tier", "front"}}, {0, 1, 3, 4, 5, 6}},
      {{{"app", "db"}}, {3, 4, 6}},
      {{}, {3, 4, 6}},
  };
  // Reused across the cases, so Candidates has to replace what the last call left here; appending
  // would break the exact comparison below.
  std::vector<uint32_t> got;
  for (const auto& c : cases) {
    const auto v = view(c.labels);
    index.Candidates(v, got);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.labels);
    for (uint32_t i = 0; i < configs.size(); ++i) {
      if (std::find(got.begin(), got.end(), i) == got.end()) {
        // A left-out configuration may still match on its selector alone; what it must not do is
        // succeed, because then the index would lose a target.
        EXPECT_NE(Match(configs[i], v), MatchStatus::kSuccessfulMatch) << configs[i].Name();
      }
    }
  }
}

// The values contain characters that mean something in a regular expression. If they reached the
// rules unescaped, "a.b" would also accept aXb, "f+" would accept ff, and "b|x" would accept a
// bare b.
TEST_F(ServiceMonitorTest, SelectorValuesAreLiteral) {
  resources::ServiceMonitorEndpoint ep;
  ep.target_port = "http";
  auto sm = SM("mon", "web", {ep}, {{"app", "a.b"}});
  sm.selector.match_expressions = {{"tier", "In", {"f+", "b|x"}}};
  auto d = NewDeployedServiceMonitor(sm, opts_);
  ASSERT_TRUE(d) << d.error().Message();
  auto with_tier = [](std::string app, std::string tier) {
    return ViewOf({{"__meta_kubernetes_namespace", "mon"},
                   {"__meta_kubernetes_service_label_app", app},
                   {"__meta_kubernetes_service_labelpresent_app", "true"},
                   {"__meta_kubernetes_service_label_tier", tier},
                   {"__meta_kubernetes_service_labelpresent_tier", "true"},
                   {"__meta_kubernetes_pod_container_port_name", "http"}});
  };
  const auto& cfg = (*d)->configs[0];
  EXPECT_EQ(Match(cfg, with_tier("a.b", "f+")), MatchStatus::kSuccessfulMatch);
  EXPECT_EQ(Match(cfg, with_tier("a.b", "b|x")), MatchStatus::kSuccessfulMatch);
  // Only the last selector rule stands for the selector alone: the app rule fails, the tier rule holds.
  EXPECT_EQ(Match(cfg, with_tier("aXb", "f+")), MatchStatus::kOnlySelectorMatch);
  EXPECT_EQ(Match(cfg, with_tier("a.b", "ff")), MatchStatus::kNoMatch);
  EXPECT_EQ(Match(cfg, with_tier("a.b", "b")), MatchStatus::kNoMatch);
}

// Each case starts from a monitor that deploys, breaks one thing and upserts it again under the
// same namespace and name, so the refusal can be seen to leave the stored version alone.
TEST_F(ServiceMonitorTest, RefusedServiceMonitors) {
  struct Case {
    const char* name;
    std::function<void(resources::ServiceMonitor&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"bad timeout", [](resources::ServiceMonitor& sm) { sm.endpoints[0].scrape_timeout = "soon"; },
       "invalid scrapeTimeout \"soon\""},
      {"bad operator",
       [](resources::ServiceMonitor& sm) {
         sm.selector.match_expressions = {{"a", "Like", {}}};
       },
       "unsupported operator: \"Like\""},
      {"bad relabeling regex",
       [](resources::ServiceMonitor& sm) {
         labels::Configuration c;
         // An unclosed group does not compile as a regular expression, so the error arises while
         // the relabel rules are being built.
         c.regex = "(";
         sm.endpoints[0].relabelings.push_back(c);
       },
       "cannot create relabel config"},
      {"missing secret",
       [](resources::ServiceMonitor& sm) {
         sm.endpoints[0].bearer_token_secret = kube::SecretKeySelector{.name = "nope", .key = "t"};
       },
       "unable to get bearer token secret"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps the configuration count at one and the cases independent.
    auto store = DeployedServiceMonitors::New(opts_);
    ASSERT_TRUE(store);
    resources::ServiceMonitorEndpoint ep;
    ep.port = "http";
    auto sm = SM("mon", "web", {ep});
    ASSERT_TRUE((*store)->UpsertServiceMonitor(sm));
    // The edits reach into endpoints[0], so the monitor must already hold an endpoint at this
    // point.
    c.edit(sm);
    auto r = (*store)->UpsertServiceMonitor(sm);
    ASSERT_FALSE(r) << c.name;
    // Searching backwards from position 0 can only find the text at the very start, so this is a
    // prefix check. The rest of the message may carry details of the underlying cause.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
    // The earlier version stays in effect.
    auto cfgs = (*store)->Configs();
    ASSERT_EQ(cfgs.size(), 1u) << c.name;
    // The timeout was unset in the first version, so this also shows that the "soon" case left no
    // trace of its edit.
    EXPECT_EQ(cfgs[0].JobConfig().options.scrape_timeout, std::nullopt);
  }
}

// The same endpoint is deployed twice, first with an allow list of files and then in restricted
// mode. Settings that are not permitted are dropped and listed in IgnoredFields; they do not fail
// the deployment.
TEST_F(ServiceMonitorTest, HTTPSettingsSecretsAndRestrictedMode) {
  resources::ServiceMonitorEndpoint ep;
  ep.port = "http";
  ep.basic_auth =
      resources::ServiceMonitorBasicAuth{{.name = "creds", .key = "user"}, {.name = "creds", .key = "pass"}};
  ep.bearer_token_file = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  ep.tls_config = resources::SafeTLSConfig{.ca_file = "/ca", .cert_file = "/c", .key_file = "/k", .server_name = "web"};
  ep.proxy_url = "http://proxy:3128";
  ep.follow_redirects = false;

  // Secrets come from the ServiceMonitor's namespace; files of the collector only when listed.
  config::AllowedCredentialSourcesConfiguration allow;
  // The bearer token file is not on this list, so it is the one field reported as ignored, and it
  // ends up empty in the HTTP settings.
  allow.files = {"/c", "/k"};
  opts_.credential_sources = common::CredentialSources(allow);
  auto d = NewDeployedServiceMonitor(SM("mon", "web", {ep}), opts_);
  ASSERT_TRUE(d) << d.error().Message();
  const auto& cfg = (*d)->configs[0];
  const auto& h = *cfg.JobConfig().options.http;
  EXPECT_EQ(h.basic_auth->username, "bob");
  EXPECT_EQ(h.basic_auth->password.Reveal(), "hunter2");
  EXPECT_TRUE(h.bearer_token_file.empty());
  EXPECT_EQ(h.tls->cert_file, "/c");
  EXPECT_EQ(h.proxy_url, "http://proxy:3128");
  EXPECT_EQ(h.follow_redirects, std::optional<bool>(false));
  EXPECT_EQ(cfg.IgnoredFields(), std::vector<std::string>{"BearerTokenFile"});
  // Reveal returns the plain password for use in requests, but encoding the configuration must
  // print the placeholder instead, so that a dumped configuration does not expose it.
  const std::string dumped = config::codec::Encode(cfg.JobConfig(), config::DumpStyle::kJSON).dump();
  EXPECT_EQ(dumped.find("hunter2"), std::string::npos) << dumped;
  EXPECT_NE(dumped.find("<secret>"), std::string::npos) << dumped;

  opts_.restricted_mode = true;
  auto r = NewDeployedServiceMonitor(SM("mon", "web", {ep}), opts_);
  ASSERT_TRUE(r) << r.error().Message();
  const auto& rc = (*r)->configs[0];
  // The comparison is order-sensitive: the names are expected alphabetically, with nested TLS
  // fields written with their parent's name.
  EXPECT_EQ(rc.IgnoredFields(),
            (std::vector<std::string>{"BasicAuth", "BearerTokenFile", "ProxyURL", "TLSConfig.CAFile",
                                      "TLSConfig.CertFile", "TLSConfig.KeyFile"}));
  const auto& rh = *rc.JobConfig().options.http;
  EXPECT_FALSE(rh.basic_auth.has_value());
  EXPECT_TRUE(rh.proxy_url.empty());
  // The TLS block itself survives with its server name; only its file paths are cleared.
  EXPECT_EQ(rh.tls->server_name, "web");
  EXPECT_TRUE(rh.tls->ca_file.empty());
}

// Walks one monitor through the selection: left out, taken in, and left out again, using upserts
// of the same object with changed labels.
TEST_F(ServiceMonitorTest, GlobalSelector) {
  opts_.global_selector =
      labels::KubernetesSelectorConfiguration{.match_labels = std::map<std::string, std::string>{{"team", "a"}}};
  auto store = DeployedServiceMonitors::New(opts_);
  ASSERT_TRUE(store) << store.error().Message();
  resources::ServiceMonitorEndpoint ep;
  ep.port = "http";
  auto sm = SM("mon", "web", {ep});
  // An upsert of an unselected monitor succeeds without storing anything, so success does not mean
  // that there are configurations.
  ASSERT_TRUE((*store)->UpsertServiceMonitor(sm));
  EXPECT_TRUE((*store)->Configs().empty());  // not selected

  sm.metadata.labels = {{"team", "a"}};
  ASSERT_TRUE((*store)->UpsertServiceMonitor(sm));
  EXPECT_EQ((*store)->Configs().size(), 1u);
  EXPECT_EQ((*store)->AllK8sServiceMonitors().size(), 1u);

  // Relabelled out of the selection: no longer scraped.
  sm.metadata.labels = {{"team", "b"}};
  ASSERT_TRUE((*store)->UpsertServiceMonitor(sm));
  EXPECT_TRUE((*store)->Configs().empty());
  // The last upsert already removed the monitor, so there is nothing left to delete and the call
  // reports false.
  EXPECT_FALSE((*store)->DeleteServiceMonitor("mon", "web"));
}

TEST_F(ServiceMonitorTest, OptionsValidation) {
  // Every case starts again from a copy of the complete options, so exactly one thing is wrong at
  // a time and the error can be tied to it.
  Options o = opts_;
  o.secrets_reader = nullptr;
  EXPECT_EQ(DeployedServiceMonitors::New(o).error().Message(), "secrets reader is required");
  o = opts_;
  o.instrument_options.reset();
  EXPECT_EQ(DeployedServiceMonitors::New(o).error().Message(), "instrument options is required");
  o = opts_;
  o.regex_cache = nullptr;
  EXPECT_EQ(DeployedServiceMonitors::New(o).error().Message(), "regex cache is required");
  o = opts_;
  // Leaving the selector unset is accepted, as the other tests do, but one that is present and has
  // no terms is refused.
  o.global_selector = labels::KubernetesSelectorConfiguration{};
  EXPECT_FALSE(DeployedServiceMonitors::New(o));
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::servicemonitor

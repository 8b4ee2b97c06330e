/*
 * Wires Kubernetes discovery together in one synchronous call and returns it as a single component
 * that owns the parts. Objects flow from informers through gatherers into the processor, which
 * hands scrape jobs to the scraper, whose samples go to the appenders. Construction runs the other
 * way, appenders first and gatherers last, because each part is given a pointer to, or a factory
 * from, the part it feeds. Small adapter classes fit the kube tunnels and informers to the
 * interfaces that the scrape engine and the gatherers expect. A failure at any later step destroys
 * the half-built component, which stops what was already started.
 */
#include "discovery/kubernetes/processor_startup.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/config/dynamic_config_provider.h"
#include "core/kube/in_cluster.h"
#include "core/kube/informer.h"
#include "core/kube/kube_client_provider.h"
#include "core/kube/node_meta_provider.h"
#include "core/kube/secrets_reader.h"
#include "core/kube/tunnels.h"
#include "discovery/kubernetes/gatherer.h"
#include "discovery/kubernetes/kubelet_jobs.h"
#include "discovery/kubernetes/processor.h"
#include "discovery/scraper.h"
#include "scrape/manager.h"

namespace quorv::discovery::kubernetes {
namespace {

// Applied afresh to each call that uses it, so the node lookup and the version fetch may together
// hold up start-up for as long as 60 seconds.
constexpr std::chrono::seconds kStartupCallTimeout{30};

// Sole owner of the kube tunnel it forwards to: destroying the wrapper destroys the tunnel as
// well.
class ScrapeTunnel final : public scrape::Tunnel {
 public:
  explicit ScrapeTunnel(std::unique_ptr<kube::Tunnel> t) : t_(std::move(t)) {}
  Result<std::string> PortForward(std::string_view url) override { return t_->PortForward(url); }
  void Close() override { t_->Close(); }

 private:
  std::unique_ptr<kube::Tunnel> t_;
};

// Shares the kube provider with whoever else holds it, while each tunnel it opens belongs to the
// caller alone.
class ScrapeTunnelProvider final : public scrape::TunnelProvider {
 public:
  explicit ScrapeTunnelProvider(std::shared_ptr<kube::TunnelProvider> p) : p_(std::move(p)) {}
  std::unique_ptr<scrape::Tunnel> OpenTunnelForTarget(const scrape::TunnelTarget& t) override {
    // The target is rebuilt by position, so the four values must keep the order in which
    // kube::TunnelTarget declares its fields.
    return std::make_unique<ScrapeTunnel>(
        p_->OpenTunnelForTarget(kube::TunnelTarget{t.Namespace, t.InstanceName, static_cast<int>(t.Port), t.Path}));
  }

 private:
  std::shared_ptr<kube::TunnelProvider> p_;
};

// Hands out one informer, built once.
class StaticInformerFactory final : public InformerFactory {
 public:
  explicit StaticInformerFactory(std::shared_ptr<SharedInformer> i) : i_(std::move(i)) {}
  std::shared_ptr<SharedInformer> Informer() override { return i_; }

 private:
  std::shared_ptr<SharedInformer> i_;
};

// A new, unshared pod informer every time it is asked: a conditional gatherer that starts again watches afresh.
class NonSharedPodInformerFactory final : public InformerFactory {
 public:
  NonSharedPodInformerFactory(std::shared_ptr<kube::Clientset> client, std::string field, std::string label,
                              log::Logger logger)
      : client_(std::move(client)), field_(std::move(field)), label_(std::move(label)), logger_(std::move(logger)) {}
  // Copies the selectors instead of moving them, because the same factory must be able to build
  // the next informer too. The thread name differs from the main pod informer's "k8s-inf-pods",
  // which keeps the two kinds apart in a thread listing.
  std::shared_ptr<SharedInformer> Informer() override {
    kube::InformerOptions o;
    o.resource = kube::resources::Pods();
    o.field_selector = field_;
    o.label_selector = label_;
    o.thread_name = "k8s-inf-pods2";
    return std::make_shared<KubeSharedInformer>(std::make_unique<kube::Informer>(client_, std::move(o), logger_));
  }

 private:
  std::shared_ptr<kube::Clientset> client_;
  std::string field_, label_;
  log::Logger logger_;
};

// Only builds the informer; no start is made here. An empty selector is passed on as it is, which
// callers use to ask for no filtering.
std::shared_ptr<SharedInformer> NewInformer(const std::shared_ptr<kube::Clientset>& client, kube::Resource r,
                                            std::string field_selector, std::string label_selector,
                                            std::string thread_name, const log::Logger& logger) {
  kube::InformerOptions o;
  o.resource = std::move(r);
  o.field_selector = std::move(field_selector);
  o.label_selector = std::move(label_selector);
  o.thread_name = std::move(thread_name);
  return std::make_shared<KubeSharedInformer>(std::make_unique<kube::Informer>(client, std::move(o), logger));
}

// The API client's own settings, for scrapes that go through the API server's node proxy.
scrape::HTTPClientConfig APIServerHTTPConfig(const kube::RestConfig& rc) {
  scrape::HTTPClientConfig h;
  h.tls_config.ca = rc.tls.ca_data;
  // Inline data wins over a path: with ca_data set, ca_file stays empty, so the result never names
  // two sources for one item. The certificate and the key follow the same rule.
  h.tls_config.ca_file = rc.tls.ca_data.empty() ? rc.tls.ca_file : std::string();
  h.tls_config.cert = rc.tls.cert_data;
  h.tls_config.cert_file = rc.tls.cert_data.empty() ? rc.tls.cert_file : std::string();
  h.tls_config.key = rc.tls.key_data;
  h.tls_config.key_file = rc.tls.key_data.empty() ? rc.tls.key_file : std::string();
  h.tls_config.server_name = rc.tls.server_name;
  h.tls_config.insecure_skip_verify = rc.tls.insecure_skip_verify;
  if (rc.token) {
    // A token that comes from a file is passed on as its path, which keeps the token's present
    // text out of the config. A token without a path is read once, here, and that value is what
    // the config carries from then on.
    if (!rc.token->path().empty()) {
      h.bearer_token_file = rc.token->path();
    } else if (auto t = rc.token->Token()) {
      h.bearer_token = *t;
    }
  }
  if (!rc.username.empty()) h.basic_auth = scrape::BasicAuth{.username = rc.username, .password = rc.password};
  return h;
}

// "v1.28.3" and the like; refuses a text that does not start with a version.
Result<kube::ServerVersion> GetKubeServerVersion(kube::Clientset& client) {
  auto v = client.Version(core::Context().WithTimeout(kStartupCallTimeout));
  if (!v) return Fail(errors::WithMessage(v.error(), "failed to fetch version"));
  std::string_view text = v->git_version;
  // Only the view is shortened, so the version returned at the end still has its "v". For
  // "v1.28.3" the check sees "1.28.3": a leading digit and a dot, accepted. "v1" fails for want of
  // a dot, and an empty text fails before its first character is read.
  if (text.starts_with('v')) text.remove_prefix(1);
  // The cast matters because isdigit is undefined for negative values, which a plain char can
  // hold.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || text.find('.') == std::string_view::npos) {
    return Fail(errors::Errorf("failed to parse version from {}", v->git_version));
  }
  return *v;
}

// What the server stops: the processor first, then the gatherers, the facade and its appenders. The gatherers and
// the facade would otherwise run until the process ends; they are stopped here so that nothing outlives what it
// calls into.
class KubernetesDiscovery final : public component::Component {
 public:
  // Covers the failing start-up paths, where the component is dropped without anyone calling Stop.
  // It does no harm after an explicit Stop, since that leaves every pointer null and the list
  // empty.
  ~KubernetesDiscovery() override { (void)Stop(); }
  std::string_view Name() const override { return "kubernetes discovery"; }
  Error Stop() override {
    // The processor goes quiet first, while the scraper it points to still exists.
    if (processor) processor->Close();
    for (auto& g : gatherers) {
      if (g->Running()) g->Stop();
    }
    // The gatherers were started with a raw pointer to the processor, so they are destroyed before
    // it. Conditional gatherers are not in this list; the processor owns them.
    gatherers.clear();
    processor.reset();
    Error err;
    // Only the scraper's error reaches the caller. The appenders are stopped after it because its
    // appender factory comes from them.
    if (scraper) err = scraper->Close();
    scraper.reset();
    if (appenders) (void)appenders->Stop();
    appenders.reset();
    return err;
  }

  // Declared from the receiving end upwards, so the implicit destruction order, which is the
  // reverse, matches Stop: gatherers, processor, scraper, appenders.
  std::unique_ptr<delivery::components::ScrapeAppenders> appenders;
  std::unique_ptr<Scraper> scraper;
  std::unique_ptr<Processor> processor;
  std::vector<std::unique_ptr<Gatherer>> gatherers;
};

// Leaves the given options alone and returns a variant whose logger carries both selectors, so
// lines from several gatherers can be told apart.
instrument::Options WithSelectors(const instrument::Options& o, const std::string& field, const std::string& label) {
  return o.SetLogger(o.Logger().With({log::String("podFieldSelector", field), log::String("podLabelSelector", label)}));
}

}  // namespace

// The returned function keeps the raw pointer, so the kube factory must outlive every holder of
// the function. A null factory gives an empty function, which callers can test for.
scrape::TunnelProviderFactory ScrapeTunnelProviders(kube::TunnelProviderFactory* providers) {
  if (!providers) return nullptr;
  return [providers](std::string_view name) -> std::shared_ptr<scrape::TunnelProvider> {
    auto p = providers->ForTargetSet(name);
    // A missing provider is passed on as null and not wrapped, so the caller can still see that
    // this target set has no tunnels.
    if (!p) return nullptr;
    return std::make_shared<ScrapeTunnelProvider>(std::move(p));
  };
}

Result<component::ComponentPtr> StartKubernetesDiscovery(const config::Configuration& cfg,
                                                         component::ServerContext& ctx,
                                                         const AppendersBuilder& build_appenders) {
  const config::KubernetesDiscoveryConfiguration& k = cfg.discovery.kubernetes;
  const log::Logger& logger = ctx.logger;
  if (!k.enabled) {
    logger.Info("kubernetes discovery disabled");
    // Success with a null component: a caller has to check the pointer as well as the result.
    return component::ComponentPtr();
  }
  if (!ctx.kube_client_provider) return Fail(errors::New("kubernetes client provider is not set"));
  auto rest = ctx.kube_client_provider->GetConfig();
  if (!rest) return Fail(rest.error());
  auto client = ctx.kube_client_provider->Get();
  if (!client) return Fail(client.error());
  logger.Debug("kubernetes gathering enabled");

  // One informer serves the main gatherer and every additional one, so service monitors are not
  // watched once per gatherer. It stays null when they are disabled.
  std::shared_ptr<SharedInformer> sm_informer;
  if (k.service_monitors_enabled) {
    logger.Debug("service monitor enabled");
    sm_informer = NewInformer(*client, kube::resources::ServiceMonitors(), "", "", "k8s-inf-sm", logger);
  } else if (k.endpoints_discovery_enabled) {
    return Fail(errors::New("service monitors must be enabled to use endpoint discovery"));
  }

  // From here on `out` owns each finished part, and any early return runs its destructor and so
  // Stop.
  auto out = std::make_unique<KubernetesDiscovery>();
  const instrument::Options& default_opts = ctx.instrument.default_options;
  const instrument::Options tagged =
      default_opts.SetMetricsScope(default_opts.MetricsScope().Tagged({{"scraper", "kubernetes_discovery"}}));
  // Keeps the extended options' other settings but reports under the same tagged scope as the
  // default ones.
  const instrument::Options tagged_extended = ctx.instrument.extended_options.SetMetricsScope(tagged.MetricsScope());
  {
    auto appenders = build_appenders(ScrapeAppenderInstrumentOptions(tagged));
    if (!appenders) return Fail(errors::WithMessage(appenders.error(), "failed to create scraper for kube discovery"));
    out->appenders = std::move(*appenders);
    // Captures the factory function itself, not `out`. The target is ignored; the scrape interval
    // is taken from the scrape config of the call.
    AppenderFactory factory = [make = out->appenders->AppenderFactory()](
                                  const AppenderSettings& s, const scrape::Target&, const scrape::ScrapeConfig& sc) {
      return make(s.instrument_opts, s.debug_sample_metric_every, sc.scrape_interval);
    };
    // A provider from the context takes precedence; one is built from the scrape settings only
    // when the context has none.
    std::shared_ptr<const scrape::ConfigurationProvider> provider = ctx.config_provider;
    if (!provider) {
      provider =
          std::make_shared<config::DynamicConfigProvider>(cfg.scrape, std::nullopt, labels::Labels{}, env::UserAgent());
    }
    scrape::ManagerOptions mo = scrape::ManagerOptions{}
                                    .WithInstrumentation(tagged, tagged_extended)
                                    .WithConfigProvider(std::move(provider))
                                    .WithTunnelProviders(ScrapeTunnelProviders(ctx.tunnel_providers))
                                    .WithScrapeTimestampTolerance(cfg.scrape.scrape_timestamp_tolerance);
    auto scraper = NewPrometheusScraper(ScraperOptions{}
                                            .WithAppenderFactory(std::move(factory))
                                            .WithPromManager(NewPrometheusManager(std::move(mo)))
                                            .WithDefaultLabels(ctx.default_labels)
                                            .WithStaticJobConfigs(cfg.jobs)
                                            .WithDefaultScrapeOptions(cfg.scrape.defaults)
                                            .WithInstrumentOptions(tagged)
                                            .WithEnableStalenessMarkers(cfg.scrape.enable_staleness_marker));
    if (!scraper) return Fail(errors::WithMessage(scraper.error(), "failed to create scraper for kube discovery"));
    out->scraper = std::move(*scraper);
  }

  ProcessorOptions po;
  // A raw pointer: the scraper must outlive the processor, which the order in Stop ensures.
  po.scraper = out->scraper.get();
  po.job_configs = cfg.jobs;
  // The untagged options are used on purpose here: the "kubernetes_discovery" tag belongs to the
  // scraper facade's metrics, not to the processor's.
  po.instrument_options = default_opts;
  po.extended_options = ctx.instrument.extended_options;
  po.annotations_prefix = cfg.AnnotationsPrefix();
  po.annotations_restricted_mode = cfg.kubernetes.processor.annotations_restricted_mode;
  po.env_var_loader_fn = ctx.env_loader ? ctx.env_loader : env::EnvVarLoaderFn(env::OSEnvVarLoader);
  po.allow_skip_pod_info = cfg.service_monitor.allow_skip_pod_info;
  po.pod_matching_strategy = k.pod_matching_strategy;
  po.relabel_regex_cache = ctx.regex_cache;
  po.kubernetes_config = k;
  po.service_monitor_config = cfg.service_monitor;
  // Supplied whatever the settings, although the processor insists on it only when service
  // monitors are enabled.
  po.kube_secrets_reader = kube::NewSecretsReader(*client);
  po.batch_updates_for_duration = cfg.service_monitor.ConfigPushIntervalOrDefault();
  auto processor = Processor::New(std::move(po));
  if (!processor)
    return Fail(errors::WithMessage(processor.error(), "failed to create kubernetes gathering processor"));
  out->processor = std::move(*processor);
  // Runs before any gatherer exists, so the loop is ready when the first objects arrive.
  out->processor->Start();

  const std::string node_name = ctx.env ? ctx.env->kubernetes_node_name : std::string();
  const auto& kubelet = k.kubelet_monitoring;
  if (auto ok = kubelet.Validate(); !ok) return Fail(ok.error());
  // Any one of the four switches is enough to need the node's address and the job generator.
  if (kubelet.enabled || kubelet.kubelet_metrics_enabled || kubelet.cadvisor_metrics_enabled ||
      kubelet.probes_metrics_enabled) {
    if (node_name.empty()) return Fail(errors::New("cannot resolve local kubernetes node name from env"));
    if (!ctx.node_meta_provider) return Fail(errors::New("kubernetes node metadata provider is not set"));
    auto node = ctx.node_meta_provider->Get(core::Context().WithTimeout(kStartupCallTimeout));
    if (!node) return Fail(errors::WithMessage(node.error(), "cannot get local node in order to monitor kubelet"));
    if (node->internal_ip.empty()) {
      return Fail(errors::New("did not find internal address of local node in order to monitor kubelet"));
    }
    KubeletGeneratorOptions ko;
    ko.node_name = node_name;
    ko.internal_ip = node->internal_ip;
    ko.pod_info = out->processor.get();
    ko.config = kubelet;
    // Without a CA file in the client's config, the path of the service account's CA is used
    // instead.
    ko.ca_file = rest->tls.ca_file.empty() ? std::string(kube::kServiceAccountCAFile) : rest->tls.ca_file;
    // Outside the cluster the node's jobs reach the kubelet through the API server.
    if (ctx.tunnel_providers) ko.through_api_server = APIServerHTTPConfig(*rest);
    if (Error err = out->scraper->SetJobGenerators({NewKubeletGenerator(std::move(ko))})) {
      return Fail(errors::WithMessage(err, "unable to set scrape job generators"));
    }
  }

  // Required even with all kubelet jobs off, because the pod field selector is resolved from the
  // node name.
  if (node_name.empty()) return Fail(errors::New("cannot resolve local kubernetes node name from env"));
  auto field = k.PodFieldSelectorOrDefault(node_name);
  if (!field) return Fail(errors::WithMessage(field.error(), "failed to resolve kubernetes pod field selector"));
  auto label = k.PodLabelSelectorOrDefault();
  if (!label) return Fail(errors::WithMessage(label.error(), "failed to resolve kubernetes pod label selector"));
  auto pods = std::make_shared<StaticInformerFactory>(
      NewInformer(*client, kube::resources::Pods(), *field, *label, "k8s-inf-pods", logger));

  auto version = GetKubeServerVersion(**client);
  if (!version) return Fail(errors::WithMessage(version.error(), "cannot get kube server version"));

  // Both stay null without endpoint discovery, and the main gatherer then receives null factories
  // for them.
  std::shared_ptr<InformerFactory> services, slices;
  if (k.endpoints_discovery_enabled) {
    services = std::make_shared<StaticInformerFactory>(
        NewInformer(*client, kube::resources::Services(), "", "", "k8s-inf-svc", logger));
    // Slices of kube-system are filtered out by the field selector unless their discovery is
    // switched on. Services get no such filter.
    slices = std::make_shared<StaticInformerFactory>(NewInformer(
        *client, kube::resources::EndpointSlices(),
        k.kube_system_endpoints_discovery_enabled ? "" : "metadata.namespace!=kube-system", "", "k8s-inf-eps", logger));
    if (!SupportsGAEndpointSlices(*version)) {
      return Fail(
          errors::Errorf("requesting endpoint slices but deployed version of kubernetes does not support it: {}",
                         DottedVersion(*version)));
    }
  }

  logger.Info("scraping kubernetes node", {log::String("node", node_name), log::String("podFieldSelector", *field),
                                           log::String("podLabelSelector", *label)});
  GathererOptions main;
  main.pod_informer_factory = pods;
  main.endpoint_informer_factory = slices;
  main.service_informer_factory = services;
  main.instrument_options = WithSelectors(ctx.instrument.extended_options, *field, *label);
  main.kube_server_version = *version;
  main.service_monitor_informer = sm_informer;
  auto gatherer = Gatherer::New(std::move(main));
  if (!gatherer) return Fail(errors::WithMessage(gatherer.error(), "failed to create kubernetes gatherer"));
  // The processor is the sink for everything the gatherer finds, passed as a raw pointer.
  if (auto ok = (*gatherer)->Start(out->processor.get()); !ok) {
    return Fail(errors::WithMessage(ok.error(), "cannot start kubernetes gatherer"));
  }
  // Added only once it has started. If the start fails, the local gatherer is destroyed before
  // `out`, as locals go in reverse order, and therefore before the processor it points to.
  out->gatherers.push_back(std::move(*gatherer));

  if (auto ok = k.ValidateAdditionalPodMatching(); !ok) return Fail(ok.error());
  for (const auto& entry : k.additional_pod_matching) {
    // Builds JSON text for the log: a rule with the selector app=agent gives
    // {"podLabelSelector":"app=agent"}, and an entry without a rule gives the JSON literal null.
    const std::string rule =
        entry.activation_rule ? nlohmann::json{{"podLabelSelector", entry.activation_rule->pod_label_selector}}.dump()
                              : "null";
    logger.Info("scraping additional kubernetes pods with additional pod matching",
                {log::String("podFieldSelector", entry.field_selector),
                 log::String("podLabelSelector", entry.label_selector), log::JSON("activationRule", rule)});
    GathererOptions go;
    // No service or endpoint slice factory is set for these gatherers; they bring in pods and
    // share the service monitor informer.
    go.pod_informer_factory =
        std::make_shared<NonSharedPodInformerFactory>(*client, entry.field_selector, entry.label_selector, logger);
    go.instrument_options = WithSelectors(ctx.instrument.extended_options, entry.field_selector, entry.label_selector);
    go.kube_server_version = *version;
    go.service_monitor_informer = sm_informer;
    auto secondary = Gatherer::NewSecondary(std::move(go));
    if (!secondary) {
      return Fail(
          errors::WithMessage(secondary.error(), "failed to create kubernetes gatherer for additional pod matching"));
    }
    if (entry.activation_rule) {
      auto selector = PodLabelSelector::Parse(entry.activation_rule->pod_label_selector);
      if (!selector) {
        return Fail(errors::WithMessage(
            selector.error(), "failed to parse pod label selector for additional pod matching activation rule"));
      }
      // Ownership moves to the processor, which starts and stops the gatherer as pods from the
      // main gatherer match the selector. It is therefore neither started here nor added to the
      // component's list.
      out->processor->AddConditionalGatherer(std::move(*secondary), std::move(*selector));
      continue;
    }
    if (auto ok = (*secondary)->Start(out->processor.get()); !ok) {
      return Fail(errors::WithMessage(ok.error(), "cannot start kubernetes gatherer for additional pod matching"));
    }
    out->gatherers.push_back(std::move(*secondary));
  }
  // The debug pages read the processor's objects and the scraper's targets.
  ctx.kubernetes_processor = out->processor.get();
  ctx.target_viewers.push_back(&out->scraper->PrometheusManager());
  return component::ComponentPtr(std::move(out));
}

}  // namespace quorv::discovery::kubernetes

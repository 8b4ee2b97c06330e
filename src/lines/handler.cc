/*
 * Builds, runs and stops the servers that receive line-protocol metrics. StartLineProtocols goes
 * through the configured sections and creates one GraphiteHandler for each enabled one.
 * GraphiteHandler::New turns a section into processor options, adds Kubernetes metadata lookup if
 * wanted, and puts a listener in front of the processor. Start brings up the processor before the
 * listener, and Stop closes them the other way round. The parts refer to each other by raw
 * pointers, and the handler owns them all. GetDebugInfo and ToJSON expose the listener and the
 * cached pod metadata.
 */
#include "lines/handler.h"

#include <nlohmann/json.hpp>

#include "core/config/push_config.h"
#include "core/context.h"
#include "core/log/sampler.h"
#include "core/log/time_format.h"
#include "delivery/components/metrics_backend.h"
#include "lines/network/server_pair.h"
#include "lines/network/tcp_server.h"
#include "lines/network/udp_server.h"

namespace quorv::lines {
namespace {

using config::GraphiteTimerAggType;

constexpr std::string_view kCgroupResolverMessage =
    "failed to start dogstatsd cgroup resolver, consider disabling with "
    "push.dogstatsd.kubernetesMetadataAugmentation.enabled: false or checking the required mounted file path";

std::shared_ptr<const sanitize::ByteReplacer> NewByteReplacer(const std::map<std::string, std::string>& m) {
  std::vector<std::pair<char, char>> pairs;
  // Validation has made every key and value one byte long.
  for (const auto& [from, to] : m) pairs.emplace_back(from[0], to[0]);
  return std::make_shared<const sanitize::ByteReplacer>(pairs);
}

// Shows an empty map as JSON null, unlike JoinMap, which prints it as "{}".
nlohmann::json MapOrNull(const std::map<std::string, std::string>& m) {
  if (m.empty()) return nullptr;
  return nlohmann::json(m);
}

std::string JoinMap(const std::map<std::string, std::string>& m) {
  nlohmann::json j = m;
  return j.dump();
}

}  // namespace

Result<std::unique_ptr<network::Server>> NewLineServer(const config::GraphiteConfig& cfg, metric::Processor* sink,
                                                       const log::Logger& logger,
                                                       const instrument::scope::Scope& scope) {
  // Both lambdas below capture this string and the parameters by reference, which works because
  // they run before the function returns.
  const std::string address(cfg.ListenAddress());
  auto udp = [&]() -> Result<std::unique_ptr<network::Server>> {
    const auto& u = cfg.UDPProcessorSettings();
    auto s = network::UDPServer::New({address, sink, u.processor_buffer_size, u.num_processors, logger, scope});
    if (!s) return Fail(s.error());
    return std::unique_ptr<network::Server>(std::move(*s));
  };
  auto tcp = [&]() -> Result<std::unique_ptr<network::Server>> {
    auto s = network::GraphiteServer::New({address, sink, logger, scope});
    if (!s) return Fail(s.error());
    return std::unique_ptr<network::Server>(std::move(*s));
  };
  switch (cfg.ListenProtocol().value) {
    case config::ListenProtocol::kUDP: return udp();
    case config::ListenProtocol::kTCP: return tcp();
    case config::ListenProtocol::kTCPAndUDP: {
      // UDP is set up first. If TCP then fails, returning destroys the UDP server that u still
      // owns.
      auto u = udp();
      if (!u) return Fail(errors::WithMessage(u.error(), "error creating udp server for graphite multiserver"));
      auto t = tcp();
      if (!t) return Fail(errors::WithMessage(t.error(), "error creating tcp server for graphite multiserver"));
      auto pair = network::TCPUDPServer::New(std::move(*t), std::move(*u));
      if (!pair) return Fail(pair.error());
      return std::unique_ptr<network::Server>(std::move(*pair));
    }
  }
  // Reached when the configured value is none of the handled protocols.
  return Fail(errors::Errorf("unknown protocol: {}", cfg.ListenProtocol().String()));
}

Result<std::unique_ptr<GraphiteHandler>> GraphiteHandler::New(GraphiteHandlerOptions o) {
  if (o.graphite_config == nullptr) return Fail(errors::New("line protocol configuration not set"));
  const config::GraphiteConfig& section = *o.graphite_config;
  std::unique_ptr<GraphiteHandler> h(new GraphiteHandler());
  // An alias into o: the section branches below adjust the parser configuration through it, so
  // they must be done before the augmenter and the processor are given its address.
  ParserConfig& pc = o.parser_config;

  ProcessorOptions p;
  p.aggregation = section.AggregationCfg();
  p.drop_rules.assign(section.DropRuleCfg().begin(), section.DropRuleCfg().end());
  p.push_interval = section.PushInterval();
  p.metrics_client = o.metrics_client;
  p.encoder = o.encoder;
  p.logger = o.logger;
  p.scope = o.scope;
  p.extended_scope = o.extended_scope;
  p.source = std::string(o.source_type);
  // A caller may supply its own clock; without one the processor gets the system clock.
  p.now = o.now ? o.now : Clock([] { return std::chrono::system_clock::now(); });

  PodMetaAttributesOptions pod;
  NodeMetaAttributesOptions node;
  const config::KubernetesAugmentationConfiguration aug = section.K8sAugmentationConfiguration();
  // Pod and node options are filled in just when augmentation is enabled. Any failure in this
  // block makes New fail, so a handler is not created with part of the requested metadata missing.
  if (aug.enabled) {
    if (o.env == nullptr) return Fail(errors::New("env is required when pod metadata attributes are enabled"));
    const auto kubelet = aug.KubeletOrDefault();
    auto url = kube::PodsEndpoint(kubelet, o.env->kubernetes_node_ip);
    if (!url) return Fail(errors::WithMessage(url.error(), "failed to resolve node pods endpoint"));
    // A client passed in by the caller takes precedence, and one is built from the kubelet
    // settings otherwise.
    std::shared_ptr<kube::HTTPClient> client = o.pods_endpoint_client;
    if (!client) {
      auto c = kube::PodsEndpointHTTPClient(kubelet, o.env->user_agent);
      if (!c) return Fail(errors::WithMessage(c.error(), "failed to create pods endpoint http client"));
      client = std::move(*c);
    }
    kube::KubeletPodMetaProvider::Options popts;
    popts.timeout = kubelet.timeout;
    popts.refresh_interval = kubelet.refresh_interval;
    auto provider = kube::KubeletPodMetaProvider::New(client, *url, o.logger, o.scope, popts);
    if (!provider) return Fail(provider.error());
    // The handler keeps ownership and pod receives a raw pointer, so the provider must outlive the
    // augmenter that uses it.
    h->pod_meta_provider_ = std::move(*provider);
    pod.enabled = true;
    pod.pod_meta_provider = h->pod_meta_provider_.get();
    pod.metadata = aug.metadata_to_augment.pod;
    pod.labels = aug.labels_to_augment.pod;
    pod.annotations = aug.annotations_to_augment.pod;
    pod.extract_labels_from_annotations = aug.extract_labels_from_annotations.pod;
    o.logger.Info("configured graphite pod metadata attributes",
                  {log::String("podsMetadataEndpointURL", *url), log::JSON("metadata", JoinMap(pod.metadata)),
                   log::JSON("labels", JoinMap(pod.labels)), log::JSON("annotations", JoinMap(pod.annotations)),
                   log::Strings("annotationsToExtract", pod.extract_labels_from_annotations)});
    // Node metadata is requested if at least one of the three node maps has an entry. A
    // configuration with pod attributes alone therefore needs no node provider.
    if (!aug.metadata_to_augment.node.empty() || !aug.labels_to_augment.node.empty() ||
        !aug.annotations_to_augment.node.empty()) {
      if (!o.node_meta_provider) {
        return Fail(errors::New("node meta provider is required when node metadata attributes are enabled"));
      }
      // Fetched once, while the handler is being built; the result is moved into the augmenter's
      // options.
      auto md = o.node_meta_provider();
      if (!md) return Fail(errors::WithMessage(md.error(), "failed to fetch Node metadata"));
      node.enabled = true;
      node.node_metadata = std::move(*md);
      node.metadata = aug.metadata_to_augment.node;
      node.labels = aug.labels_to_augment.node;
      node.annotations = aug.annotations_to_augment.node;
      o.logger.Info("configured graphite node metadata attributes",
                    {log::JSON("metadata", JoinMap(node.metadata)), log::JSON("labels", JoinMap(node.labels)),
                     log::JSON("annotations", JoinMap(node.annotations))});
    }
  }

  // Refers into p, so the defaults set in the branches below reach the processor when p is moved
  // into it.
  auto& timers = p.aggregation.timers;
  // Stays empty unless the section is DogStatsD with augmentation enabled.
  InodeResolverFn inode_resolver;
  bool wants_augmenter = aug.enabled;
  // The concrete type of the section selects the protocol-specific settings. An aggregation type
  // that was set explicitly is kept; kNotSet becomes kHistogram for DogStatsD and tagged StatsD
  // and kNone for a GraphiteConfiguration.
  if (const auto* dog = dynamic_cast<const config::DogStatsDConfiguration*>(&section)) {
    p.prefix = dog->prefix;
    p.labels = dog->labels;
    if (timers.aggregation_type.value == GraphiteTimerAggType::kNotSet)
      timers.aggregation_type.value = GraphiteTimerAggType::kHistogram;
    if (auto v = dog->sanitize_mode.Validate(); !v) return Fail(v.error());
    pc.dogstatsd_sanitize_mode = dog->sanitize_mode;
    pc.dogstatsd_strip_container_id = dog->StripContainerIDOrDefault();
    // Container fields resolve with or without pod labels: the identifier may become a label of its own.
    wants_augmenter = true;
    if (aug.enabled) {
      pc.enable_kube_label_augmentation = true;
      cgroups::ProviderConstructor ctor;
      // The switch that disables inode resolution wins over a constructor supplied by the caller,
      // and the real container ID provider is the last choice.
      if (aug.disable_cgroup_inode_resolution) {
        ctor = [] { return cgroups::NewNoopProvider(); };
      } else if (o.container_id_resolver_fn) {
        ctor = o.container_id_resolver_fn;
      } else {
        ctor = [] { return cgroups::NewContainerIDProvider(); };
      }
      auto resolver = cgroups::CachingResolver::New(ctor, aug.cgroup_refresh_interval, o.logger);
      if (!resolver) return Fail(errors::WithMessage(resolver.error(), std::string(kCgroupResolverMessage)));
      // The resolver starts during New, not in Start, so a missing mount or a similar problem
      // already fails the construction with the hint in the message.
      if (Error err = (*resolver)->Start()) return Fail(errors::WithMessage(err, std::string(kCgroupResolverMessage)));
      h->cgroup_resolver_ = std::move(*resolver);
      // The lambda lives on in the augmenter after this block, so it captures a raw pointer to the
      // resolver that the handler owns, not the local variable.
      cgroups::CachingResolver* r = h->cgroup_resolver_.get();
      inode_resolver = [r](uint64_t inode) { return r->LookupIDByInode(inode); };
    }
  } else if (const auto* tagged = dynamic_cast<const config::TaggedStatsDConfiguration*>(&section)) {
    p.prefix = tagged->prefix;
    p.labels = tagged->labels;
    if (timers.aggregation_type.value == GraphiteTimerAggType::kNotSet)
      timers.aggregation_type.value = GraphiteTimerAggType::kHistogram;
    if (auto v = tagged->sanitization.Validate(); !v) return Fail(v.error());
    // An empty map leaves the replacer pointer unset instead of installing one without pairs.
    if (!tagged->sanitization.metric_name.empty()) {
      pc.tagged_statsd_metric_name_replacer = NewByteReplacer(tagged->sanitization.metric_name);
    }
    if (!tagged->sanitization.label_value.empty()) {
      pc.tagged_statsd_label_value_replacer = NewByteReplacer(tagged->sanitization.label_value);
    }
    // An empty prefix counts as switched off, the same as an absent setting.
    if (const auto& kv = tagged->labels_from_metric_path.prefixed_key_value_pairs; kv && !kv->prefix.empty()) {
      pc.prefixed_key_value_pairs = std::make_shared<const PrefixedKeyValuePairsConfig>(
          PrefixedKeyValuePairsConfig{kv->prefix, kv->empty_value_placeholder});
    }
    if (aug.enabled) pc.enable_kube_label_augmentation = true;
  } else if (const auto* g = dynamic_cast<const config::GraphiteConfiguration*>(&section)) {
    p.prefix = g->prefix;
    if (timers.aggregation_type.value == GraphiteTimerAggType::kNotSet)
      timers.aggregation_type.value = GraphiteTimerAggType::kNone;
  }

  // True for every DogStatsD section and, for the other protocols, when Kubernetes augmentation is
  // enabled.
  if (wants_augmenter) {
    KubeAugmenterOptions ao;
    ao.parser_config = &pc;
    ao.pod = std::move(pod);
    ao.node = std::move(node);
    ao.inode_resolver = std::move(inode_resolver);
    ao.sampled_logger = log::WithLowSampling(o.logger);
    ao.scope = o.scope;
    auto a = KubeAugmenter::New(std::move(ao));
    if (!a) return Fail(a.error());
    h->augmenter_ = std::move(*a);
    // The processor's callbacks capture the raw pointer, so the augmenter, owned by the handler,
    // must stay alive as long as the processor can call them.
    KubeAugmenter* augmenter = h->augmenter_.get();
    p.augmenter = augmenter;
    p.start_augmentation = [augmenter] { return augmenter->Start(); };
    p.stop_augmentation = [augmenter] { augmenter->Stop(); };
  }
  p.parser_config = &pc;
  auto processor = NewMetricsProcessor(std::move(p));
  if (!processor) return Fail(processor.error());
  h->processor_ = std::move(*processor);

  // Created last because the listener needs the finished processor as its sink. It holds a plain
  // pointer, so the processor must outlive it.
  auto server = NewLineServer(section, h->processor_.get(), o.logger, o.scope);
  if (!server) return Fail(server.error());
  h->server_ = std::move(*server);
  h->listen_protocol_ = section.ListenProtocol();
  h->parser_type_ = pc.type;
  return h;
}

// Also runs when New gives up halfway, since h is destroyed on each early return. Stop therefore
// has to cope with parts that were not created.
GraphiteHandler::~GraphiteHandler() { Stop(); }

Error GraphiteHandler::Start() {
  // The processor must be running before the listener starts to hand it lines. If it fails to
  // start, no listening begins.
  if (Error err = processor_->Start()) return err;
  // Serve returns at once; its result is of no use to the start-up.
  (void)server_->Serve();
  return {};
}

void GraphiteHandler::Stop() {
  // Makes repeated calls harmless, such as an explicit Stop followed by the destructor, and covers
  // a handler whose processor was not built.
  if (stopped_ || !processor_) return;
  stopped_ = true;
  // The listener is closed before the processor it feeds. It is null if New failed while creating
  // it, and the processor still gets closed then.
  if (server_) (void)server_->Close();
  processor_->Close();
}

DebugInfo GraphiteHandler::GetDebugInfo() const {
  DebugInfo d;
  d.listen_address = server_->Addr().String();
  d.listen_protocol = std::string(listen_protocol_.String());
  d.parser_type = std::string(ParserTypeString(parser_type_));
  // Without a pod metadata provider the list stays empty, and ToJSON leaves it out.
  if (!pod_meta_provider_) return d;
  pod_meta_provider_->ForEach(
      [&](std::string_view key, std::chrono::system_clock::time_point last_updated, std::string_view name,
          std::string_view ns, const std::map<std::string, std::string>& labels,
          const std::map<std::string, std::string>& annotations, const std::map<std::string, std::string>& containers) {
        AugmentationMetadata m;
        // The key's length tells its kind: more than 31 characters is a container ID, 4 bytes are
        // a raw IPv4 address and 16 bytes a raw IPv6 address. With any other length both
        // identifiers stay empty, but the entry is still listed.
        if (key.size() > 31) {
          m.container_id = std::string(key);
        } else if (key.size() == 4) {
          boost::asio::ip::address_v4::bytes_type b;
          std::copy(key.begin(), key.end(), b.begin());
          m.ip_addr = boost::asio::ip::address_v4(b).to_string();
        } else if (key.size() == 16) {
          boost::asio::ip::address_v6::bytes_type b;
          std::copy(key.begin(), key.end(), b.begin());
          m.ip_addr = boost::asio::ip::address_v6(b).to_string();
        }
        m.last_updated_at = last_updated;
        m.resolved = kube::KubeletPodMetadata{std::string(name), std::string(ns), labels, annotations, containers};
        d.augmentation_metadata.push_back(std::move(m));
      });
  return d;
}

std::string DebugInfo::ToJSON() const {
  // The ordered variant keeps keys in the order they are added; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!listen_address.empty()) j["listenAddress"] = listen_address;
  if (!listen_protocol.empty()) j["listenProtocol"] = listen_protocol;
  if (!parser_type.empty()) j["parserType"] = parser_type;
  if (!augmentation_metadata.empty()) {
    // The reference stays valid because no further key is added to j while the list is filled.
    // Adding one could move the stored values.
    auto& list = j["augmentationMetadata"] = nlohmann::ordered_json::array();
    for (const auto& m : augmentation_metadata) {
      nlohmann::ordered_json e = nlohmann::ordered_json::object();
      if (!m.ip_addr.empty()) e["ipAddr"] = m.ip_addr;
      if (!m.container_id.empty()) e["containerID"] = m.container_id;
      std::string t;
      log::AppendRFC3339(t, log::InLocalZone(m.last_updated_at), true);
      e["lastUpdatedAt"] = t;
      // nlohmann reads a list of pairs that each begin with a string as an object, so this yields
      // named members and not nested arrays.
      e["resolved"] = {{"Name", m.resolved.name},
                       {"Namespace", m.resolved.namespace_name},
                       {"Labels", MapOrNull(m.resolved.labels)},
                       {"Annotations", MapOrNull(m.resolved.annotations)},
                       {"ContainerIDToNameMap", MapOrNull(m.resolved.container_id_to_name_map)}};
      list.push_back(std::move(e));
    }
  }
  return j.dump();
}

namespace {

// One row of the table in StartLineProtocols. The pointers lead into the push configuration, so a
// row must not outlive it.
struct LineSection {
  const config::GraphiteConfig* section;
  bool enabled;
  const config::RetryConfiguration* retry;
  metric::SourceType source;
  ParserConfig parser_config;
  std::string_view logger_component;
  std::string_view name;  // in the messages
  bool extended_scope;
  bool node_metadata;
};

}  // namespace

// Starts all enabled protocols or none: on a failure it stops the handlers already running and
// returns the error. With nothing enabled it returns an empty component pointer, which callers
// have to expect.
Result<component::ComponentPtr> StartLineProtocols(const config::PushConfiguration& push, component::ServerContext& ctx,
                                                   std::vector<std::shared_ptr<GraphiteHandler>>* handlers) {
  const LineSection sections[] = {
      {&push.statsd, push.statsd.enabled, &push.statsd.retry, metric::MXStatsdSource,
       StatsDParserConfig(push.statsd.normalize_metric_names), "tenant_metrics_statsd", "statsd", true, false},
      {&push.dogstatsd, push.dogstatsd.enabled, &push.dogstatsd.retry, metric::MXDogStatsdSource,
       DogStatsDParserConfig(), "tenant_metrics_dogstatsd", "dogstatsd", true, true},
      {&push.tagged_statsd, push.tagged_statsd.enabled, &push.tagged_statsd.retry, metric::MXTaggedStatsdSource,
       TaggedStatsDParserConfig(), "tenant_metrics_tagged_statsd", "taggedStatsd", false, true},
      {&push.carbon, push.carbon.enabled, &push.carbon.retry, metric::MXCarbonSource,
       CarbonParserConfig(push.carbon.normalize_metric_names), "tenant_metrics_carbon", "carbon", false, false},
  };
  std::vector<std::shared_ptr<GraphiteHandler>> started;
  // Stops in reverse order of starting. It refers to the local vector, so it is of use within this
  // function alone.
  auto stop_all = [&started] {
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->Stop();
  };
  for (const LineSection& s : sections) {
    // Comes before the backend check, so a setup without line protocols does not need a metrics
    // backend.
    if (!s.enabled) continue;
    if (ctx.metrics_backend == nullptr) {
      stop_all();
      return Fail(errors::New("the metrics backend must be started before the line protocols"));
    }
    // Each protocol gets a client of its own, with its source type and the retry settings of its
    // section.
    auto client = ctx.metrics_backend->CreateMetricsClientForTenant(s.source, *s.retry);
    if (!client) {
      stop_all();
      return Fail(client.error());
    }
    GraphiteHandlerOptions o;
    o.env = ctx.env;
    o.metrics_client = std::move(*client);
    o.graphite_config = s.section;
    o.parser_config = s.parser_config;
    o.source_type = s.source;
    o.logger = ctx.instrument.default_options.Logger().With({log::String("component", s.logger_component)});
    o.scope = ctx.instrument.default_options.MetricsScope().Tagged({{"component", std::string(s.source)}});
    if (s.extended_scope) {
      o.extended_scope = ctx.instrument.extended_options.MetricsScope().Tagged({{"component", std::string(s.source)}});
    }
    o.encoder = ctx.encoder;
    // Left unset if the context has no provider. GraphiteHandler::New then fails if node
    // attributes are configured with augmentation enabled, and otherwise does without it.
    if (s.node_metadata && ctx.node_meta_provider != nullptr) {
      o.node_meta_provider = [p = ctx.node_meta_provider] { return p->Get(core::Context()); };
    }
    auto h = NewGraphiteHandler(std::move(o));
    if (!h) {
      stop_all();
      return Fail(errors::WithMessagef(h.error(), "unable to create {} server", s.name));
    }
    std::shared_ptr<GraphiteHandler> handler = std::move(*h);
    if (Error err = handler->Start()) {
      // This handler is not in started yet, so stop_all would not reach it.
      handler->Stop();
      stop_all();
      return Fail(errors::WithMessagef(err, "unable to create {} server", s.name));
    }
    // Added after a successful Start, so the list holds running handlers only.
    started.push_back(handler);
    ctx.logger.Info(fmt::format("{} server created", s.name), {log::String("listenAddress", s.section->ListenAddress()),
                                                               log::String("boundAddress", handler->Addr().String())});
  }
  if (started.empty()) return component::ComponentPtr();
  // Written just on success with at least one handler; on an error or with nothing enabled the
  // caller's vector is left as it was.
  if (handlers != nullptr) *handlers = started;
  // Captures the vector by value, which shares ownership and keeps the handlers alive until the
  // component lets go of this function.
  return component::FromStop("line protocols", [started]() -> Error {
    for (auto it = started.rbegin(); it != started.rend(); ++it) (*it)->Stop();
    return {};
  });
}

}  // namespace quorv::lines

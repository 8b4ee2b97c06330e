#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/metric/source.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/graphite_config.h"
#include "core/env/env.h"
#include "core/instrument/scope/scope.h"
#include "core/kube/kubelet_pod_meta_provider.h"
#include "core/log/logger.h"
#include "delivery/clients/metrics.h"
#include "delivery/metricencoding/encoder.h"
#include "lines/augment.h"
#include "lines/cgroups.h"
#include "lines/network/server.h"
#include "lines/parser_config.h"
#include "lines/processor.h"

namespace quorv::config {
struct PushConfiguration;
}

// One running line-protocol input (statsd, dogstatsd, taggedStatsd or carbon): the section's line processor, the
// socket server its listen protocol asks for, and the optional Kubernetes labels of the senders.
namespace quorv::lines {

struct GraphiteHandlerOptions {
  const env::Env* env = nullptr;  // required with pod metadata augmentation
  std::shared_ptr<delivery::clients::Metrics> metrics_client;
  // The section: GraphiteConfiguration (statsd, carbon), DogStatsDConfiguration or TaggedStatsDConfiguration. Must
  // outlive the handler.
  const config::GraphiteConfig* graphite_config = nullptr;
  ParserConfig parser_config;  // the dialect; the handler completes it from the section
  metric::SourceType source_type;
  log::Logger logger;
  instrument::scope::Scope scope;
  std::optional<instrument::scope::Scope> extended_scope;
  std::shared_ptr<delivery::metricencoding::Encoder> encoder;
  // Replaces the platform's control-group provider of the DogStatsD inode resolver.
  cgroups::ProviderConstructor container_id_resolver_fn;
  // The local node's metadata, read once; required when node labels are configured.
  std::function<Result<NodeMetadata>()> node_meta_provider;
  // Replaces the client of the kubelet's pods endpoint (tests).
  std::shared_ptr<kube::HTTPClient> pods_endpoint_client;
  Clock now;  // the wall clock when unset
};

// What the debug pages show of one pod-metadata cache entry.
struct AugmentationMetadata {
  std::string ip_addr;
  std::string container_id;
  std::chrono::system_clock::time_point last_updated_at;
  kube::KubeletPodMetadata resolved;
};

struct DebugInfo {
  std::string listen_address;
  std::string listen_protocol;
  std::string parser_type;
  std::vector<AugmentationMetadata> augmentation_metadata;

  // {"listenAddress", "listenProtocol", "parserType", "augmentationMetadata"}, each left out when empty.
  std::string ToJSON() const;
};

class GraphiteHandler {
 public:
  // Builds the processor and binds the server; nothing runs yet.
  static Result<std::unique_ptr<GraphiteHandler>> New(GraphiteHandlerOptions options);
  ~GraphiteHandler();
  GraphiteHandler(const GraphiteHandler&) = delete;
  GraphiteHandler& operator=(const GraphiteHandler&) = delete;

  network::NetAddr Addr() const { return server_->Addr(); }
  // Starts the processor, then the server.
  Error Start();
  // Closes the server, so that every batch it took reaches the processor, then closes the processor, which pushes
  // what it holds. Later calls do nothing.
  void Stop();
  DebugInfo GetDebugInfo() const;

  Processor& processor() { return *processor_; }

 private:
  GraphiteHandler() = default;

  config::ListenProtocol listen_protocol_;
  ParserType parser_type_ = ParserType::kStatsD;
  std::unique_ptr<kube::KubeletPodMetaProvider> pod_meta_provider_;
  std::unique_ptr<cgroups::CachingResolver> cgroup_resolver_;
  std::unique_ptr<KubeAugmenter> augmenter_;
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<network::Server> server_;  // destroyed first: it feeds the processor
  bool stopped_ = false;
};

inline Result<std::unique_ptr<GraphiteHandler>> NewGraphiteHandler(GraphiteHandlerOptions options) {
  return GraphiteHandler::New(std::move(options));
}

// The socket server of a section's listen protocol, feeding sink.
Result<std::unique_ptr<network::Server>> NewLineServer(const config::GraphiteConfig& cfg, metric::Processor* sink,
                                                       const log::Logger& logger,
                                                       const instrument::scope::Scope& scope);

// The start-up step of the line protocols: the handlers of the enabled sections in the order statsd, dogstatsd,
// taggedStatsd, carbon, started, and one component that stops them in reverse. The handlers are also kept in
// *handlers (when given) for the debug pages.
Result<component::ComponentPtr> StartLineProtocols(const config::PushConfiguration& push, component::ServerContext& ctx,
                                                   std::vector<std::shared_ptr<GraphiteHandler>>* handlers = nullptr);

}  // namespace quorv::lines

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/instrument/options.h"
#include "core/kube/clientset.h"
#include "discovery/kubernetes/handlers.h"
#include "discovery/kubernetes/workqueue.h"

// A gatherer connects the informers of one discovery scope to the processor's sink: per kind a resource handler
// and a work-queue handler, informers started and synced before the handlers run.
namespace quorv::discovery::kubernetes {

// The first Kubernetes version whose endpoint slices are served as discovery.k8s.io/v1.
inline constexpr int kMinimumGAEndpointSlicesMajor = 1;
inline constexpr int kMinimumGAEndpointSlicesMinor = 21;
// Whether v is at least 1.21.
bool SupportsGAEndpointSlices(const kube::ServerVersion& v);
// "1.28.3": the version's numbers in dotted form.
std::string DottedVersion(const kube::ServerVersion& v);

struct GathererOptions {
  // How long Start waits for the informers' caches before it fails.
  static constexpr std::chrono::seconds kDefaultSyncTimeout{60};

  std::shared_ptr<InformerFactory> pod_informer_factory;       // required
  std::shared_ptr<InformerFactory> endpoint_informer_factory;  // endpoint slices are watched only when given
  std::shared_ptr<InformerFactory> service_informer_factory;   // services are watched only when given
  std::optional<instrument::Options> instrument_options;       // required
  std::optional<kube::ServerVersion> kube_server_version;      // required
  std::shared_ptr<SharedInformer> service_monitor_informer;    // ServiceMonitors are watched only when given
  std::function<void()> test_processed_event_callback;
  std::chrono::nanoseconds sync_timeout{kDefaultSyncTimeout};

  // "kubernetes pod informer factory not provided", "instrument options not provided", "kube server version not
  // provided".
  Result<void> Validate() const;
};

class Gatherer {
 public:
  // The main gatherer, id 0.
  static Result<std::unique_ptr<Gatherer>> New(GathererOptions opts);
  // A secondary gatherer: ids 1, 2, ... in creation order, over the whole process.
  static Result<std::unique_ptr<Gatherer>> NewSecondary(GathererOptions opts);

  ~Gatherer();
  Gatherer(const Gatherer&) = delete;
  Gatherer& operator=(const Gatherer&) = delete;

  // Builds fresh handlers and queues, starts the informers and returns once their caches have synced, then runs
  // the handlers. Fails with "kubernetes informers are not ready, verify permissions are appropriately set" when
  // they have not synced within the sync timeout or cancel ends first; a failed start leaves nothing running.
  // Only on a gatherer that is not running.
  Result<void> Start(K8sResourceSink* sink, const core::Context& cancel = core::Context());
  // Ends the informers' runs and returns once every handler has drained its queue. Only on a running gatherer.
  void Stop();
  bool Running() const { return close_.has_value(); }
  int id() const { return id_; }

 private:
  Gatherer(int id, GathererOptions opts);
  Result<void> StartHandlers(K8sResourceSink* sink, const core::Context& close, const core::Context& cancel);
  void Close();

  const int id_;
  GathererOptions opts_;
  log::Logger logger_;
  instrument::scope::Scope scope_;
  instrument::scope::Gauge discovery_configuration_;
  std::optional<core::Context> close_;
  std::vector<std::unique_ptr<WorkqueueHandler>> handlers_;
  std::vector<std::thread> threads_;
};

}  // namespace quorv::discovery::kubernetes

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_set.h>
#include <absl/synchronization/mutex.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/instrument/scope/scope.h"
#include "core/kube/informer.h"
#include "core/log/logger.h"

// The path from an informer to the discovery processor: event callbacks that only queue the object's key, and one
// worker per kind that reads the key's current state from the informer's store and hands it on. A burst of events
// for one object costs one hand-over carrying its latest state.
namespace quorv::discovery::kubernetes {

// A de-duplicating queue of keys. A key waiting is not queued twice; a key being processed that is added again is
// handed out once more after Done. After ShutDown, adds are ignored and Get still hands out what was waiting.
class WorkQueue {
 public:
  explicit WorkQueue(std::string name) : name_(std::move(name)) {}

  void Add(const std::string& key);
  // The next key, waiting while none is queued; none once the queue is shut down and empty.
  std::optional<std::string> Get();
  void Done(const std::string& key);
  void ShutDown();
  size_t Len() const;
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable absl::Mutex mu_;
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<std::string> dirty_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<std::string> processing_ ABSL_GUARDED_BY(mu_);
  bool shutting_down_ ABSL_GUARDED_BY(mu_) = false;
};

// What a work-queue handler needs of an informer; one informer may serve several handlers (the ServiceMonitor
// informer is shared by every gatherer).
class SharedInformer {
 public:
  virtual ~SharedInformer() = default;
  // Registers callbacks; objects already stored are reported to them as additions. The returned operation removes
  // them again.
  virtual Result<std::function<void()>> AddEventHandler(kube::EventHandler handler) = 0;
  // Starts the informer, which then runs until stop is cancelled; an informer already running is left alone (its
  // first runner's signal ends it). Does not wait.
  virtual void Run(const core::Context& stop) = 0;
  virtual bool HasSynced() const = 0;
  // The stored object of a key ("namespace/name"), or none.
  virtual kube::Object GetByKey(const std::string& key) const = 0;
};

// A SharedInformer over our Kubernetes client's informer, which it owns.
class KubeSharedInformer final : public SharedInformer {
 public:
  explicit KubeSharedInformer(std::unique_ptr<kube::Informer> informer);
  ~KubeSharedInformer() override;

  Result<std::function<void()>> AddEventHandler(kube::EventHandler handler) override;
  void Run(const core::Context& stop) override;
  bool HasSynced() const override { return informer_->HasSynced(); }
  kube::Object GetByKey(const std::string& key) const override { return informer_->Get(key); }

 private:
  struct Fanout;
  std::unique_ptr<kube::Informer> informer_;
  std::shared_ptr<Fanout> fanout_;
  absl::Mutex run_mu_;
  bool running_ ABSL_GUARDED_BY(run_mu_) = false;
};

// Binds one kind's informer, its work queue and the processor's sink.
class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  // The object is in the store with this state.
  virtual void CreateOrUpdate(const kube::Object& obj) = 0;
  // The object is gone from the store.
  virtual void Delete(const std::string& namespace_name, const std::string& name) = 0;
  virtual SharedInformer& Informer() = 0;
  virtual WorkQueue& Queue() = 0;
  // "pod", "service", "endpoint_slice", "servicemonitor": the metrics' "resource" tag.
  virtual std::string_view ResourceType() const = 0;
};

class WorkqueueHandler {
 public:
  virtual ~WorkqueueHandler() = default;
  // Registers the event callbacks (a refusal is returned), starts the informer, and gives its sync check.
  virtual Result<std::function<bool()>> StartInformer() = 0;
  // Runs the worker until the close signal, then shuts the queue down and waits for the worker to drain it.
  virtual void Run() = 0;
};

// Counts into "informer_events_total" of scope, tagged "resource" and "event_type" ("add", "update", "delete").
// processed, when set, is called after every key the worker took.
std::unique_ptr<WorkqueueHandler> NewWorkqueueHandler(std::unique_ptr<ResourceHandler> handler, core::Context close,
                                                      const instrument::scope::Scope& scope, log::Logger logger,
                                                      std::function<void()> processed = {});

// "namespace/name" into its parts; a key without a slash is a bare name. More than one slash fails.
Result<std::pair<std::string, std::string>> SplitMetaNamespaceKey(std::string_view key);

}  // namespace quorv::discovery::kubernetes

#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "discovery/kubernetes/handlers.h"
#include "discovery/kubernetes/workqueue.h"

// Informers and sinks for tests of the handlers, gatherers and processor: a store the test changes by hand, with
// the events it raises, and a sink that records every call.
namespace quorv::discovery::kubernetes::testing {

kube::Object Obj(const std::string& ns, const std::string& name, nlohmann::json extra = nlohmann::json::object());

class FakeInformer final : public SharedInformer {
 public:
  Result<std::function<void()>> AddEventHandler(kube::EventHandler handler) override;
  void Run(const core::Context& stop) override;
  bool HasSynced() const override;
  kube::Object GetByKey(const std::string& key) const override;

  // Change the store and raise the event.
  void Add(const kube::Object& o);
  void Update(const kube::Object& o);
  void Remove(const std::string& key);
  // Changes the store without any event.
  void SetSilently(const kube::Object& o);

  void SetSynced(bool synced);
  void RefuseHandlers(bool refuse);
  int runs() const;
  bool stopped() const;
  size_t handlers() const;

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, kube::Object> store_ ABSL_GUARDED_BY(mu_);
  std::map<uint64_t, kube::EventHandler> handlers_ ABSL_GUARDED_BY(mu_);
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 1;
  bool synced_ ABSL_GUARDED_BY(mu_) = true;
  bool refuse_ ABSL_GUARDED_BY(mu_) = false;
  int runs_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// Hands out a new FakeInformer on every call, or the one it was given.
class FakeInformerFactory final : public InformerFactory {
 public:
  FakeInformerFactory() = default;
  explicit FakeInformerFactory(std::shared_ptr<FakeInformer> fixed) : fixed_(std::move(fixed)) {}
  std::shared_ptr<SharedInformer> Informer() override;
  std::vector<std::shared_ptr<FakeInformer>> made() const;

 private:
  std::shared_ptr<FakeInformer> fixed_;
  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<FakeInformer>> made_ ABSL_GUARDED_BY(mu_);
};

// Every sink call as "PodUpdated ns/name id", "PodDeleted ns/name", "ServiceUpdated ns/name", ...
class RecordingSink final : public K8sResourceSink {
 public:
  void EndpointSliceDeleted(const std::string& ns, const std::string& name) override;
  void EndpointSliceUpdated(const kube::Object& o) override;
  void PodDeleted(const std::string& ns, const std::string& name) override;
  void PodUpdated(const kube::Object& o, int gatherer_id) override;
  void ServiceDeleted(const std::string& ns, const std::string& name) override;
  void ServiceMonitorDeleted(const std::string& ns, const std::string& name) override;
  void ServiceMonitorUpdated(const kube::Object& o) override;
  void ServiceUpdated(const kube::Object& o) override;

  std::vector<std::string> Calls() const;
  // The objects handed over, in order.
  std::vector<kube::Object> Objects() const;
  bool WaitForCalls(size_t n) const;

 private:
  void Record(std::string call, kube::Object o = nullptr);
  mutable absl::Mutex mu_;
  std::vector<std::string> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<kube::Object> objects_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::discovery::kubernetes::testing
